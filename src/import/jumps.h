#pragma once
// Abrupt temperature changes between neighbouring rows (a handled logger), and the small JSON
// members that the logger's reading shares with the import previews.

#include <cstddef>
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

// Jumps an answer lists; a hostile file can make every row one, so the rest are only counted.
inline constexpr std::size_t kListedAnomalies = 1000;

struct JumpList {
  std::vector<MeasurementAnomaly> first;  // the first jumps, in row order
  std::uint64_t count = 0;                // all of them
};

// Rows in the reader's order; non-finite temperatures are passed over without breaking the chain.
// Keeps the first `keep` jumps and counts every one.
JumpList detect_temperature_jumps(const std::vector<import::ParsedMeasurement>& rows,
                                  std::size_t keep = kListedAnomalies);

void to_json(Json& j, const MeasurementAnomaly& anomaly);

// Member "anomalies": the jumps kept, in row order. The count of all of them goes in "anomaly_count",
// which callers write after their other members.
void serialize_anomalies_entry(Json& object, const JumpList& jumps);
void serialize_anomaly_count_entry(Json& object, const JumpList& jumps);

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
