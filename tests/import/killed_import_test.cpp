// A process killed in the middle of a large import leaves neither the series nor any of its rows.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "import/persist.h"
#include "import_fixture.h"
#include "support/killed_child.h"

namespace nvs::import {
namespace {

// Run only as the child of the test below: imports into the prepared file and stops for good
// inside the transaction, after the first progress line.
TEST(KilledImport, DISABLED_ChildImportsUntilKilled) {
  const auto files = ::nvs::testing::killed_child_files();
  if (!files) GTEST_SKIP();
  auto conn = store::open_database_file(files->db);
  ASSERT_TRUE(conn.ok());
  store::Db db(std::move(*conn));
  store::InsertOptions options;
  options.progress = [&](std::string_view) {
    ::nvs::testing::write_file(files->mark, "mid-transaction");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  auto r = persist_import(db, testing::common_for("pt"), store::SourceType::ElitechImport,
                          testing::minute_rows(60000), std::nullopt, std::nullopt, std::nullopt, options);
  FAIL() << "the import was expected to be killed, it ended " << (r.ok() ? "well" : "in error");
}

class KilledImportParent : public testing::ImportDb {};

TEST_F(KilledImportParent, LeavesNoSeriesAndNoMeasurement) {
  const auto db_file = dir_.path() / "nvs.db";
  db_.reset();
  ASSERT_TRUE(::nvs::testing::kill_child_after_mark("KilledImport.DISABLED_ChildImportsUntilKilled", db_file,
                                                    dir_.path() / "mark", std::chrono::milliseconds(0)))
      << "the child never reached the middle of its transaction";

  auto conn = store::open_database_file(db_file);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(store::migrate_schema(*conn).ok());
  db_ = std::make_unique<store::Db>(std::move(*conn));
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(
      scalar(
          "SELECT (SELECT count(*) FROM logger_series) || '|' || (SELECT count(*) FROM measurements) || '|' "
          "|| (SELECT count(*) FROM series_days) || '|' || (SELECT count(*) FROM series_months)"),
      "0|0|0|0");
  EXPECT_EQ(scalar("SELECT count(*) FROM points"), "1");
}

}  // namespace
}  // namespace nvs::import
