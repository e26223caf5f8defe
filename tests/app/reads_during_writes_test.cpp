// Read commands while a long write holds the store: answered at once with the state before it,
// then with the new state once it is committed.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "dispatcher_fixture.h"
#include "store/series_writes.h"

namespace nvs::testing {
namespace {

std::string q(const std::string& s) { return "\"" + s + "\""; }

class ReadsDuringWrites : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    project = ok("create_project", R"({"name":"Vercors"})")["id"];
    point = ok("create_point", R"({"payload":{"project_id":)" + q(project) +
                                   R"(,"name":"Combe","latitude":44.9,"longitude":5.4,"category":"Cat1"}})")["id"];
  }

  // A day of one-minute rows, temperature = minute / 100, on the connection given.
  static void add_series(store::Conn& conn, const std::string& id, const std::string& on_point) {
    ASSERT_TRUE(conn.exec("INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES ('" + id +
                          "', '" + on_point + "', 'ElitechImport', 'Primary', 1704067200)")
                    .ok());
    ASSERT_TRUE(conn.exec("WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM m WHERE i < 1439) "
                          "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) "
                          "SELECT '" + id + "', 1704067200 + i * 60, 1704067200 + i * 60, i / 100.0 FROM m")
                    .ok());
  }

  std::size_t total_in_cross_analysis() {
    const Json answer = ok("cross_analysis", R"({"point_ids":[)" + q(point) + R"(],"window":{"kind":"all"}})");
    return answer["points"][0]["total_measurement_count"].get<std::size_t>();
  }

  std::string project, point;
};

TEST_F(ReadsDuringWrites, ReadsAnswerTheCommittedStateWhileAWriteIsOpen) {
  {
    auto guard = state->db.lock();
    add_series(guard.conn(), "first", point);
  }
  EXPECT_EQ(total_in_cross_analysis(), 1440u);

  // The write: a second series, inside a transaction left open until the reads are done.
  std::mutex mutex;
  std::condition_variable changed;
  bool written = false, commit = false;
  std::thread writer([&] {
    auto guard = state->db.lock();
    auto tx = store::Transaction::begin(guard.conn(), store::Transaction::Mode::Immediate);
    ASSERT_TRUE(tx.ok());
    add_series(guard.conn(), "second", point);
    std::unique_lock lock(mutex);
    written = true;
    changed.notify_all();
    changed.wait(lock, [&] { return commit; });
    EXPECT_TRUE(tx->commit().ok());
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return written; });
  }
  // Had any of these waited for the writer's lock, the test would never end.
  EXPECT_EQ(ok("list_projects").size(), 1u);
  EXPECT_EQ(ok("list_points", R"({"project_id":)" + q(project) + "}")[0]["series_count"], 1);
  const Json series = ok("list_series", R"({"point_id":)" + q(point) + "}");
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0]["measurement_count"], 1440);
  EXPECT_EQ(ok("series_stats", R"({"series_id":"first"})")["measurement_count"], 1440);
  EXPECT_EQ(ok("series_measurements_page", R"({"series_id":"second","offset":0,"limit":10})").size(), 0u);
  EXPECT_EQ(total_in_cross_analysis(), 1440u);
  {
    std::lock_guard lock(mutex);
    commit = true;
  }
  changed.notify_all();
  writer.join();

  // A read after the write sees it, the analysis kept from before included.
  EXPECT_EQ(ok("list_series", R"({"point_id":)" + q(point) + "}").size(), 2u);
  EXPECT_EQ(ok("series_measurements_page", R"({"series_id":"second","offset":0,"limit":10})").size(), 10u);
  EXPECT_EQ(total_in_cross_analysis(), 2880u);
}

// The reply of the analysis is kept per connection's view of the data: a reply made on one reader
// is never served by another one that was opened later, after a change.
TEST_F(ReadsDuringWrites, AnalysisKeptOnOneReaderIsNotServedByAnother) {
  {
    auto guard = state->db.lock();
    add_series(guard.conn(), "first", point);
  }
  EXPECT_EQ(total_in_cross_analysis(), 1440u);
  {
    auto guard = state->db.lock();
    add_series(guard.conn(), "second", point);
  }
  // The reader that made the first reply is kept busy: the next analysis runs on a new one.
  auto busy = state->db.read();
  EXPECT_EQ(total_in_cross_analysis(), 2880u);
}

}  // namespace
}  // namespace nvs::testing
