#pragma once
// Reading the whole measurement memory of an RC-5: the data header, pages of up to 500 values,
// and the pure decoding into timed rows with the read warnings and the jump anomalies.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/time_format.h"
#include "import/jumps.h"
#include "import/parsed_measurement.h"
#include "import/types.h"
#include "logger/frames.h"
#include "logger/rc5_error.h"

namespace nvs::rc5 {

inline constexpr std::uint32_t kPageValues = 500;

enum class Rc5ReadWarningKind : std::uint8_t {
  StillRunning,
  RecordCountMismatch,
  StartTimeMismatch,
  CalibrationApplied,
  FahrenheitDisplay,
};
std::string_view read_warning_kind_name(Rc5ReadWarningKind kind);

struct Rc5ReadWarning {
  Rc5ReadWarningKind kind;
  std::string message;
};
void to_json(Json& j, const Rc5ReadWarning& w);  // {kind, message}

struct Rc5MemoryRead {
  import::DateOrderEvidence date_order;  // fixed: day first, every row an ISO hit
  std::vector<import::ParsedMeasurement> rows;
  std::vector<Rc5ReadWarning> warnings;
  import::JumpList anomalies;
  DevInfo devinfo;
  std::optional<NaiveDateTime> header_start;
  std::uint16_t header_count = 0;
};

// (page index, values in the page): ceil(count / 500) pages of 500, the last holding the rest.
std::vector<std::pair<std::uint8_t, std::uint32_t>> plan_pages(std::uint16_t count);

// The decoded data header.
struct DataHeader {
  std::uint16_t count = 0;
  std::optional<NaiveDateTime> start;
};
Result<DataHeader, Rc5SerialError> parse_data_header(std::span<const std::uint8_t> reply);

// The pure decoding: the 160-byte device reply, the 11-byte header reply and every page reply
// one after the other.
Result<Rc5MemoryRead, Rc5SerialError> decode_memory(std::span<const std::uint8_t> devinfo_reply,
                                                    std::span<const std::uint8_t> header_reply,
                                                    std::span<const std::uint8_t> pages);

// The whole read on a port already chosen, 5 s per reply.
Result<Rc5MemoryRead, Rc5SerialError> read_memory_at(const std::string& port_name);

// The port actually read and what it held.
struct Rc5LoggerRead {
  std::string port_name;
  Rc5MemoryRead memory;
};
// The port trimmed; the first answering candidate when absent or blank.
Result<Rc5LoggerRead, Rc5SerialError> read_logger_memory(const std::optional<std::string>& port_name);

// "+0.5", "-1.0".
std::string signed_one_decimal(double value);

}  // namespace nvs::rc5
