/*
 * Finds loggers on serial ports and reports their coming and going. One-shot calls either use a
 * port name given by the caller or probe the candidates in listed order until one answers. The
 * watch loop repeats a pass that compares the current ports with those already known, probes the
 * new ones and emits a JSON payload for each change. The known map, owned by the loop, links a
 * port name to true when its probe failed.
 */
#include "logger/discovery.h"

#include <exception>

#include "core/utf8.h"

namespace nvs::rc5 {

Result<std::vector<Rc5PortInfo>, Rc5SerialError> list_candidate_ports() {
  auto ports = current_port_enumerator()->list();
  if (!ports) return err(Rc5SerialError::enumeration(ports.error()));
  return filter_candidates(*ports);
}

Result<Rc5Candidate, Rc5SerialError> identify_first_candidate() {
  std::vector<Rc5PortInfo> candidates;
  NVS_TRY_ASSIGN(candidates, list_candidate_ports());
  if (candidates.empty()) return err(Rc5SerialError::no_device());
  // Holds the latest failure. The empty check above guarantees at least one probe, so last has a
  // value when the loop ends without a match; with several failing ports the caller sees the error
  // of the final one.
  std::optional<Rc5SerialError> last;
  for (auto& port : candidates) {
    auto device = identify_at(port.port_name);
    if (device) return Rc5Candidate{std::move(port), std::move(*device)};
    last = std::move(device.error());
  }
  return err(std::move(*last));
}

// A given name is trimmed and returned without being probed, so a wrong one shows up when the port
// is opened. A blank name counts as absent and starts discovery.
Result<std::string, Rc5SerialError> choose_port(const std::optional<std::string>& port_name) {
  const std::string trimmed = port_name ? std::string(utf8::trim(*port_name)) : std::string();
  if (!trimmed.empty()) return trimmed;
  Rc5Candidate chosen;
  NVS_TRY_ASSIGN(chosen, identify_first_candidate());
  return std::move(chosen.port.port_name);
}

void to_json(Json& j, const Rc5Identity& id) {
  const DevInfo& d = id.device;
  j = Json::object();
  j["port_name"] = id.port_name;
  j["model_label"] = model_label(d.model_no);
  j["logger_serial"] = d.device_number ? Json(*d.device_number) : Json(nullptr);
  j["rec_count"] = d.rec_count;
  j["work_status_label"] = work_status_label(d.work_status);
  j["sample_interval_seconds"] = d.sample_interval_seconds;
  j["settings"] = settings_from_devinfo(d);
  const auto firmware = firmware_label(d.firmware);
  j["firmware_label"] = firmware ? Json(*firmware) : Json(nullptr);
  const auto battery = battery_percent(d.battery);
  j["battery_percent"] = battery ? Json(*battery) : Json(nullptr);
  j["device"] = d;
}

Result<Rc5Identity, Rc5SerialError> identify_rc5(const std::optional<std::string>& port_name) {
  const std::string trimmed = port_name ? std::string(utf8::trim(*port_name)) : std::string();
  if (!trimmed.empty()) {
    DevInfo device;
    // A named port is the only one tried: its error goes back to the caller with no fallback to
    // other candidates.
    NVS_TRY_ASSIGN(device, identify_at(trimmed));
    return Rc5Identity{trimmed, std::move(device)};
  }
  Rc5Candidate chosen;
  NVS_TRY_ASSIGN(chosen, identify_first_candidate());
  return Rc5Identity{std::move(chosen.port.port_name), std::move(chosen.devinfo)};
}

Json detected_payload(const Rc5PortInfo& port, const DevInfo& device) {
  Json j = Json::object();
  j["kind"] = "rc5";
  j["port"] = port;
  j["device"] = device;
  j["model_label"] = model_label(device.model_no);
  j["rec_count"] = device.rec_count;
  j["logger_serial"] = device.device_number ? Json(*device.device_number) : Json(nullptr);
  return j;
}

Json other_device_payload(const Rc5PortInfo& port, const Rc5SerialError& error) {
  Json j = Json::object();
  j["kind"] = "autre";
  j["port"] = port;
  j["message"] = error.text();
  j["port_busy"] = error.kind == Rc5ErrorKind::PortBusy;
  return j;
}

Json unplugged_payload(const std::string& port_name) {
  Json j = Json::object();
  j["kind"] = "debranche";
  j["port_name"] = port_name;
  return j;
}

void watch_pass(KnownPorts& known, std::atomic<bool>& rescan, const WatchDeps& deps) {
  // exchange reads and resets the flag in one step, so a request arriving during the pass is kept
  // for the next one. Forgetting the ports makes those still present be probed and announced
  // again.
  if (rescan.exchange(false)) known.clear();
  auto listed = deps.candidates ? deps.candidates() : list_candidate_ports();
  // A failed listing must not look like an empty one, or every known port would be reported as
  // unplugged.
  if (!listed) return;
  std::vector<Json> queue;
  for (auto it = known.begin(); it != known.end();) {
    bool present = false;
    for (const auto& p : *listed) present = present || p.port_name == it->first;
    if (present) {
      ++it;
      continue;
    }
    // Ports whose probe failed leave silently; only an identified logger gets an unplugged
    // payload.
    if (!it->second) queue.push_back(unplugged_payload(it->first));
    it = known.erase(it);
  }
  for (const auto& port : *listed) {
    if (known.count(port.port_name)) continue;
    auto device = deps.probe ? deps.probe(port.port_name) : identify_at(port.port_name);
    // Failures are remembered too, so a port that did not answer is not probed again until it
    // disappears or a rescan is requested.
    known[port.port_name] = !device.ok();
    queue.push_back(device ? detected_payload(port, *device) : other_device_payload(port, device.error()));
  }
  for (const auto& payload : queue) {
    // Each payload has its own try, so one failed emit does not hold back the rest. The map is
    // already updated, so a lost event is traced but not sent again.
    try {
      if (deps.emit) deps.emit(payload);
    } catch (const std::exception& e) {
      trace(std::string("[nvs] événement RC-5 non transmis : ") + e.what());
    }
  }
}

// The first pass runs without waiting, and a stop takes effect between passes. Holding the shared
// pointer by value keeps the rescan flag alive for as long as the loop runs.
void watch_loop(const WatchDeps& deps, const StopSignal& stop, std::shared_ptr<std::atomic<bool>> rescan) {
  KnownPorts known;
  while (!stop.requested()) {
    watch_pass(known, *rescan, deps);
    if (stop.wait_for(deps.period)) return;
  }
}

}  // namespace nvs::rc5
