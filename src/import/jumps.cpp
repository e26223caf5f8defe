/*
 * Finds abrupt temperature changes by comparing each usable row with the usable one before it, and
 * writes the results and related values as JSON members. Detection returns a bounded list together
 * with a full count, and separate serializers write the two. Each serializer sets one named member
 * in an object the caller owns. Detection depends on row order, whereas the range scan accepts
 * rows in any order.
 */
#include "import/jumps.h"

#include <charconv>
#include <cmath>

#include "store/records.h"

namespace nvs::import {
namespace {

std::string one_decimal(double value) {
  // 400 characters hold even the largest double, whose fixed form has 309 digits before the point.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr);
}

// Whole seconds from `a` to `b`, the fraction dropped toward zero.
std::int64_t whole_seconds_between(NaiveDateTime a, NaiveDateTime b) {
  // The seconds alone overshoot when the fractions pull the other way: from 10.8 s to 12.3 s they
  // differ by 2, but only 1.5 s passed, so the result is 1. From 12.3 s to 10.8 s the result is
  // -1.
  std::int64_t s = b.seconds - a.seconds;
  const std::int64_t n = static_cast<std::int64_t>(b.nanos) - static_cast<std::int64_t>(a.nanos);
  if (s > 0 && n < 0) --s;
  if (s < 0 && n > 0) ++s;
  return s;
}

std::string jump_message(double delta, std::int64_t gap, double from, double to, NaiveDateTime when) {
  // A gap of 89 s reads as 1 min and one of 90 s as 2 min.
  const std::int64_t minutes = (gap + 30) / 60;  // gap is positive here: halves away from zero
  std::string m = delta > 0 ? "hausse" : "baisse";
  // The word chosen above carries the direction, so the size is printed without a sign.
  m += " de " + one_decimal(std::fabs(delta)) + " °C en " + std::to_string(minutes) + " min (" +
       one_decimal(from) + " → " + one_decimal(to) + " °C, le " +
       format_utc_pattern(UtcInstant{when.seconds, when.nanos}, "%d/%m/%Y à %H:%M") +
       "). Écart trop brutal pour un phénomène de site : vérifiez qu'il ne s'agit pas du logger manipulé "
       "(retiré de son abri, mis en poche ou en véhicule). La mesure est conservée — à vous de décider "
       "de la retirer.";
  return m;
}

// The values come in tenths or hundredths written in decimal: -17.1 -> -14.1 is exactly 3.0 °C,
// even though the binary difference is 3.0000000000000018. Compare with a margin far below them.
bool beyond_threshold(double delta) {
  constexpr double kMargin = 1e-6;
  return std::fabs(delta) > kJumpMinDeltaC + kMargin;
}

}  // namespace

JumpList detect_temperature_jumps(const std::vector<import::ParsedMeasurement>& rows, std::size_t keep) {
  JumpList out;
  const import::ParsedMeasurement* prev = nullptr;
  for (const auto& row : rows) {
    // Skipped before prev is updated, so the next finite row is compared across the hole: 5.0,
    // NaN, 9.0 at 600 s steps gives a change of 4.0 over 1200 s, which is still a jump.
    if (!std::isfinite(row.temperature_celsius)) continue;
    if (prev) {
      const std::int64_t gap = whole_seconds_between(prev->raw_timestamp, row.raw_timestamp);
      // Rows with equal times, less than a second apart or going backwards are not compared, nor
      // are rows too far apart. Such a row still becomes the reference for the next one.
      if (gap >= 1 && gap <= kJumpMaxGapSeconds) {
        const double delta = row.temperature_celsius - prev->temperature_celsius;
        // The count rises only when the threshold is passed, and the old value is tested against
        // keep. With keep at 2, the third jump brings the count to 3 but is not stored, and its
        // message is never built.
        if (beyond_threshold(delta) && out.count++ < keep) {
          out.first.push_back(MeasurementAnomaly{row.source_line, prev->raw_timestamp, row.raw_timestamp,
                                           prev->temperature_celsius, row.temperature_celsius, delta, gap,
                                           jump_message(delta, gap, prev->temperature_celsius,
                                                        row.temperature_celsius, row.raw_timestamp)});
        }
      }
    }
    prev = &row;
  }
  return out;
}

void serialize_anomalies_entry(Json& object, const JumpList& jumps) {
  Json list = Json::array();
  // The conversion goes through to_json below, so the fields of a listed jump are defined there.
  for (const auto& a : jumps.first) list.push_back(Json(a));
  object["anomalies"] = std::move(list);
}

void serialize_anomaly_count_entry(Json& object, const JumpList& jumps) { object["anomaly_count"] = jumps.count; }

void to_json(Json& j, const MeasurementAnomaly& a) {
  j = Json::object();
  j["source_line"] = a.source_line;
  j["from_timestamp"] = format_naive_datetime(a.from_timestamp);
  j["to_timestamp"] = format_naive_datetime(a.to_timestamp);
  j["from_celsius"] = store::json_number(a.from_celsius);
  j["to_celsius"] = store::json_number(a.to_celsius);
  j["delta_c"] = store::json_number(a.delta_c);
  j["gap_seconds"] = a.gap_seconds;
  j["message"] = a.message;
}

// Rows with non-finite temperatures count here too, unlike in jump detection. An empty batch
// leaves both ends absent.
RawTimestampRange raw_timestamp_range(const std::vector<import::ParsedMeasurement>& rows) {
  RawTimestampRange r;
  for (const auto& row : rows) {
    if (!r.earliest || row.raw_timestamp < *r.earliest) r.earliest = row.raw_timestamp;
    if (!r.latest || row.raw_timestamp > *r.latest) r.latest = row.raw_timestamp;
  }
  return r;
}

// Writes every row it is given; limiting the sample's size is up to the caller.
void serialize_sample_entry(Json& object, const std::vector<import::ParsedMeasurement>& rows) {
  Json list = Json::array();
  for (const auto& row : rows) {
    Json j = Json::object();
    j["raw_timestamp"] = format_naive_datetime(row.raw_timestamp);
    j["temperature_celsius"] = store::json_number(row.temperature_celsius);
    j["humidity_percent"] = store::json_number(row.humidity_percent);
    j["source_line"] = row.source_line;
    list.push_back(std::move(j));
  }
  object["sample"] = std::move(list);
}

void serialize_optional_naive_datetime_entry(Json& object, std::string_view name,
                                             const std::optional<NaiveDateTime>& value) {
  object[std::string(name)] = value ? Json(format_naive_datetime(*value)) : Json(nullptr);
}

// The limits come from the caller, who must pass the ones detection used for the preview to
// explain its jumps.
void serialize_jump_thresholds_entry(Json& object, double min_delta_c, std::int64_t max_gap_seconds) {
  Json j = Json::object();
  j["min_delta_c"] = store::json_number(min_delta_c);
  j["max_gap_seconds"] = max_gap_seconds;
  object["jump_thresholds"] = std::move(j);
}

}  // namespace nvs::import
