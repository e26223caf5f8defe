#pragma once
// How far the logger's clock is from the computer's once the time zone it was set in is taken
// out, the clock offset the import should apply, and the short French duration wording.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"
#include "logger/frames.h"
#include "logger/rc5_error.h"

namespace nvs::rc5 {

enum class ClockSeverity : std::uint8_t { Aligned, Notable, Severe, Unreadable };
std::string_view clock_severity_name(ClockSeverity s);  // "aligned" ...

struct Rc5ClockCheck {
  std::optional<NaiveDateTime> device_clock;
  UtcInstant host_utc;
  std::int64_t timezone_offset_seconds = 0;
  // All three present, or all absent exactly when the severity is Unreadable.
  std::optional<std::int64_t> offset_vs_utc_seconds;  // device_clock - host_utc
  std::optional<std::int64_t> drift_seconds;          // offset - time zone
  ClockSeverity severity = ClockSeverity::Unreadable;
  std::optional<std::int64_t> suggested_clock_offset_seconds;  // -offset
  std::string message;
};
void to_json(Json& j, const Rc5ClockCheck& c);

// Never fails; an offset that does not fit in 64 bits is read as unreadable.
Rc5ClockCheck compare_clock(const std::optional<NaiveDateTime>& device_clock, UtcInstant host_utc,
                            std::int64_t timezone_offset_seconds);

// Whole seconds of a - b, truncated toward zero; none when it does not fit.
std::optional<std::int64_t> whole_seconds_between(NaiveDateTime a, UtcInstant b);

// "40 s", "2 min 5 s", "1 h 1 min" of the absolute value.
std::string human_duration(std::int64_t seconds);

struct Rc5ClockReading {
  std::string port_name;
  DevInfo devinfo;
  Rc5ClockCheck check;
};
// The port trimmed (else the first answering candidate), the device information, the comparison.
Result<Rc5ClockReading, Rc5SerialError> check_logger_clock(const std::optional<std::string>& port_name,
                                                           std::int64_t timezone_offset_seconds,
                                                           UtcInstant host_utc);

}  // namespace nvs::rc5
