/*
 * Runs two operations on a logger: stopping its recording and erasing its memory. The stop does
 * its own exchange over one session: it reads the state, sends the stop frame to the station found
 * there, then reads the state again to judge the outcome. The erase is delegated to
 * `write_logger`, and this code then compares the device information from before and after.
 */
#include "logger/maintenance.h"

#include "core/helpers.h"
#include "logger/discovery.h"
#include "logger/session.h"

namespace nvs::rc5 {

namespace {

// Leaves the model unchecked, unlike `read_rc5_devinfo`, so that `stop_recording` can trace the
// state of a logger it then refuses.
Result<DevInfo, Rc5SerialError> devinfo_any_model(Rc5Session& session) {
  Bytes reply;
  NVS_TRY_ASSIGN(reply, transact(session, devinfo_request(), kDevInfoLength));
  return parse_devinfo(reply);
}

}  // namespace

Result<Rc5StopResult, Rc5SerialError> stop_recording(const std::optional<std::string>& port_name) {
  Rc5StopResult out;
  NVS_TRY_ASSIGN(out.port_name, choose_port(port_name));
  auto opened = open_session(out.port_name, kLongReplyTimeout);
  if (!opened) return err(std::move(opened.error()));
  Rc5Session& session = *opened;
  trace("[RC5-STOP] == Début stop_recording ==");
  DevInfo before;
  NVS_TRY_ASSIGN(before, devinfo_any_model(session));
  trace("[RC5-STOP] 1. Avant arrêt : model_no=" + to_decimal(before.model_no) +
        ", station_no=" + to_decimal(before.station_no) + ", work_status=" + work_status_name(before.work_status) +
        " (" + work_status_label(before.work_status) + "), rec_count=" + to_decimal(before.rec_count));
  // Must stay ahead of the stop frame: another model is never sent one.
  if (before.model_no != kModelRc5) return err(Rc5SerialError::unsupported_model(before.model_no));
  NVS_TRY(reset_session(session));
  trace("[RC5-STOP] 2. Envoi CMD_STOP (station=" + to_decimal(before.station_no) + ")...");
  // No reply is awaited, so success here only means the frame was sent. The second reading
  // decides.
  NVS_TRY(send_no_reply(session, write_frame(before.station_no, Command::Stop, {})));
  NVS_TRY(reset_session(session));
  trace("[RC5-STOP] 3. Relecture DevInfo pour vérifier le passage à Stopped...");
  NVS_TRY_ASSIGN(out.devinfo, devinfo_any_model(session));
  trace("[RC5-STOP] 4. Après arrêt : work_status=" + work_status_name(out.devinfo.work_status) + " (" +
        work_status_label(out.devinfo.work_status) + "), rec_count=" + to_decimal(out.devinfo.rec_count));
  // The label goes into the error, so the user sees the state the logger is really in.
  if (out.devinfo.work_status.kind != WorkStatus::Kind::Stopped) {
    trace("[RC5-STOP] !!! Arrêt non appliqué : état " + work_status_name(out.devinfo.work_status));
    return err(Rc5SerialError::stop_not_applied(work_status_label(out.devinfo.work_status)));
  }
  trace("[RC5-STOP] == Succès stop_recording ==");
  return out;
}

Result<Rc5ClearResult, Rc5SerialError> clear_memory_at(const std::optional<std::string>& port_name,
                                                       const std::optional<std::int64_t>& timezone_offset_seconds) {
  Rc5Write request;
  request.erase = true;
  request.clock_timezone_offset_seconds = timezone_offset_seconds;
  Rc5LoggerWrite written;
  NVS_TRY_ASSIGN(written, write_logger(port_name, request));
  Rc5ClearResult out;
  out.port_name = std::move(written.port_name);
  out.write = std::move(written.result);
  // Parameters that differ are reported in the result and do not make the erase fail.
  out.changed_parameters = describe_parameter_changes(out.write.before, out.write.after);
  return out;
}

}  // namespace nvs::rc5
