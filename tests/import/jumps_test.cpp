/*
 * Checks how sudden temperature changes are found in parsed rows, and how the preview writes them
 * as JSON. The tests build rows in memory from one base instant and hand them to the detector,
 * which compares neighbouring readings in the order given. They fix both limits, the wording of a
 * message, and the split between the list that is kept and the full count. The last test covers
 * the time range, the sample rows and the thresholds shown beside the jumps.
 */
#include "import/jumps.h"

#include <gtest/gtest.h>

#include <limits>

namespace nvs::import {
namespace {

using import::ParsedMeasurement;

NaiveDateTime t0() { return *parse_naive_datetime("2024-01-15T06:00:00"); }

// The offset may be zero or go backwards from one row to the next, which is how repeated and
// descending times are built.
ParsedMeasurement row(std::int64_t offset_s, double celsius, std::uint64_t line) {
  NaiveDateTime t = t0();
  t.seconds += offset_s;
  return ParsedMeasurement{t, celsius, std::nullopt, line};
}

struct JumpCase {
  const char* name;
  std::vector<ParsedMeasurement> rows;
  std::size_t expected;
};

TEST(TemperatureJumps, ThresholdsAndSkippedRows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A jump needs a change above 3.0 °C and a gap above 0 s and up to 1200 s. Rows are not sorted
  // first: the descending case would hold two jumps if they were. A NaN reading drops out and its
  // neighbours are compared, here 5.0 with 9.5 over 600 s.
  const std::vector<JumpCase> cases = {
      {"exactly 3.0 is not a jump", {row(0, 10.0, 1), row(600, 13.0, 2)}, 0},
      {"3.1 within 10 min", {row(0, 10.0, 1), row(600, 13.1, 2)}, 1},
      {"fall over 1200 s", {row(0, 10.0, 1), row(1200, 6.5, 2)}, 1},
      {"fall over 1201 s", {row(0, 10.0, 1), row(1201, 6.5, 2)}, 0},
      {"same instant", {row(0, 10.0, 1), row(0, 18.0, 2)}, 0},
      {"descending", {row(600, 10.0, 1), row(300, 20.0, 2), row(0, 0.0, 3)}, 0},
      {"empty", {}, 0},
      {"one row", {row(0, 1.0, 1)}, 0},
      {"nan skipped", {row(0, 5.0, 1), row(300, nan, 2), row(600, 9.5, 3)}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_temperature_jumps(c.rows).count, c.expected) << c.name;
  }
}

// Values as loggers and files write them: a change of exactly 3.0 °C between any two tenths is
// never a jump, whatever its binary difference; 3.1 always is, and so is 3.01 from hundredths.
TEST(TemperatureJumps, ExactThreeDegreesOnDecimalValues) {
  // In binary, 4.4 - 1.4 gives slightly more than 3, so a bare comparison with 3.0 would report a
  // jump that the decimal values don't have.
  const std::vector<JumpCase> cases = {
      {"-17.1 -> -14.1", {row(0, -17.1, 1), row(600, -14.1, 2)}, 0},
      {"1.4 -> 4.4", {row(0, 1.4, 1), row(600, 4.4, 2)}, 0},
      {"16.1 -> 13.1", {row(0, 16.1, 1), row(600, 13.1, 2)}, 0},
      {"-17.1 -> -14.0", {row(0, -17.1, 1), row(600, -14.0, 2)}, 1},
      {"13.05 -> 16.06", {row(0, 13.05, 1), row(600, 16.06, 2)}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_temperature_jumps(c.rows).count, c.expected) << c.name;
  }
  // Every pair of tenths from -40.0 to 90.0 that lies 3.0 apart, both ways.
  for (int tenths = -400; tenths + 30 <= 900; ++tenths) {
    // Dividing a whole number of tenths gives the same double as reading the decimal text; adding
    // 0.1 over and over would drift away from it.
    const double low = tenths / 10.0;
    const double high = (tenths + 30) / 10.0;
    const double over = (tenths + 31) / 10.0;
    EXPECT_EQ(detect_temperature_jumps({row(0, low, 1), row(600, high, 2)}).count, 0u) << low << " -> " << high;
    EXPECT_EQ(detect_temperature_jumps({row(0, high, 1), row(600, low, 2)}).count, 0u) << high << " -> " << low;
    EXPECT_EQ(detect_temperature_jumps({row(0, low, 1), row(600, over, 2)}).count, 1u) << low << " -> " << over;
  }
}

TEST(TemperatureJumps, AnomalyMembersAndMessage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto a = detect_temperature_jumps({row(0, 5.0, 1), row(300, nan, 2), row(600, 9.5, 3)});
  ASSERT_EQ(a.first.size(), 1u);
  EXPECT_EQ(a.first[0].source_line, 3u);
  EXPECT_EQ(a.first[0].gap_seconds, 600);
  EXPECT_EQ(a.first[0].delta_c, 4.5);

  a = detect_temperature_jumps({row(0, 10.0, 1), row(600, 13.1, 2)});
  ASSERT_EQ(a.first.size(), 1u);
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means the
  // message starts with this text.
  EXPECT_EQ(a.first[0].message.rfind("hausse de 3.1 °C en 10 min (10.0 → 13.1 °C, le 15/01/2024 à 06:10). ", 0), 0u)
      << a.first[0].message;
  EXPECT_NE(a.first[0].message.find("La mesure est conservée — à vous de décider de la retirer."),
            std::string::npos);

  // A gap of 90 s reads as 2 min in the message, while gap_seconds keeps the exact 90.
  a = detect_temperature_jumps({row(0, 0.0, 1), row(90, -4.0, 2)});
  ASSERT_EQ(a.first.size(), 1u);
  EXPECT_EQ(a.first[0].message.rfind("baisse de 4.0 °C en 2 min (0.0 → -4.0 °C", 0), 0u) << a.first[0].message;
  const Json j = a.first[0];
  EXPECT_EQ(
      j.dump().substr(0, 130),
      std::string(
          R"({"source_line":2,"from_timestamp":"2024-01-15T06:00:00","to_timestamp":"2024-01-15T06:01:30",)"
          R"("from_celsius":0.0,"to_celsius":-4.0,"delta_c":-4.0,"gap_seconds":90,"message")")
          .substr(0, 130));
}

// A logger shaken all along makes every row a jump: the first ones are kept, all are counted.
TEST(TemperatureJumps, FirstJumpsKeptAndAllCounted) {
  std::vector<ParsedMeasurement> rows;
  for (std::uint64_t i = 0; i < 2 * kListedAnomalies + 1; ++i)
    rows.push_back(row(static_cast<std::int64_t>(i) * 60, i % 2 == 0 ? 0.0 : 10.0, i + 1));
  const JumpList all = detect_temperature_jumps(rows);
  EXPECT_EQ(all.count, 2 * kListedAnomalies);
  ASSERT_EQ(all.first.size(), kListedAnomalies);
  EXPECT_EQ(all.first.front().source_line, 2u);
  EXPECT_EQ(all.first.back().source_line, kListedAnomalies + 1);

  const JumpList three = detect_temperature_jumps(rows, 3);
  EXPECT_EQ(three.count, 2 * kListedAnomalies);
  ASSERT_EQ(three.first.size(), 3u);
  EXPECT_EQ(three.first[2].source_line, 4u);

  Json j = Json::object();
  serialize_anomalies_entry(j, three);
  serialize_anomaly_count_entry(j, three);
  EXPECT_EQ(j["anomalies"].size(), 3u);
  EXPECT_EQ(j["anomaly_count"], 2 * kListedAnomalies);
}

// Cut to 1200 s, the gap just meets the limit; compared as 1200.5 or rounded to 1201, it would be
// refused.
TEST(TemperatureJumps, FractionalGapIsTruncatedTowardZero) {
  ParsedMeasurement a = row(0, 0.0, 1);
  ParsedMeasurement b = row(1201, 10.0, 2);
  b.raw_timestamp.nanos = 0;
  a.raw_timestamp.nanos = 500'000'000;  // gap 1200.5 s -> 1200
  EXPECT_EQ(detect_temperature_jumps({a, b}).count, 1u);
}

TEST(PreviewMembers, RangeSampleAndThresholds) {
  // The earliest time is in the second row, so taking the first and last rows as the range would
  // fail here.
  const std::vector<ParsedMeasurement> rows = {row(600, 1.5, 4), row(0, 2.0, 5), row(1200, 3.0, 6)};
  const RawTimestampRange r = raw_timestamp_range(rows);
  EXPECT_EQ(format_naive_datetime(*r.earliest), "2024-01-15T06:00:00");
  EXPECT_EQ(format_naive_datetime(*r.latest), "2024-01-15T06:20:00");
  EXPECT_FALSE(raw_timestamp_range({}).earliest.has_value());

  Json j = Json::object();
  // JSON has no infinity, hence the null expected for this temperature. The members come out in
  // the order of the calls below.
  std::vector<ParsedMeasurement> one = {row(0, std::numeric_limits<double>::infinity(), 7)};
  one[0].humidity_percent = 87;
  serialize_sample_entry(j, one);
  serialize_optional_naive_datetime_entry(j, "first", std::nullopt);
  serialize_optional_naive_datetime_entry(j, "last", r.latest);
  serialize_jump_thresholds_entry(j, kJumpMinDeltaC, kJumpMaxGapSeconds);
  EXPECT_EQ(
      j.dump(),
      R"({"sample":[{"raw_timestamp":"2024-01-15T06:00:00","temperature_celsius":null,"humidity_percent":87.0,)"
      R"("source_line":7}],"first":null,"last":"2024-01-15T06:20:00",)"
      R"("jump_thresholds":{"min_delta_c":3.0,"max_gap_seconds":1200}})");
}

}  // namespace
}  // namespace nvs::import
