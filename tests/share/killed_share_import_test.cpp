// A share import killed at any moment leaves, after the next start, every project whole or absent.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "share/receive.h"
#include "store/queries.h"
#include "store/schema.h"
#include "store/series_writes.h"
#include "store/store_test_util.h"
#include "support/killed_child.h"

namespace nvs::share {
namespace {

constexpr int kPoints = 4;
constexpr int kRows = 10'000;  // per series, one series per point

ShareDocument large_document() {
  ShareDocument d;
  d.mode = ShareMode::PointsSeries;
  d.source_project = "Combe";
  for (int i = 0; i < kPoints; ++i) {
    SharedPoint p;
    p.name = "Reçu " + std::to_string(i);
    p.latitude = 45;
    p.longitude = 6;
    p.category = "Cat1";
    d.points.push_back(p);
    SharedSeries s;
    s.point_index = static_cast<std::size_t>(i);
    s.role = "Primary";
    s.source_type = "ElitechImport";
    for (int r = 0; r < kRows; ++r) s.measurements.emplace_back(1'700'000'000 + 60 * r, 0.5 * (r % 40));
    d.series.push_back(std::move(s));
  }
  return d;
}

// Run only as the child of the test below: imports the same share again and again, by turns into a
// new project and into the project "cible", writes the number of imports done in the mark file after
// each, and ends only when killed.
TEST(KilledShareImport, DISABLED_ChildImportsUntilKilled) {
  const auto files = ::nvs::testing::killed_child_files();
  if (!files) GTEST_SKIP();
  auto conn = store::open_database_file(files->db);
  ASSERT_TRUE(conn.ok());
  store::Db db(std::move(*conn));
  const ShareDocument document = large_document();
  for (int done = 0;; ++done) {
    const ImportTarget target = done % 2 == 0 ? ImportTarget{} : ImportTarget{false, "cible"};
    auto imported = import_share_document(db, "M7Q2WD", document, target);
    ASSERT_TRUE(imported.ok()) << imported.error().display();
    ::nvs::testing::write_file(files->mark, std::to_string(done + 1));
  }
}

class KilledShareImportParent : public ::testing::Test {
 protected:
  // The start of the application on the file: open it and bring its schema up to date.
  std::unique_ptr<store::Db> start() {
    auto conn = store::open_database_file(file_);
    EXPECT_TRUE(conn.ok());
    if (!conn) return nullptr;
    EXPECT_TRUE(store::migrate_schema(*conn).ok());
    return std::make_unique<store::Db>(std::move(*conn));
  }

  ::nvs::testing::ScratchDir dir_{"nvs-killed-share"};
  std::filesystem::path file_ = dir_.path() / "nivaloe.db";
};

TEST_F(KilledShareImportParent, EveryProjectIsWholeOrAbsentAfterTheNextStart) {
  {
    auto db = start();
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::upsert_project(*db, "cible", "Cible", 1'700'000'000, 1'700'000'000).ok());
  }
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 250);
  for (int round = 0; round < 6; ++round) {
    const int delay = delay_ms(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delay) + " ms after an import");
    ASSERT_TRUE(::nvs::testing::kill_child_after_mark("KilledShareImport.DISABLED_ChildImportsUntilKilled", file_,
                                                      dir_.path() / "mark", std::chrono::milliseconds(delay)))
        << "the child never finished an import";
    auto db = start();
    ASSERT_TRUE(db);
    auto g = db->lock();
    EXPECT_EQ(store::testing::scalar(g.conn(), "PRAGMA integrity_check"), "ok");
    // Per project: points, series, and series holding other than all their rows (by row and by month count).
    const auto projects = store::testing::rows(
        g.conn(),
        "SELECT p.id, (SELECT COUNT(*) FROM points WHERE project_id = p.id), "
        "(SELECT COUNT(*) FROM logger_series s JOIN points pt ON pt.id = s.point_id WHERE pt.project_id = p.id), "
        "(SELECT COUNT(*) FROM logger_series s JOIN points pt ON pt.id = s.point_id WHERE pt.project_id = p.id "
        " AND ((SELECT COUNT(*) FROM measurements WHERE series_id = s.id) <> " + std::to_string(kRows) +
        "  OR (SELECT SUM(n) FROM series_months WHERE series_id = s.id) <> " + std::to_string(kRows) + ")) "
        "FROM projects p ORDER BY p.id");
    ASSERT_FALSE(projects.empty());
    for (const auto& line : projects) {
      const auto bar = line.find('|');
      const std::string id = line.substr(0, bar);
      int points = 0, series = 0, partial = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + bar + 1, "%d|%d|%d", &points, &series, &partial), 3) << line;
      EXPECT_EQ(partial, 0) << line;
      EXPECT_EQ(series, points) << line;
      if (id == "cible") {
        EXPECT_EQ(points % kPoints, 0) << line;
      } else {
        EXPECT_EQ(points, kPoints) << line;
      }
    }
  }
}

}  // namespace
}  // namespace nvs::share
