/*
 * Checks the cross analysis of several points on a test database: figures, curves, bucket starts,
 * day rows and the per-point cache. The tests insert points, series and measurements through the
 * fixture, call build (mostly through run), and compare the returned structures or their JSON
 * form. The database and the cross cache both sit in the fixture's state_, so a second call in one
 * test can be answered from what the first one stored. The cache tests therefore depend on the
 * order of their calls, and entry looks into the cache to show what a call left there.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/crossing.h"
#include "analysis_fixture.h"

namespace nvs::analysis {
namespace {

using testing::AnalysisDb;
using testing::at;

// Both dates belong to the window: the same date twice selects that whole UTC day.
TimeWindow custom(CivilDate from, CivilDate to) { return TimeWindow{TimeWindow::Kind::Custom, from, to}; }
const TimeWindow kAll{TimeWindow::Kind::All, {}, {}};

class Crossing : public AnalysisDb {
 protected:
  // A failed build is recorded as a test failure with its displayed message, then replaced by an
  // empty analysis. A test that expects an error calls build itself, as the unknown point test
  // does.
  CrossAnalysis run(const std::vector<std::string>& ids, const TimeWindow& w) {
    auto r = build(state_->db, state_->cross_cache, ids, w);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : CrossAnalysis{};
  }
  // Looks the entry up under the cache's mutex and returns a shared pointer, so the entry stays
  // readable after the lock is released and after the cache has replaced it. Gives null for a
  // point that has no entry.
  std::shared_ptr<const CrossCacheEntry> entry(const std::string& id) {
    std::lock_guard lock(state_->cross_cache.mutex);
    auto it = state_->cross_cache.value.find(id);
    return it == state_->cross_cache.value.end() ? nullptr : it->second;
  }
};

TEST_F(Crossing, EmptySelectionsAndPointsWithoutData) {
  auto empty = serialize_cross_analysis(run({}, kAll));
  EXPECT_TRUE(empty["window"].is_null());
  EXPECT_EQ(empty["points"], Json::array());
  EXPECT_EQ(empty["points_without_data"], 0);
  EXPECT_TRUE(empty["readability_warning"].is_null());

  add_point("a", "Alpha");
  add_point("b", "Beta");
  auto none = serialize_cross_analysis(run({"a", "b"}, custom({2024, 1, 1}, {2024, 1, 2})));
  // The window is null even though its dates were given, because no selected point has a
  // measurement.
  EXPECT_TRUE(none["window"].is_null());
  EXPECT_EQ(none["points_without_data"], 2);
  EXPECT_EQ(none["points"][0]["measurement_count"], 0);
  EXPECT_TRUE(none["points"][0]["extreme_min_c"].is_null());
  EXPECT_EQ(none["points"][0]["curve"], Json::array());

  // Beside a point with data, the empty point keeps empty figures and counts as without data.
  add_series("sa", "a");
  add_measurement("sa", at("2024-01-01T10:00:00Z"), 3.5);
  auto mixed = serialize_cross_analysis(run({"a", "b"}, kAll));
  EXPECT_FALSE(mixed["window"].is_null());
  EXPECT_EQ(mixed["points_without_data"], 1);
  // Points come back in the order of the ids, so index 0 is the point with data and index 1 the
  // empty one.
  EXPECT_EQ(mixed["points"][0]["record_min_c"], 3.5);
  EXPECT_TRUE(mixed["points"][1]["record_min_c"].is_null());
  EXPECT_EQ(mixed["points"][1]["curve"], Json::array());
}

TEST_F(Crossing, UnknownPointFailsTheWholeCall) {
  add_point("a", "Alpha");
  // The known point "a" does not yield a partial result: one bad id is enough to lose the whole
  // analysis.
  auto r = build(state_->db, state_->cross_cache, {"a", "zz"}, kAll);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Point introuvable (identifiant zz) : il a peut-être été supprimé entre-temps. Rechargez la liste et "
            "réessayez.");
}

TEST_F(Crossing, ReadabilityWarningFromNinePoints) {
  for (int i = 0; i < 9; ++i) add_point("p" + std::to_string(i), "P" + std::to_string(i));
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back("p" + std::to_string(i));
  // Eight curves are still accepted without a warning; the ninth id, added next, crosses the
  // limit. The points need no measurements, since the warning depends on how many are selected.
  EXPECT_FALSE(run(ids, kAll).readability_warning.has_value());
  ids.push_back("p8");
  EXPECT_EQ(run(ids, kAll).readability_warning,
            "9 courbes superposées : au-delà de 8, les couleurs se répètent et les tracés se recouvrent. Le "
            "graphique reste utilisable, sa lecture non.");
}

TEST_F(Crossing, FiguresCurveIdentityAndRepeatedIds) {
  add_point("a", "Combe", "Cat3", "Gr", 1200.0);
  add_series("s1", "a");
  add_series("s2", "a", "ElitechImport", "Backup");
  // Two days 06:00-08:59 every 30 minutes on both series.
  for (const char* day : {"2024-01-10", "2024-01-11"}) {
    const std::int64_t base = at(std::string(day) + "T06:00:00Z");
    // Six samples a day, at 06:00, 06:30 and so on to 08:30, rising from -2.0 to 0.5 by half a
    // degree. The end is one second short of 09:00, so no fourth hour opens.
    add_run("s1", base, base + 3 * 3600 - 1, 1800, [&](std::int64_t t) { return -2.0 + (t - base) / 3600.0; });
    // The backup series is shifted by 15 minutes, so its six samples of 1.0 fall between those of
    // s1. That makes 12 measurements a day and 24 over the two days.
    add_run("s2", base + 900, base + 3 * 3600 - 1, 1800, [](std::int64_t) { return 1.0; });
  }
  // A repeated id is not merged: it gives two points with equal content.
  auto a = run({"a", "a"}, kAll);
  ASSERT_EQ(a.points.size(), 2u);
  Json p = serialize_cross_point(a.points[0]);
  EXPECT_EQ(p, serialize_cross_point(a.points[1]));
  EXPECT_EQ(p["category_label"], "Dépression fermée");
  EXPECT_EQ(p["size"], "Gr");
  EXPECT_EQ(p["altitude_m"], 1200.0);
  EXPECT_EQ(p["measurement_count"], 24);
  EXPECT_EQ(p["total_measurement_count"], 24);
  EXPECT_EQ(p["extreme_min_c"], -2.0);
  // Both days reach -2.0, so this also fixes the tie: the earliest day is named.
  EXPECT_EQ(p["extreme_min_date"], "2024-01-10");
  EXPECT_EQ(a.window->granularity, Granularity::Hour);
  // Three hourly buckets a day, none for the hours without data.
  ASSERT_EQ(p["curve"].size(), 6u);
  EXPECT_EQ(p["curve"][0]["bucket_start_utc"], "2024-01-10T06:00:00Z");
  EXPECT_EQ(p["curve"][2]["bucket_start_utc"], "2024-01-10T08:00:00Z");
  EXPECT_EQ(p["curve"][3]["bucket_start_utc"], "2024-01-11T06:00:00Z");
  // The 06:00 bucket mixes both series: -2.0 and -1.5 from s1, and 1.0 twice from s2.
  EXPECT_EQ(p["curve"][0]["sample_count"], 4);
  EXPECT_EQ(p["curve"][0]["min_c"], -2.0);
  EXPECT_EQ(p["curve"][0]["max_c"], 1.0);

  // The same figures from the cache, with the new name.
  exec("UPDATE points SET name = 'Combe neuve' WHERE id = 'a'");
  auto again = run({"a"}, kAll);
  Json q = serialize_cross_point(again.points[0]);
  EXPECT_EQ(q["name"], "Combe neuve");
  // The name is the one difference allowed, so it is levelled before the two points are compared
  // whole.
  q["name"] = p["name"];
  EXPECT_EQ(q, p);
}

TEST_F(Crossing, BucketStartsOfWeeksAndMonths) {
  struct Case {
    Granularity g;
    const char* instant;
    const char* start;
  };
  // The weeks start on Monday: Sunday 10 March 2024 goes back to 4 March, while a Monday at
  // midnight is its own start. The 1969 instants are negative seconds and need rounding down:
  // 23:30 is -1800, which must give -3600 (23:00), where division that truncates toward zero would
  // give 0, already in 1970.
  const Case cases[] = {
      {Granularity::Week, "2024-03-10T15:00:00Z", "2024-03-04T00:00:00Z"},
      {Granularity::Week, "2024-03-04T00:00:00Z", "2024-03-04T00:00:00Z"},
      {Granularity::Week, "1969-12-31T12:00:00Z", "1969-12-29T00:00:00Z"},
      {Granularity::Month, "2024-03-31T23:59:59Z", "2024-03-01T00:00:00Z"},
      {Granularity::Day, "2024-03-31T23:59:59Z", "2024-03-31T00:00:00Z"},
      {Granularity::Hour, "1969-12-31T23:30:00Z", "1969-12-31T23:00:00Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_utc_rfc3339(UtcInstant{bucket_start(c.g, at(c.instant)), 0}), c.start) << c.instant;
}

TEST_F(Crossing, DayBucketsCountMeasurements) {
  add_point("a", "A");
  add_series("s", "a");
  // Each temperature equals its hour of the day, from 0 to 23, so a full day has 24 samples with a
  // mean of 276 / 24 = 11.5.
  add_run("s", at("2024-01-01T00:00:00Z"), at("2024-01-20T23:00:00Z"), 3600, [](std::int64_t t) {
    return static_cast<double>(t % 86400) / 3600.0;
  });
  auto a = run({"a"}, kAll);
  // Twenty days of data are grouped by day, where the two-day case above was grouped by hour.
  ASSERT_EQ(a.window->granularity, Granularity::Day);
  const auto& curve = a.points[0].curve;
  ASSERT_EQ(curve.size(), 20u);
  EXPECT_EQ(curve[0].sample_count, 24u);
  EXPECT_DOUBLE_EQ(curve[0].mean_c, 11.5);
  EXPECT_EQ(curve[0].min_c, 0.0);
  EXPECT_EQ(curve[0].max_c, 23.0);
}

TEST_F(Crossing, PartialDaysComeFromRawRowsAndMatchTheSamples) {
  add_point("a", "A");
  add_series("s1", "a");
  add_series("s2", "a", "Manual", "Backup");
  add_run("s1", at("2024-02-01T00:00:00Z"), at("2024-03-04T14:00:00Z"), 600,
          [](std::int64_t t) { return std::sin(static_cast<double>(t) / 5000.0) * 8.0; });
  add_run("s2", at("2024-02-10T00:05:00Z"), at("2024-02-12T00:05:00Z"), 1200, [](std::int64_t) { return -4.0; });
  // The window opens and closes in the middle of a day, so whole-day totals would be wrong for 3
  // February and 4 March. The last sample of s1, at 14:00:00 on 4 March, lies one second past the
  // end.
  const std::int64_t start = at("2024-02-03T14:00:00Z");
  const std::int64_t end = at("2024-03-04T13:59:59Z");
  auto rows = point_window_daily_rows(state_->db, "a", start, end);
  ASSERT_TRUE(rows.ok());
  auto samples = point_window_samples(state_->db, "a", start, end);
  ASSERT_TRUE(samples.ok());
  // The reference is built from the individual samples of the same window, which checks the day
  // rows by an independent route.
  auto expected = day_rows_of_samples(*samples);
  ASSERT_EQ(rows->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = (*rows)[i];
    const auto& e = expected[i];
    EXPECT_EQ(r.day, e.day);
    EXPECT_EQ(r.n, e.n) << i;
    // The sum gets a tolerance because floating-point addition depends on the order of the terms.
    // Counts, extremes and timestamps must match exactly.
    EXPECT_NEAR(r.t_sum, e.t_sum, 1e-9);
    EXPECT_EQ(r.t_min, e.t_min);
    EXPECT_EQ(r.t_max, e.t_max);
    EXPECT_EQ(r.first_ts, e.first_ts);
    EXPECT_EQ(r.last_ts, e.last_ts);
  }
  EXPECT_EQ(rows->front().first_ts.seconds, start);
  // A window inside one day.
  auto inside = point_window_daily_rows(state_->db, "a", at("2024-02-05T01:00:00Z"), at("2024-02-05T02:00:00Z"));
  ASSERT_EQ(inside->size(), 1u);
  // Samples every 10 minutes from 01:00 to 02:00 make 7 only if both bounds are included. s2
  // starts on 10 February and adds none.
  EXPECT_EQ(inside->front().n, 7);
  // A window whose end comes before its start gives no rows rather than an error.
  EXPECT_TRUE(point_window_daily_rows(state_->db, "a", end, start)->empty());
}

TEST_F(Crossing, CacheKeepsFourWindowsLeastRecentlyUsedFirst) {
  add_point("a", "A");
  add_series("s", "a");
  add_run("s", at("2024-01-01T00:00:00Z"), at("2024-01-31T00:00:00Z"), 3600, [](std::int64_t) { return 1.0; });
  const TimeWindow w[] = {custom({2024, 1, 1}, {2024, 1, 1}), custom({2024, 1, 2}, {2024, 1, 2}),
                          custom({2024, 1, 3}, {2024, 1, 3}), custom({2024, 1, 4}, {2024, 1, 4}),
                          custom({2024, 1, 5}, {2024, 1, 5})};
  for (int i = 0; i < 4; ++i) run({"a"}, w[i]);
  // Asking for the first window again makes it the most recently used, so the order becomes 2, 3,
  // 4, 1 January. The fifth window then pushes out 2 January, leaving 3, 4, 1, 5.
  run({"a"}, w[0]);
  run({"a"}, w[4]);
  auto e = entry("a");
  ASSERT_TRUE(e);
  std::vector<std::string> starts;
  for (const auto& cached : e->windows) starts.push_back(format_utc_rfc3339(UtcInstant{cached.start, 0}));
  EXPECT_EQ(starts, (std::vector<std::string>{"2024-01-03T00:00:00Z", "2024-01-04T00:00:00Z", "2024-01-01T00:00:00Z",
                                              "2024-01-05T00:00:00Z"}));
}

TEST_F(Crossing, ACorrectionRecomputesOnlyItsPoint) {
  add_point("a", "A");
  add_point("b", "B");
  add_series("sa", "a");
  add_series("sb", "b");
  add_run("sa", at("2024-01-01T00:00:00Z"), at("2024-01-03T00:00:00Z"), 3600, [](std::int64_t) { return 2.0; });
  add_run("sb", at("2024-01-01T00:00:00Z"), at("2024-01-03T00:00:00Z"), 3600, [](std::int64_t) { return 5.0; });
  run({"a", "b"}, kAll);
  // Holding this pointer keeps the earlier entry alive, so its fingerprint can be compared after
  // the cache has moved on.
  const auto old_a = entry("a");
  // Mark b's cached result so that a cache hit shows.
  {
    std::lock_guard lock(state_->cross_cache.mutex);
    // The entry and its point are copied, changed and put back instead of being edited in place,
    // so holders of the old pointers see no change.
    auto updated = std::make_shared<CrossCacheEntry>(*state_->cross_cache.value["b"]);
    auto marked = std::make_shared<CrossPoint>(*updated->windows[0].point);
    // A value that b's data, constantly 5.0, cannot produce: finding it later proves that b was
    // not computed again.
    marked->stats.extreme_min_c = -99.0;
    updated->windows[0].point = marked;
    state_->cross_cache.value["b"] = updated;
  }
  // The update leaves the number of measurements as it was, so a row count alone would not reveal
  // it. The fingerprint must change all the same.
  exec("UPDATE measurements SET temperature_celsius = -7.5 WHERE series_id = 'sa' AND timestamp_utc = " +
       std::to_string(at("2024-01-02T00:00:00Z")));
  auto after = run({"a", "b"}, kAll);
  EXPECT_EQ(after.points[0].stats.extreme_min_c, -7.5);
  EXPECT_EQ(after.points[0].history.record_min_c, -7.5);
  EXPECT_EQ(after.points[1].stats.extreme_min_c, -99.0);
  EXPECT_NE(entry("a")->fingerprint, old_a->fingerprint);
  // The result computed before the correction is not kept beside the new one.
  EXPECT_EQ(entry("a")->windows.size(), 1u);
}

TEST_F(Crossing, FingerprintNamesSeriesAndMonthTotals) {
  add_point("a", "A");
  auto none = point_data_fingerprint(state_->db, "a");
  // Without series the list before the first bar is empty, and the totals are zeros rather than
  // missing.
  EXPECT_EQ(*none, "|0|0|0");
  add_series("s2", "a", "Manual");
  add_series("s1", "a");
  add_measurement("s1", at("2024-01-01T00:00:00Z"), 1);
  add_measurement("s1", at("2024-02-01T00:00:00Z"), 1);
  auto fp = point_data_fingerprint(state_->db, "a");
  // s2 was inserted first, yet s1 is listed first: the list is ordered by id, so the fingerprint
  // does not depend on insertion order.
  EXPECT_EQ(fp->substr(0, fp->find('|')), "s1:ElitechImport,s2:Manual");
  EXPECT_EQ(fp->substr(fp->find('|'), 5), "|2|2|");
}

}  // namespace
}  // namespace nvs::analysis
