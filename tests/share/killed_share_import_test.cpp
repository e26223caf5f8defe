// A share import killed at any moment leaves, after the next start, every project whole or absent.

#include <gtest/gtest.h>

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

TEST(KilledShareImport, EveryProjectIsWholeOrAbsentAfterTheNextStart) {
  ::nvs::testing::ScratchDir dir("nvs-killed-share");
  const auto file = dir.path() / "nivaloe.db";
  {
    auto conn = store::open_store(dir.path(), "nivaloe.db");
    ASSERT_TRUE(conn.ok());
    store::Db db(std::move(*conn));
    ASSERT_TRUE(store::upsert_project(db, "cible", "Cible", 1'700'000'000, 1'700'000'000).ok());
  }
  ::nvs::testing::KillDelays delays(250);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(::nvs::testing::kill_child_after_mark("KilledShareImport.DISABLED_ChildImportsUntilKilled",
                                                      file, dir.path() / "mark", delays.next()))
        << "the child never finished an import";
    auto conn = store::open_store(dir.path(), "nivaloe.db");  // the next start
    ASSERT_TRUE(conn.ok());
    store::Db db(std::move(*conn));
    auto g = db.lock();
    EXPECT_EQ(store::testing::scalar(g.conn(), "PRAGMA integrity_check"), "ok");
    // Projects that are not whole: a new one without its 4 points, "cible" without whole sets of 4, a
    // point without its series, or a series without all its rows (counted, and in its months).
    const std::string rows = std::to_string(kRows);
    EXPECT_EQ(store::testing::rows(
                  g.conn(),
                  "SELECT * FROM (SELECT p.id, "
                  "(SELECT COUNT(*) FROM points WHERE project_id = p.id) AS points, "
                  "(SELECT COUNT(*) FROM logger_series s JOIN points pt ON pt.id = s.point_id "
                  " WHERE pt.project_id = p.id) AS series, "
                  "(SELECT COUNT(*) FROM logger_series s JOIN points pt ON pt.id = s.point_id "
                  " WHERE pt.project_id = p.id AND ((SELECT COUNT(*) FROM measurements WHERE series_id = "
                  "s.id) <> " +
                      rows + " OR (SELECT SUM(n) FROM series_months WHERE series_id = s.id) <> " + rows +
                      ")) AS partial FROM projects p) "
                      "WHERE partial > 0 OR series <> points OR points % " +
                      std::to_string(kPoints) + " <> 0 OR (id <> 'cible' AND points <> " +
                      std::to_string(kPoints) + ")"),
              std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace nvs::share
