#pragma once
// Finding RC-5 loggers: the candidate ports, the first one that answers, the identification
// answer, and the watcher that notices loggers plugged in and pulled out ("rc5-detecte").

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/stop_signal.h"
#include "logger/frames.h"
#include "logger/ports.h"
#include "logger/rc5_error.h"

namespace nvs::rc5 {

// The CH340 ports of the current enumerator, sorted; `Enumeration` with the system's text.
Result<std::vector<Rc5PortInfo>, Rc5SerialError> list_candidate_ports();

struct Rc5Candidate {
  Rc5PortInfo port;
  DevInfo devinfo;
};
// Each candidate in order is identified; the first that answers, else the last failure, or
// `NoDevice` when there is no candidate.
Result<Rc5Candidate, Rc5SerialError> identify_first_candidate();

// The trimmed name when not blank, else the first answering candidate (its session already ended).
Result<std::string, Rc5SerialError> choose_port(const std::optional<std::string>& port_name);

// The answer of identify_rc5.
struct Rc5Identity {
  std::string port_name;
  DevInfo device;
};
void to_json(Json& j, const Rc5Identity& identity);
Result<Rc5Identity, Rc5SerialError> identify_rc5(const std::optional<std::string>& port_name);

// The event name and its three payloads.
inline constexpr std::string_view kDetectEvent = "rc5-detecte";
Json detected_payload(const Rc5PortInfo& port, const DevInfo& device);
Json other_device_payload(const Rc5PortInfo& port, const Rc5SerialError& error);
Json unplugged_payload(const std::string& port_name);

// What the watcher needs from its surroundings.
struct WatchDeps {
  std::function<Result<std::vector<Rc5PortInfo>, Rc5SerialError>()> candidates;  // null: list_candidate_ports
  std::function<Result<DevInfo, Rc5SerialError>(const std::string&)> probe;      // null: identify_at
  std::function<void(const Json& payload)> emit;  // may throw; the failure is traced
  std::chrono::milliseconds period{2500};
};

// Port name -> whether its last probe failed.
using KnownPorts = std::map<std::string, bool>;

// One pass: rescan, list, vanished ports, probes of new ports, emissions.
void watch_pass(KnownPorts& known, std::atomic<bool>& rescan, const WatchDeps& deps);
// Passes every `period` until the stop is asked; the wait between two passes ends at once then.
void watch_loop(const WatchDeps& deps, const StopSignal& stop, std::shared_ptr<std::atomic<bool>> rescan);

}  // namespace nvs::rc5
