#pragma once
// Stopping a recording without touching the measurements, and erasing the memory while keeping
// the settings (optionally setting the clock), each on its own session of 5 s replies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "logger/frames.h"
#include "logger/rc5_error.h"
#include "logger/settings_write.h"

namespace nvs::rc5 {

struct Rc5StopResult {
  std::string port_name;
  DevInfo devinfo;  // read after the stop: Stopped
};
// One stop frame whatever the state, then the state read back; StopNotApplied unless Stopped.
Result<Rc5StopResult, Rc5SerialError> stop_recording(const std::optional<std::string>& port_name);

struct Rc5ClearResult {
  std::string port_name;
  Rc5WriteResult write;
  std::vector<std::string> changed_parameters;  // before vs after
};
// An erase-only write; the clock is set too when an offset is given.
Result<Rc5ClearResult, Rc5SerialError> clear_memory_at(const std::optional<std::string>& port_name,
                                                       const std::optional<std::int64_t>& timezone_offset_seconds);

}  // namespace nvs::rc5
