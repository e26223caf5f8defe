/*
 * Checks how temperature samples, or rows already summed per day, become series statistics, and
 * how those are written as JSON. Samples are grouped into UTC days, and the series figures then
 * come partly from all finite samples and partly from the days. Both entry points must agree on
 * the same measurements, which is tested by comparing their JSON texts. Each test builds its own
 * input, so the order of the tests does not matter.
 */
#include "analysis/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nvs::analysis {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 instant.
UtcInstant at(std::string_view text) { return *parse_utc_rfc3339(text); }

TemperatureSample s(double t, std::string_view when) { return {t, at(when)}; }

TEST(SeriesStats, EmptyInputGivesEmptyStatisticsWithNullMembers) {
  const SeriesStats st = compute_series_stats_of_samples({});
  const Json j = serialize_series_stats(st);
  // Figures without a value are written as null instead of being left out, and comparing the whole
  // text also fixes the order of the members.
  EXPECT_EQ(j.dump(),
            R"({"measurement_count":0,"day_count":0,"first_utc":null,"last_utc":null,"extreme_min_c":null,)"
            R"("extreme_max_c":null,"mean_c":null,"mean_daily_min_c":null,"mean_daily_max_c":null,)"
            R"("mean_amplitude_c":null,"max_amplitude_c":null,"max_amplitude_date":null,)"
            R"("extreme_min_date":null,"daily":[]})");
}

// A NaN or infinite reading still counts and still moves the first and last instants, but it
// creates no day. The later instant is passed first, so first_utc cannot simply be the first
// element.
TEST(SeriesStats, NonFiniteTemperaturesCountButMakeNoDay) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const SeriesStats st =
      compute_series_stats_of_samples({s(nan, "2024-01-02T00:00:00Z"), s(inf, "2024-01-01T05:00:00Z")});
  EXPECT_EQ(st.measurement_count, 2u);
  EXPECT_EQ(st.day_count, 0u);
  EXPECT_EQ(format_utc_rfc3339(*st.first_utc), "2024-01-01T05:00:00Z");
  EXPECT_EQ(format_utc_rfc3339(*st.last_utc), "2024-01-02T00:00:00Z");
  EXPECT_FALSE(st.extreme_min_c || st.extreme_max_c || st.mean_c || st.max_amplitude_c ||
               st.extreme_min_date);
}

// 1969-12-31T23:59:59Z is second -1, which floors to day -1; rounding toward zero would put it on
// 1970-01-01. The input is unsorted, yet the days must come out in date order.
TEST(SeriesStats, DaysAreUtcDaysFlooredBefore1970) {
  const SeriesStats st =
      compute_series_stats_of_samples({s(2, "2024-03-02T12:00:00Z"), s(1, "2024-03-01T23:59:59Z"),
                                       s(4, "2024-03-02T00:00:00Z"), s(7, "1969-12-31T23:59:59Z")});
  ASSERT_EQ(st.daily.size(), 3u);
  EXPECT_EQ(format_civil_date(st.daily[0].date), "1969-12-31");
  EXPECT_EQ(format_civil_date(st.daily[1].date), "2024-03-01");
  EXPECT_EQ(st.daily[1].amplitude_c, 0);
  EXPECT_EQ(st.daily[1].measurement_count, 1u);
  EXPECT_EQ(format_civil_date(st.daily[2].date), "2024-03-02");
  EXPECT_EQ(st.daily[2].measurement_count, 2u);
  EXPECT_EQ(st.daily[2].mean_c, 3);
  EXPECT_EQ(st.daily[2].amplitude_c, 2);
}

