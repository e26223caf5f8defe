/*
 * Writes series, measurements, projects and points through the store functions, then reads the
 * tables back with SQL. Small builders make series and readings with fixed times, and the fixture
 * provides the database with project "p" and point "pt", which a series needs before it can be
 * stored. Beyond the rows themselves, the tests watch what a write must keep in step: daily and
 * monthly aggregates, foreign keys and triggers. The last test is pure clock arithmetic and uses
 * no database.
 */
#include "store/series_writes.h"

#include <gtest/gtest.h>

#include "import/persist.h"
#include "import_fixture.h"

namespace nvs::store {
namespace {

using import::testing::ImportDb;

LoggerSeries series(const std::string& id, const std::string& point = "pt") {
  LoggerSeries s;
  s.id = id;
  s.point_id = point;
  s.imported_at = UtcInstant{1'700'000'000, 0};
  return s;
}

// The raw time runs one hour ahead of UTC. Small values such as 100 fall on 1 January 1970, so
// readings built from them share one day and one month.
Measurement meas(std::int64_t ts, double t) {
  Measurement m;
  m.timestamp_utc = UtcInstant{ts, 0};
  m.raw_timestamp = UtcInstant{ts + 3600, 0};
  m.temperature_celsius = t;
  return m;
}

// The readings start at 2024-01-15T06:30:00Z and follow one minute apart, so no instant repeats.
std::vector<Measurement> minutes(std::size_t n) {
  std::vector<Measurement> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(meas(1'705'300'200 + static_cast<std::int64_t>(i) * 60, 1.0));
  return out;
}

class SeriesWrites : public ImportDb {};

TEST_F(SeriesWrites, FirstRowOfAnInstantWinsInBothUpkeeps) {
  for (auto upkeep : {AggregateUpkeep::Auto, AggregateUpkeep::Triggers}) {
    // Both passes write to the same database, so each needs its own series id.
    const std::string id = upkeep == AggregateUpkeep::Auto ? "a" : "t";
    auto n = insert_series_with_measurements(*db_, series(id), {meas(100, 1), meas(200, 2), meas(200, 3)},
                                             InsertOptions{upkeep, {}});
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(rows("SELECT timestamp_utc, temperature_celsius FROM measurements WHERE series_id = '" + id +
                   "' ORDER BY timestamp_utc"),
              (std::vector<std::string>{"100|1.0", "200|2.0"}));
    // The sum is 1 + 2 and the maximum is 2: the refused reading of 3 must leave no trace in the
    // aggregates, whichever way they are kept up.
    EXPECT_EQ(
        scalar("SELECT n || '|' || t_sum || '|' || t_max FROM series_days WHERE series_id = '" + id + "'"),
        "2|3.0|2.0");
    EXPECT_EQ(scalar("SELECT n || '|' || version FROM series_months WHERE series_id = '" + id + "'"), "2|2");
  }
}

TEST_F(SeriesWrites, ProgressLinesAboveTwentyFiveThousandRows) {
  std::vector<std::string> lines;
  InsertOptions options;
  // The text is copied because a view need not stay valid once the callback returns.
  options.progress = [&](std::string_view l) { lines.emplace_back(l); };
  ASSERT_TRUE(insert_series_with_measurements(*db_, series("s25"), minutes(25000), options).ok());
  // Exactly 25000 rows is still silent, and the reports start above that.
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(insert_series_with_measurements(*db_, series("s60"), minutes(60000), options).ok());
  // Above the limit there is a line at each full 25000 and a closing one at the total, even though
  // 60000 is not a multiple.
  EXPECT_EQ(lines, (std::vector<std::string>{"[nvs] insertion : 25000 / 60000 mesures préparées",
                                             "[nvs] insertion : 50000 / 60000 mesures préparées",
                                             "[nvs] insertion : 60000 / 60000 mesures préparées"}));
}

TEST_F(SeriesWrites, FailedInsertLeavesNothingAndKeepsTheEarlierSeries) {
  ASSERT_TRUE(insert_series_with_measurements(*db_, series("s"), {meas(100, 1)}).ok());
  // The id is already taken, so the insert fails, and its readings at 300 and 400 must not end up
  // in the earlier series.
  auto again = insert_series_with_measurements(*db_, series("s"), {meas(300, 9), meas(400, 9)});
  EXPECT_FALSE(again.ok());
  // The rows are written with foreign keys off: the series' point is still checked, and the keys
  // are back on afterwards.
  auto orphan = insert_series_with_measurements(*db_, series("o", "no-point"), {meas(300, 9)});
  EXPECT_FALSE(orphan.ok());
  EXPECT_FALSE(upsert_series_with_measurements(*db_, series("o", "no-point"), {meas(300, 9)}).ok());
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(rows("SELECT series_id, timestamp_utc FROM measurements"), (std::vector<std::string>{"s|100"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM series_days"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM logger_series"), "1");
  // The triggers are back on after the one-pass insert.
  exec(
      "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) "
      "VALUES ('s', 86400 * 3, 0, 4)");
  EXPECT_EQ(scalar("SELECT count(*) FROM series_days"), "2");
}

TEST_F(SeriesWrites, UpsertsAreRepeatable) {
  LoggerSeries s = series("u");
  std::vector<Measurement> ms = {meas(100, 1), meas(200, 2)};
  // The return value counts the readings that were new or changed: 2 at first, 0 for an identical
  // repeat, then 1 once a single humidity has been altered.
  EXPECT_EQ(*upsert_series_with_measurements(*db_, s, ms), 2u);
  EXPECT_EQ(*upsert_series_with_measurements(*db_, s, ms), 0u);
  ms[1].humidity_percent = 80;
  // The changed label is written too but does not enter the count.
  s.label = "renommée";
  EXPECT_EQ(*upsert_series_with_measurements(*db_, s, ms), 1u);
  EXPECT_EQ(scalar("SELECT label FROM logger_series WHERE id = 'u'"), "renommée");

  // Project "p" already holds 1 for both times. A later creation time of 5 and an earlier opening
  // time of 0 leave them as they were, and only the name changes.
  auto project = upsert_project(*db_, "p", "Nouveau nom", 5, 0);
  ASSERT_TRUE(project.ok());
  EXPECT_EQ(project->name, "Nouveau nom");
  EXPECT_EQ(project->last_opened_at.seconds, 1);
  EXPECT_EQ(project->created_at.seconds, 1);
  ASSERT_TRUE(upsert_project(*db_, "q", "Autre", 7, 8).ok());
  EXPECT_EQ(scalar("SELECT created_at || '|' || last_opened_at FROM projects WHERE id = 'q'"), "7|8");

  Point pt = import::testing::make_point("pt", "Combe renommée");
  // An existing point takes the new name but stays in its project, even though "q" exists by now.
  pt.project_id = "q";
  ASSERT_TRUE(upsert_point(*db_, pt).ok());
  EXPECT_EQ(scalar("SELECT name || '|' || project_id FROM points WHERE id = 'pt'"), "Combe renommée|p");
  pt.size = PointSize::Gr;
  auto refused = upsert_point(*db_, pt);
  ASSERT_FALSE(refused.ok());
  // The error can be of several kinds, and this refusal must come from the model's own rules.
  EXPECT_TRUE(std::holds_alternative<ModelError>(refused.error()));
}

TEST_F(SeriesWrites, DuplicateLookupNamesTheLatestEarlierSeries) {
  const Point pt = import::testing::make_point("pt", "Combe");
  // Finding nothing is a success with an empty optional inside, not an error.
  EXPECT_FALSE(import::find_duplicate_import(*db_, pt, "fp", 3)->has_value());
  LoggerSeries older = series("0123456789abcdef");
  older.content_fingerprint = "fp";
  older.imported_at = UtcInstant{1'705'300'200, 0};
  // The copy shares the fingerprint, so only the import time can decide between the two series.
  LoggerSeries newer = older;
  newer.id = "fedcba9876543210";
  newer.imported_at = UtcInstant{1'705'310'000, 0};
  ASSERT_TRUE(insert_series_with_measurements(*db_, older, {meas(100, 1)}).ok());
  ASSERT_TRUE(insert_series_with_measurements(*db_, newer, {meas(100, 1), meas(7200, 2)}).ok());
  auto found = import::find_duplicate_import(*db_, pt, "fp", 3);
  ASSERT_TRUE(found.ok() && found->has_value());
  const auto& d = **found;
  EXPECT_EQ(d.series_id, "fedcba9876543210");
  EXPECT_EQ(d.measurement_count, 2);
  // This is the number passed in by the caller, while measurement_count is counted from the stored
  // readings.
  EXPECT_EQ(d.incoming_count, 3u);
  EXPECT_EQ(format_utc_rfc3339(*d.period_end_utc), "1970-01-01T02:00:00Z");
  // The series has no file name, so the message names it by the first eight characters of its id.
  // The instant 1705310000 is 09:13:20 UTC and is shown to the minute.
  EXPECT_EQ(
      d.message,
      "Ce contenu semble déjà avoir été importé le 15/01/2024 à 09:13 UTC sur « Combe », dans « série "
      "fedcba98 » (2 mesure(s)). Les deux lots sont identiques : même nombre de mesures, mêmes bornes, "
      "mêmes valeurs. Importer quand même créerait une seconde série jumelle, et les statistiques du point "
      "compteraient tout en double.");
}

TEST(ClockOffset, PlainArithmeticWithinYearsOneToNineThousand) {
  const NaiveDateTime raw = *parse_naive_datetime("2024-03-31T01:30:00.250");
  // The offset is simply added and the fraction survives. No time zone rule takes part, although
  // clocks in much of Europe changed on that date.
  EXPECT_EQ(format_utc_rfc3339(*apply_clock_offset(raw, -3600)), "2024-03-31T00:30:00.250Z");
  // This is the first whole number of seconds whose count in milliseconds no longer fits a signed
  // 64-bit integer.
  EXPECT_FALSE(apply_clock_offset(raw, 9'223'372'036'854'776).has_value());
  EXPECT_FALSE(apply_clock_offset(raw, INT64_MIN).has_value());
  EXPECT_FALSE(apply_clock_offset(*parse_naive_datetime("9999-12-31T23:00:00"), 3600).has_value());
  // One second less than the refused offset lands on 23:59:59, still within year 9999.
  EXPECT_TRUE(apply_clock_offset(*parse_naive_datetime("9999-12-31T23:00:00"), 3599).has_value());
  EXPECT_FALSE(apply_clock_offset(*parse_naive_datetime("0001-01-01T00:30:00"), -3600).has_value());
}

}  // namespace
}  // namespace nvs::store
