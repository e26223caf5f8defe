/*
 * Serves the page's requests to an Elitech RC-5 logger, from finding its port to reading,
 * importing, clearing, writing and exporting. The handlers that talk to the logger check an offset
 * or a confirmation first where one applies, then do the serial work inside guarded, which turns
 * an escaped exception into a refusal. read_rc5 keeps its reading in ctx.state under the port
 * name; import_rc5 takes it out by reading_id, and build_rc5_export looks it up without removing
 * it. Clearing the memory, or a write that leaves fewer records, forgets the kept reading. A mutex
 * protects this store.
 */
#include "app/commands_rc5.h"

#include <exception>

#include "core/helpers.h"
#include "core/utf8.h"
#include "logger/clock_check.h"
#include "logger/discovery.h"
#include "logger/maintenance.h"
#include "logger/memory_read.h"
#include "logger/reading.h"
#include "logger/reading_export.h"
#include "logger/settings_write.h"

namespace nvs::commands {

namespace {

using ReadingPtr = std::shared_ptr<const rc5::Rc5Reading>;

// Moves the value out on success and converts only the error, so that serial results can go to
// helpers that expect an AppError.
template <class T>
Result<T, AppError> as_app(Result<T, rc5::Rc5SerialError> r) {
  if (!r) return err(rc5::to_app_error(r.error()));
  return std::move(*r);
}

Reply refuse(const AppError& e) { return Rejection{serialize_app_error(e)}; }
Reply refuse(const rc5::Rc5SerialError& e) { return refuse(rc5::to_app_error(e)); }

// Runs the serial work; an escaped failure is answered with the command's prefix.
template <class F>
Reply guarded(std::string_view prefix, F&& work) {
  // Only exceptions derived from std::exception are caught; another kind of throw still leaves the
  // handler. Expected failures do not come this way, as the work returns them itself as refusals.
  try {
    return work();
  } catch (const std::exception& e) {
    return refuse(AppError::other(std::string(prefix) + e.what()));
  }
}

// The store of kept readings: each step holds the lock for itself only.
void keep_reading(AppState& state, ReadingPtr reading) {
  std::lock_guard lock(state.rc5_reading.mutex);
  // One reading is kept per port, so a new one replaces the old. std::move is only a cast here:
  // port_name is read through the pointer before the assignment empties it.
  state.rc5_reading.value[reading->port_name] = std::move(reading);
}

// Removes the reading as it hands it over, so an id can be taken once; nullptr means it was not
// kept or is already gone. The map is keyed by port, so finding an id takes a walk over the
// entries. The caller then holds the pointer itself and can work without the lock.
ReadingPtr take_reading(AppState& state, const std::string& reading_id) {
  std::lock_guard lock(state.rc5_reading.mutex);
  auto& map = state.rc5_reading.value;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second->reading_id == reading_id) {
      // Moved out before the erase, which destroys the map entry and its pointer.
      ReadingPtr found = std::move(it->second);
      map.erase(it);
      return found;
    }
  }
  return nullptr;
}

