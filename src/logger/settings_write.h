#pragma once
// Writing to an RC-5: the request, its validation before any frame, the stop before an erase, the
// clock, description, serial and parameter frames, the read-back and the French mismatch lines.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "logger/frames.h"
#include "logger/rc5_error.h"
#include "logger/session.h"

namespace nvs::rc5 {

// Clock offsets further than this from UTC are refused before any exchange.
inline constexpr std::int64_t kMaxClockOffsetSeconds = 86400;

struct Rc5Write {
  std::optional<Rc5Settings> settings;  // writing them erases the memory
  bool erase = false;
  std::optional<std::string> user_info;      // description
  std::optional<std::string> device_number;  // serial number
  std::optional<std::int64_t> clock_timezone_offset_seconds;  // set the clock to UTC + this
};

// The request object; the complaint is the JSON reader's ("missing field `alarm`", ...).
Result<Rc5Write, std::string> deserialize_rc5_write(const Json& request);
// Settings, an erase or a serial number need the typed word.
bool write_needs_confirmation(const Rc5Write& request);

struct Rc5ClockDrift {
  std::optional<std::int64_t> drift_before_seconds;
  std::optional<std::int64_t> drift_after_seconds;
};
void to_json(Json& j, const Rc5ClockDrift& c);

struct Rc5WriteResult {
  std::optional<Rc5ClockDrift> clock;  // none when the clock was not written
  std::vector<std::string> mismatches;
  DevInfo before;
  DevInfo after;
  bool recording_stopped = false;
};

// The offset refused (InvalidSetting) when beyond ±86 400 s.
Result<void, Rc5SerialError> check_clock_offset(const std::optional<std::int64_t>& offset);
// Every bound of the request, in the order the user is told; InvalidSetting on the first failure.
Result<void, Rc5SerialError> validate_write(const Rc5Write& request);
// The copy with the requested settings; bytes whose meaning did not change are kept as read.
DevInfo apply_settings(const DevInfo& copy, const Rc5Settings& settings);

// The whole write over an open session (5 s replies).
Result<Rc5WriteResult, Rc5SerialError> write_device(Rc5Session& session, const Rc5Write& request);

struct Rc5LoggerWrite {
  std::string port_name;
  Rc5WriteResult result;
};
// Offset check, port choice, a session of 5 s replies, the write, the end of the session.
Result<Rc5LoggerWrite, Rc5SerialError> write_logger(const std::optional<std::string>& port_name,
                                                    const Rc5Write& request);

// One French line per setting that differs between the two.
std::vector<std::string> describe_parameter_changes(const DevInfo& from, const DevInfo& to);
// "aucun", "30 min", "2 h", "1 h 30".
std::string start_delay_label(std::uint8_t half_hours);
// Shortest decimal form: 25, -10.5.
std::string plain_number(double value);

}  // namespace nvs::rc5
