#pragma once
// Abrupt temperature changes between neighbouring rows (a handled logger), and the small JSON
// members that the logger's reading shares with the import previews.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "import/parsed_measurement.h"
#include "core/time_format.h"

namespace nvs::import {

// More than this change (°C) ...
inline constexpr double kJumpMinDeltaC = 3.0;
// ... between rows 1 to this many seconds apart is a jump.
inline constexpr std::int64_t kJumpMaxGapSeconds = 1200;

struct MeasurementAnomaly {
  std::uint64_t source_line = 0;  // of the later row
  NaiveDateTime from_timestamp;
  NaiveDateTime to_timestamp;
  double from_celsius = 0;
  double to_celsius = 0;
  double delta_c = 0;  // to - from
  std::int64_t gap_seconds = 0;
  std::string message;
};

// Rows in the reader's order; non-finite temperatures are passed over without breaking the chain.
std::vector<MeasurementAnomaly> detect_temperature_jumps(const std::vector<import::ParsedMeasurement>& rows);

void to_json(Json& j, const MeasurementAnomaly& anomaly);

struct RawTimestampRange {
  std::optional<NaiveDateTime> earliest;
  std::optional<NaiveDateTime> latest;
};
RawTimestampRange raw_timestamp_range(const std::vector<import::ParsedMeasurement>& rows);

// Member "sample": one object per row {raw_timestamp, temperature_celsius, humidity_percent, source_line}.
void serialize_sample_entry(Json& object, const std::vector<import::ParsedMeasurement>& rows);
// Member `name`: null or "YYYY-MM-DDTHH:MM:SS".
void serialize_optional_naive_datetime_entry(Json& object, std::string_view name,
                                             const std::optional<NaiveDateTime>& value);
// Member "jump_thresholds": {min_delta_c, max_gap_seconds}.
void serialize_jump_thresholds_entry(Json& object, double min_delta_c, std::int64_t max_gap_seconds);

}  // namespace nvs::import