// Erasing a port that has no kept reading does nothing.
void forget_reading(AppState& state, const std::string& port_name) {
  std::lock_guard lock(state.rc5_reading.mutex);
  state.rc5_reading.value.erase(port_name);
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json clock_json(const std::optional<rc5::Rc5ClockDrift>& clock) { return clock ? Json(*clock) : Json(nullptr); }

// True only when drift_after_seconds is present and within 10 seconds either way, bounds included:
// -10 passes, 11 does not. A missing clock or drift counts as not on time.
bool on_time(const std::optional<rc5::Rc5ClockDrift>& clock) {
  return clock && clock->drift_after_seconds && *clock->drift_after_seconds <= 10 &&
         *clock->drift_after_seconds >= -10;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The first character in its capital form; only the small letters a summary can start with.
std::string capitalized(std::string text) {
  // The parts that write_message joins begin with a plain l, so the ASCII range is enough. Any
  // other first byte is left alone, which keeps an accented UTF-8 letter whole.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// Builds one sentence from what took place, then appends the warnings. With the clock on time and
// records going from 120 to 0, the sentence reads: Le logger est à l'heure, les réglages sont
// écrits et la mémoire est vidée (120 mesure(s) effacées de l'appareil). With no part to report it
// falls back to a plain confirmation.
std::string write_message(const rc5::Rc5WriteResult& r) {
  std::vector<std::string> parts;
  if (on_time(r.clock)) parts.emplace_back("le logger est à l'heure");
  // Requires records before the write, so a memory that was already empty is not reported as
  // cleared.
  if (r.after.rec_count == 0 && r.before.rec_count != 0)
    parts.push_back("les réglages sont écrits et la mémoire est vidée (" + to_decimal(r.before.rec_count) +
                    " mesure(s) effacées de l'appareil)");
  if (r.recording_stopped) parts.emplace_back("l'enregistrement en cours a été arrêté");
  std::string message = parts.empty() ? std::string("Écriture faite.") : capitalized(joined(parts, ", ")) + ".";
  if (!r.mismatches.empty())
    message += " Attention, le logger relu ne correspond pas à la demande : " + joined(r.mismatches, " ; ") + ".";
  if (r.after.work_status.kind == rc5::WorkStatus::Kind::NotStarted)
    message += " Le logger attend son démarrage : maintenez son bouton ▶ environ 5 secondes.";
  return message;
}

// If settings changed during the clearing, the message lists them and leaves out both the clock
// sentence and the statement that settings are unchanged. Otherwise the interval and limits shown
// are those read after the clearing.
std::string reset_message(const rc5::Rc5ClearResult& r) {
  const std::string stopped =
      r.write.recording_stopped ? "Le logger enregistrait : il a été arrêté avant l'effacement. " : "";
  const std::string erased = to_decimal(r.write.before.rec_count);
  if (!r.changed_parameters.empty())
    return stopped + "Mémoire du logger effacée (" + erased +
           " mesure(s)), mais certains de ses réglages ont changé au passage : " + joined(r.changed_parameters, " ; ") +
           ". Vérifiez-les avec « Modifier les réglages » avant de renvoyer le logger sur le terrain. Les données "
           "déjà importées dans l'application ne sont pas concernées.";
  const std::string clock = on_time(r.write.clock) ? "Il est remis à l'heure. " : "";
  const rc5::DevInfo& a = r.write.after;
  return stopped + "Mémoire du logger effacée : " + erased + " mesure(s) supprimées de l'appareil. " + clock +
         "Ses réglages sont inchangés (cadence " + rc5::human_duration(a.sample_interval_seconds) + ", seuils " +
         rc5::plain_number(a.lower_limit_celsius) + " / " + rc5::plain_number(a.upper_limit_celsius) +
         " °C). Pour démarrer une nouvelle campagne, maintenez le bouton ▶ du logger environ 5 secondes. Les "
         "données déjà importées dans l'application ne sont pas concernées.";
}

// Surrounding blanks are ignored but case counts: EFFACER with a trailing space passes, effacer
// does not. A missing text is not a confirmation.
bool confirmed(const std::optional<std::string>& given, std::string_view word) {
  return given && utf8::trim(*given) == word;
}

// The limits themselves pass, and so does an absent offset. It must run before any serial work,
// since its message states that nothing was asked of the logger.
Result<void, AppError> check_offset_for_clock(const std::optional<std::int64_t>& offset) {
  if (offset && (*offset > rc5::kMaxClockOffsetSeconds || *offset < -rc5::kMaxClockOffsetSeconds))
    return err(AppError::component(
        AppErrorCase::Validation,
        ComponentError{"Fuseau du logger refusé : il doit rester entre -86400 et 86400 secondes (demandé : " +
                           to_decimal(*offset) + " s). Rien n'a été demandé au logger.",
                       "ClockOffsetOutOfRange(" + to_decimal(*offset) + ")", nullptr}));
  return {};
}

}  // namespace

Reply list_rc5_ports(const CommandContext&, const CommandArgs&) {
  return map_value_result(as_app(rc5::list_candidate_ports()));
}

Reply rescan_rc5(const CommandContext& ctx, const CommandArgs&) {
  std::lock_guard lock(ctx.state->rc5_watch.mutex);
  // Only raises the rescan flag and returns; no port is scanned here. With no watch in place
  // nothing happens and the answer is still a success.
  if (ctx.state->rc5_watch.value) ctx.state->rc5_watch.value->rescan->store(true);
  return map_unit_result({});
}

Reply identify_rc5(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(port_name, args.opt_text("port_name"));
  // Capturing by reference is fine because guarded runs the work before it returns.
  return guarded("L'identification n'a pas pu aboutir : ",
                 [&] { return map_value_result(as_app(rc5::identify_rc5(port_name))); });
}

Reply read_rc5(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(port_name, args.opt_text("port_name"));
  return guarded("La lecture du logger n'a pas pu aboutir : ", [&]() -> Reply {
    auto read = rc5::read_logger_memory(port_name);
    if (!read) return refuse(read.error());
    auto reading = std::make_shared<const rc5::Rc5Reading>(rc5::make_reading(std::move(*read)));
    // The analysis is built first, because keep_reading takes the pointer away.
    Json analysis = rc5::build_rc5_analysis(*reading);
    keep_reading(*ctx.state, std::move(reading));
    return answer_json(analysis);
  });
}

Reply import_rc5(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload_json, args.record("payload", "Rc5ImportPayload"));
  auto payload = rc5::deserialize_rc5_import_payload(payload_json);
  if (!payload) return reject_with_text(args.refusal("payload", payload.error()));
  ReadingPtr reading;
  // Taking the reading removes it from the store, so a later import with the same id reads the
  // logger again.
  if (payload->reading_id) reading = take_reading(*ctx.state, *payload->reading_id);
  if (!reading) {
    // With no id, or an id no longer kept, the logger is read now. The lambda hands its result
    // back through reading; the empty JsonAnswer only ends it on success and is dropped, because
    // failure is answered only when reading is still null.
    Reply failure = guarded("La lecture du logger n'a pas pu aboutir : ", [&]() -> Reply {
      auto read = rc5::read_logger_memory(payload->port_name);
      if (!read) return refuse(read.error());
      reading = std::make_shared<const rc5::Rc5Reading>(rc5::make_reading(std::move(*read)));
      return JsonAnswer{};
    });
    if (!reading) return failure;
  }
  // Runs without the store's lock: this call holds its own pointer to the reading.
  auto outcome = rc5::import_reading(ctx.state->db, payload->common, *reading);
  if (!outcome) return refuse(outcome.error());
  return answer_json(Json(*outcome));
}

Reply check_rc5_clock(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(port_name, args.opt_text("port_name"));
  NVS_ARG(offset, args.opt_integer("timezone_offset_seconds"));
  if (auto checked = check_offset_for_clock(offset); !checked) return refuse(checked.error());
  // The host time is taken once, before the serial exchange starts.
  const UtcInstant host_utc{now_utc().time_since_epoch().count(), 0};
  return guarded("La lecture de l'horloge n'a pas pu aboutir : ", [&]() -> Reply {
    auto reading = rc5::check_logger_clock(port_name, offset.value_or(0), host_utc);
    if (!reading) return refuse(reading.error());
    const rc5::DevInfo& d = reading->devinfo;
    Json j = Json::object();
    j["port_name"] = reading->port_name;
    j["model_label"] = rc5::model_label(d.model_no);
    j["logger_serial"] = opt_text(d.device_number);
    j["rec_count"] = d.rec_count;
    j["work_status_label"] = rc5::work_status_label(d.work_status);
    j["sample_interval_seconds"] = d.sample_interval_seconds;
    j["check"] = Json(reading->check);
    return answer_json(j);
  });
}

// Unlike reset_rc5, this asks for no confirmation and leaves a kept reading in place.
Reply stop_rc5(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(port_name, args.opt_text("port_name"));
  return guarded("L'arrêt n'a pas pu aboutir : ", [&]() -> Reply {
    auto stopped = rc5::stop_recording(port_name);
    if (!stopped) return refuse(stopped.error());
    Json j = Json::object();
    j["port_name"] = stopped->port_name;
    j["logger_serial"] = opt_text(stopped->devinfo.device_number);
    j["work_status"] = rc5::work_status_label(stopped->devinfo.work_status);
    j["rec_count"] = stopped->devinfo.rec_count;
    return answer_json(j);
  });
}

Reply reset_rc5(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(port_name, args.opt_text("port_name"));
  NVS_ARG(confirmation, args.text("confirmation"));
  NVS_ARG(offset, args.opt_integer("timezone_offset_seconds"));
  // Checked before the logger is contacted, so a wrong word leaves it untouched.
  if (!confirmed(confirmation, "EFFACER")) return refuse(rc5::Rc5SerialError::reset_not_confirmed());
  return guarded("La réinitialisation n'a pas pu aboutir : ", [&]() -> Reply {
    auto cleared = rc5::clear_memory_at(port_name, offset);
    if (!cleared) return refuse(cleared.error());
    // Uses the port reported back, since port_name may be absent. The kept reading no longer
    // matches the cleared logger.
    forget_reading(*ctx.state, cleared->port_name);
    const rc5::Rc5WriteResult& w = cleared->write;
    Json j = Json::object();
    j["port_name"] = cleared->port_name;
    j["logger_serial"] = opt_text(w.after.device_number);
    j["records_erased"] = w.before.rec_count;
    j["memory_cleared"] = w.after.rec_count == 0;
    j["parameters_preserved"] = cleared->changed_parameters.empty();
    j["changed_parameters"] = cleared->changed_parameters;
    j["recording_stopped"] = w.recording_stopped;
    j["clock"] = clock_json(w.clock);
    j["message"] = reset_message(*cleared);
    return answer_json(j);
  });
}

Reply write_rc5(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(port_name, args.opt_text("port_name"));
  NVS_ARG(request_json, args.record("request", "Rc5Write"));
  NVS_ARG(confirmation, args.opt_text("confirmation"));
  auto request = rc5::deserialize_rc5_write(request_json);
  if (!request) return reject_with_text(args.refusal("request", request.error()));
  // Only the requests that write_needs_confirmation singles out need the word; for the others the
  // confirmation is not looked at.
  if (rc5::write_needs_confirmation(*request) && !confirmed(confirmation, "CONFIRMER"))
    return refuse(rc5::Rc5SerialError::reset_not_confirmed());
  return guarded("L'écriture sur le logger n'a pas pu aboutir : ", [&]() -> Reply {
    auto written = rc5::write_logger(port_name, *request);
    if (!written) return refuse(written.error());
    const rc5::Rc5WriteResult& w = written->result;
    // Fewer records than before means that the kept reading no longer matches the logger: 500 to 0
    // forgets it, 500 to 500 keeps it.
    if (w.after.rec_count < w.before.rec_count) forget_reading(*ctx.state, written->port_name);
    Json report = Json::object();
    report["before"] = Json(w.before);
    report["after"] = Json(w.after);
    report["recording_stopped"] = w.recording_stopped;
    report["clock"] = clock_json(w.clock);
    report["mismatches"] = w.mismatches;
    Json j = Json::object();
    j["port_name"] = written->port_name;
    j["report"] = std::move(report);
    j["settings"] = Json(rc5::settings_from_devinfo(w.after));
    j["work_status_label"] = rc5::work_status_label(w.after.work_status);
    // Unlike in reset_rc5, a memory that was already empty gives false here.
    j["memory_cleared"] = w.after.rec_count == 0 && w.before.rec_count != 0;
    j["message"] = write_message(w);
    return answer_json(j);
  });
}

Reply build_rc5_export(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(reading_id, args.text("reading_id"));
  NVS_ARG(format, args.text("format"));
  const CivilDate today = civil_from_days(day_number(now_utc().time_since_epoch().count()));
  // The lock stays held through the whole build because found is a bare pointer to a reading the
  // store owns; released earlier, another call could drop that reading during the export.
  std::lock_guard lock(ctx.state->rc5_reading.mutex);
  const rc5::Rc5Reading* found = nullptr;
  for (const auto& [port, reading] : ctx.state->rc5_reading.value)
    if (reading->reading_id == reading_id) found = reading.get();
  if (!found) return refuse(AppError::other(std::string(rc5::kReadingGoneMessage)));
  auto doc = rc5::build_rc5_export_document(*found, format, today);
  if (!doc) return refuse(doc.error());
  return answer_json(analysis::export_document_json(*doc));
}

}  // namespace nvs::commands
