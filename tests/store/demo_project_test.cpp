// The demonstration project's period and values for a fixed creation instant.

#include "store/demo_project.h"

#include <gtest/gtest.h>

#include "store/schema.h"
#include "store_test_util.h"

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

}  // namespace
}  // namespace nvs::store
