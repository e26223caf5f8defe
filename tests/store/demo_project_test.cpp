// The demonstration project's period and values for a fixed creation instant, and a creation cut short.

#include "store/demo_project.h"

#include <gtest/gtest.h>

#include "store/schema.h"
#include "store_test_util.h"
#include "support/killed_child.h"

namespace nvs::store {
namespace {

TEST(DemoProject, FortyTwoDaysEndingBeforeTheCurrentHour) {
  testing::TempDir dir;
  auto conn = open_store(dir.path(), "demo.sqlite3");
  ASSERT_TRUE(conn.ok());
  Db db(std::move(*conn));
  const auto now = parse_utc_rfc3339("2024-05-10T10:17:42Z");
  ASSERT_TRUE(now);
  auto project = create_demo_project(db, *now);
  ASSERT_TRUE(project.ok());
  EXPECT_EQ(project->point_count, 3);
  EXPECT_TRUE(project->is_demo);

  auto guard = db.lock();
  EXPECT_EQ(testing::rows(guard.conn(),
                          "SELECT p.name, COUNT(*), MIN(m.timestamp_utc), MAX(m.timestamp_utc) "
                          "FROM measurements m JOIN logger_series s ON s.id = m.series_id "
                          "JOIN points p ON p.id = s.point_id GROUP BY p.name ORDER BY p.name"),
            (std::vector<std::string>{"Exemple — Crête|2016|1711706400|1715333400",
                                      "Exemple — Fond de combe|2016|1711706400|1715333400",
                                      "Exemple — Versant sud|2016|1711706400|1715333400"}));
  // 2024-03-29T10:00:00Z and 2024-05-10T09:30:00Z.
  EXPECT_EQ(format_utc_rfc3339(UtcInstant{1711706400, 0}), "2024-03-29T10:00:00Z");
  EXPECT_EQ(format_utc_rfc3339(UtcInstant{1715333400, 0}), "2024-05-10T09:30:00Z");

  // Apart from the slow terms and the noise, the warmest half-hour is 14:00 and the coldest 02:00.
  const auto rows = demo_measurements(0, 1711706400);
  std::vector<double> by_half_hour(48, 0.0);
  for (const auto& m : rows) by_half_hour[(m.timestamp_utc.seconds % 86400) / 1800] += m.temperature_celsius;
  EXPECT_EQ(std::max_element(by_half_hour.begin(), by_half_hour.end()) - by_half_hour.begin(), 28);
  EXPECT_EQ(std::min_element(by_half_hour.begin(), by_half_hour.end()) - by_half_hour.begin(), 4);
  const auto again = demo_measurements(0, 1711706400);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].temperature_celsius, again[i].temperature_celsius);
    ASSERT_EQ(rows[i].humidity_percent, again[i].humidity_percent);
  }
}

// Run only as the child of the test below: creates demonstration projects one after the other,
// writes the number made in the mark file after each, and ends only when killed.
TEST(KilledDemoProject, DISABLED_ChildCreatesUntilKilled) {
  const auto files = ::nvs::testing::killed_child_files();
  if (!files) GTEST_SKIP();
  auto conn = open_database_file(files->db);
  ASSERT_TRUE(conn.ok());
  Db db(std::move(*conn));
  const auto now = parse_utc_rfc3339("2024-05-10T10:17:42Z");
  for (int made = 1;; ++made) {
    ASSERT_TRUE(create_demo_project(db, *now).ok());
    ::nvs::testing::write_file(files->mark, std::to_string(made));
  }
}

TEST(KilledDemoProject, EveryDemonstrationProjectIsWholeOrAbsentAfterTheNextStart) {
  testing::TempDir dir;
  const auto file = dir.path() / "nivaloe.db";
  ASSERT_TRUE(open_store(dir.path(), "nivaloe.db").ok());
  ::nvs::testing::KillDelays delays(60);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(::nvs::testing::kill_child_after_mark("KilledDemoProject.DISABLED_ChildCreatesUntilKilled",
                                                      file, dir.path() / "mark", delays.next()));
    auto conn = open_store(dir.path(), "nivaloe.db");  // the next start
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(testing::scalar(*conn, "PRAGMA integrity_check"), "ok");
    // Each project with its flag, 3 points and 3 series of 2016 rows; no flag without its project.
    EXPECT_EQ(testing::rows(
                  *conn,
                  "SELECT p.id FROM projects p WHERE NOT EXISTS (SELECT 1 FROM app_settings WHERE key = "
                  "'demo_project:' || p.id) OR (SELECT COUNT(*) FROM points WHERE project_id = p.id) <> 3 "
                  "OR (SELECT COUNT(*) FROM logger_series s JOIN points pt ON pt.id = s.point_id WHERE "
                  "pt.project_id = p.id AND (SELECT COUNT(*) FROM measurements WHERE series_id = s.id) = "
                  "2016) <> 3 UNION ALL SELECT key FROM app_settings WHERE key LIKE 'demo_project:%' AND "
                  "substr(key, 14) NOT IN (SELECT id FROM projects)"),
              std::vector<std::string>{});
    EXPECT_NE(testing::scalar(*conn, "SELECT COUNT(*) FROM projects"), "0");
  }
}

}  // namespace
}  // namespace nvs::store
