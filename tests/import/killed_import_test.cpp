// A process killed in the middle of a large import leaves neither the series nor any of its rows.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "import/persist.h"
#include "import_fixture.h"

namespace nvs::import {
namespace {

// Run only as the child of the test below: imports into the prepared file and stops for good
// inside the transaction, after the first progress line.
TEST(KilledImport, DISABLED_ChildImportsUntilKilled) {
  const char* db_path = std::getenv("NVS_KILL_DB");
  const char* mark = std::getenv("NVS_KILL_MARK");
  if (!db_path || !mark) GTEST_SKIP();
  auto conn = store::open_database_file(db_path);
  ASSERT_TRUE(conn.ok());
  store::Db db(std::move(*conn));
  store::InsertOptions options;
  options.progress = [&](std::string_view) {
    ::nvs::testing::write_file(mark, "mid-transaction");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  auto r = persist_import(db, testing::common_for("pt"), store::SourceType::ElitechImport,
                          testing::minute_rows(60000), std::nullopt, std::nullopt, std::nullopt, options);
  FAIL() << "the import was expected to be killed, it ended " << (r.ok() ? "well" : "in error");
}

class KilledImportParent : public testing::ImportDb {};

TEST_F(KilledImportParent, LeavesNoSeriesAndNoMeasurement) {
  const auto db_file = dir_.path() / "nvs.db";
  const auto mark = dir_.path() / "mark";
  db_.reset();
  ::setenv("NVS_KILL_DB", db_file.c_str(), 1);
  ::setenv("NVS_KILL_MARK", mark.c_str(), 1);
  const pid_t pid = ::nvs::testing::start_program(
      "/proc/self/exe",
      {"--gtest_filter=KilledImport.DISABLED_ChildImportsUntilKilled", "--gtest_also_run_disabled_tests"});
  ::unsetenv("NVS_KILL_DB");
  ::unsetenv("NVS_KILL_MARK");
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 6000 && !std::filesystem::exists(mark); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool reached = std::filesystem::exists(mark);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(::nvs::testing::wait_program(pid), 128 + SIGKILL);
  ASSERT_TRUE(reached) << "the child never reached the middle of its transaction";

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
