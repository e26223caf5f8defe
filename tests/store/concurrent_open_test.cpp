// Several processes opening and importing into one data folder at once.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/schema.h"
#include "store/series_writes.h"
#include "store_test_util.h"

namespace nvs::store {
namespace {

using testing::open_conn;
using testing::scalar;
using testing::TempDir;

constexpr int kProcesses = 24;
constexpr std::size_t kRows = 2000;

// In a child: open the store, add a project, a point and a series of `kRows` rows.
// Exit code 0 on success, otherwise the step that failed.
int import_child(const std::filesystem::path& dir, int k) {
  auto conn = open_store(dir, "mesures.sqlite3");
  if (!conn) {
    std::fprintf(stderr, "process %d: %s\n", k, testing::store_error_text(conn.error()).c_str());
    return 10;
  }
  Db db(std::move(*conn));
  const std::string tag = std::to_string(k);
  if (!upsert_project(db, "p" + tag, "P" + tag, 0, 0)) return 11;
  Point point;
  point.id = "pt" + tag;
  point.project_id = "p" + tag;
  point.name = "n" + tag;
  if (!upsert_point(db, point)) return 12;
  LoggerSeries series;
  series.id = "s" + tag;
  series.point_id = point.id;
  InsertOptions quiet;
  quiet.progress = [](std::string_view) {};
  auto inserted = insert_series_streamed(
      db, series, kRows,
      [](std::size_t i, Measurement& m) {
        m.timestamp_utc = UtcInstant{1'704'067'200 + static_cast<std::int64_t>(i) * 60, 0};
        m.raw_timestamp = m.timestamp_utc;
        m.temperature_celsius = static_cast<double>(i % 300) / 10.0;
      },
      quiet);
  if (!inserted || *inserted != kRows) return 13;
  return 0;
}

TEST(ConcurrentOpen, ManyProcessesImportIntoOneFolderAtOnce) {
  TempDir dir;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int k = 0; k < kProcesses; ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      // Every child waits here until the parent closes the gate, then all start together.
      while (::read(gate[0], &c, 1) > 0) {
      }
      ::_exit(import_child(dir.path(), k));
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (std::size_t k = 0; k < children.size(); ++k) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[k], &status, 0), children[k]);
    EXPECT_TRUE(WIFEXITED(status)) << "process " << k;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "process " << k;
  }
  Conn conn = open_conn(dir.path() / "mesures.sqlite3");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM measurements"), std::to_string(kProcesses * kRows));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM logger_series"), std::to_string(kProcesses));
  EXPECT_EQ(scalar(conn, "SELECT SUM(n) FROM series_days"), std::to_string(kProcesses * kRows));
}

}  // namespace
}  // namespace nvs::store