TEST(SeriesStats, TiesGiveTheEarliestDayAndDaysWeighOne) {
  std::vector<TemperatureSample> in = {s(-8.5, "2024-01-10T03:00:00Z"), s(0, "2024-01-10T15:00:00Z"),
                                       s(-8.5, "2024-01-03T04:00:00Z"), s(0, "2024-01-03T14:00:00Z")};
  for (int i = 0; i < 98; ++i) in.push_back(s(10, "2024-01-05T12:00:00Z"));  // 98 rows on one day
  in.push_back(s(12, "2024-01-05T13:00:00Z"));
  const SeriesStats st = compute_series_stats_of_samples(in);
  // January 3 and 10 tie on both minimum (-8.5) and amplitude (8.5). The later day comes first in
  // the input, so keeping the first one met would fail.
  EXPECT_EQ(format_civil_date(*st.extreme_min_date), "2024-01-03");
  EXPECT_EQ(*st.max_amplitude_c, 8.5);
  EXPECT_EQ(format_civil_date(*st.max_amplitude_date), "2024-01-03");
  // Daily means weigh each day once: the 99 rows of January 5 count as one maximum, 12, giving 12
  // / 3 = 4.
  EXPECT_DOUBLE_EQ(*st.mean_daily_max_c, (0 + 12 + 0) / 3.0);
  EXPECT_DOUBLE_EQ(*st.mean_daily_min_c, (-8.5 + 10 - 8.5) / 3.0);
  // The overall mean weighs each sample instead: -17 from the two cold days, 98 times 10, and 12,
  // over 4 + 98 + 1 = 103 rows.
  EXPECT_DOUBLE_EQ(*st.mean_c, (-17 + 980 + 12) / 103.0);
  EXPECT_EQ(*st.extreme_max_c, 12);
  EXPECT_EQ(st.measurement_count, 103u);
}

TEST(SeriesStats, FromDaysSkipsEmptyRowsAndMatchesMeasurements) {
  // Each row holds the day number since 1970-01-01, count, sum, minimum, maximum, and first and
  // last instants. Day 19722 is 2023-12-31, with sum 1 + 2 = 3.
  std::vector<store::SeriesDay> days = {
      {19722, 2, 3.0, 1.0, 2.0, at("2023-12-31T01:00:00Z"), at("2023-12-31T02:00:00Z")},
      {19723, 0, 0, 0, 0, {}, {}},
      {19724, 1, -4.0, -4.0, -4.0, at("2024-01-02T05:00:00Z"), at("2024-01-02T05:00:00Z")},
  };
  const SeriesStats b = series_stats_from_days(days);
  const SeriesStats a = compute_series_stats_of_samples(
      {s(1, "2023-12-31T01:00:00Z"), s(2, "2023-12-31T02:00:00Z"), s(-4, "2024-01-02T05:00:00Z")});
  EXPECT_EQ(serialize_series_stats(a).dump(), serialize_series_stats(b).dump());
  EXPECT_EQ(b.day_count, 2u);
  EXPECT_EQ(b.measurement_count, 3u);
  // Rows with a zero count are skipped entirely, so a series made only of them has no first
  // instant.
  EXPECT_FALSE(series_stats_from_days({{5, 0, 0, 0, 0, {}, {}}}).first_utc.has_value());
}

TEST(SeriesStats, JsonWritesShortestNumbersDatesAndStatsMember) {
  const SeriesStats st = compute_series_stats_of_samples({s(0.1, "2024-01-15T06:30:00.250Z")});
  Json outer = Json::object();
  serialize_stats_entry(outer, st);
  const Json& j = outer["stats"];
  EXPECT_EQ(j["first_utc"], "2024-01-15T06:30:00.250Z");
  EXPECT_EQ(j["extreme_min_c"].dump(), "0.1");
  EXPECT_EQ(j["extreme_min_date"], "2024-01-15");
  EXPECT_FALSE(j.contains("extreme_max_date"));
  EXPECT_EQ(
      j["daily"][0].dump(),
      R"({"date":"2024-01-15","min_c":0.1,"mean_c":0.1,"max_c":0.1,"amplitude_c":0.0,"measurement_count":1})");
}

}  // namespace
}  // namespace nvs::analysis
