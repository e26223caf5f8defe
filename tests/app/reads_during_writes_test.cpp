// Read commands while a long write holds the store: answered at once with the state before it,
// then with the new state once it is committed.
#include "dispatcher_fixture.h"
#include "held_writer.h"
#include "store/series_writes.h"

namespace nvs::testing {
namespace {

class ReadsDuringWrites : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    std::tie(project, point) = vercors_and_combe();
  }

  std::size_t total_in_cross_analysis() {
    const Json answer =
        ok("cross_analysis", R"({"point_ids":[)" + q(point) + R"(],"window":{"kind":"all"}})");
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
  HeldWriter writer(state->db, "second", point);
  // Had any of these waited for the writer's lock, the test would never end.
  EXPECT_EQ(ok("list_projects").size(), 1u);
  EXPECT_EQ(ok("list_points", R"({"project_id":)" + q(project) + "}")[0]["series_count"], 1);
  const Json series = ok("list_series", R"({"point_id":)" + q(point) + "}");
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0]["measurement_count"], 1440);
  EXPECT_EQ(ok("series_stats", R"({"series_id":"first"})")["measurement_count"], 1440);
  EXPECT_EQ(ok("series_measurements_page", R"({"series_id":"second","offset":0,"limit":10})").size(), 0u);
  EXPECT_EQ(total_in_cross_analysis(), 1440u);
  writer.release();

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
