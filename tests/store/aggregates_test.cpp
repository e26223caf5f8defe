/*
 * Checks that the day and month rows the store keeps for each series agree with the measurements
 * they sum up. Tests change measurements through plain SQL, which fires the row triggers, or
 * through the store's bulk edits, imports and undo, then compare. A change may leave a day row
 * marked stale instead of exact; reading the days through the store recomputes such rows. Hence
 * the order in expect_exact: rows not marked stale are checked first, then the days are read, then
 * no stale row may remain.
 */
#include "store/aggregates.h"

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "store/schema.h"
#include "store/series_repairs.h"
#include "store/series_writes.h"
#include "store/undo.h"
#include "store_test_util.h"

namespace nvs::store {
namespace {

using testing::exec_ok;
using testing::open_conn;
using testing::rows;
using testing::scalar;
using testing::TempDir;

// Each test gets a new database with three empty series: "a" and "b" on point "pt", "c" on "pt2".
class Aggregates : public ::testing::Test {
 protected:
  void SetUp() override {
    Conn conn = open_conn(dir_.path() / "db");
    ASSERT_TRUE(migrate_schema(conn).ok());
    exec_ok(conn, "INSERT INTO projects VALUES ('p', 'P', 0, 0)");
    exec_ok(conn,
            "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) "
            "VALUES ('pt', 'p', 'n', 0, 0, 'Cat1', 0), ('pt2', 'p', 'm', 0, 0, 'Cat1', 0)");
    for (const char* s : {"a", "b", "c"})
      exec_ok(
          conn,
          std::string("INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES ('") +
              s + "', '" + (s[0] == 'c' ? "pt2" : "pt") + "', 'Manual', 'Primary', 0)");
    // The connection moves into the Db, so from here on it is reached through lock().
    db_ = std::make_unique<Db>(std::move(conn));
  }

  // The lock lasts for this one call. Tests that hold a guard themselves run their SQL on its
  // connection instead.
  void exec(const std::string& sql) {
    auto g = db_->lock();
    exec_ok(g.conn(), sql);
  }
  std::vector<std::string> query(const std::string& sql) {
    auto g = db_->lock();
    return rows(g.conn(), sql);
  }
  // The temperature is written with six decimals, enough for the tenths the tests use to come back
  // as the same number.
  void insert(const std::string& series, std::int64_t ts, double t) {
    exec("INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES ('" +
         series + "', " + std::to_string(ts) + ", " + std::to_string(ts) + ", " + std::to_string(t) + ")");
  }
  // Reading has an effect: stale day rows of the series are recomputed. A failure is reported and
  // gives an empty list, so the caller's comparison still runs.
  std::vector<SeriesDay> days(const std::string& series) {
    auto r = refresh_and_read_series_days(*db_, kSeriesDaysQuery, series);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : std::vector<SeriesDay>{};
  }

  // Month counts and day rows must equal a recomputation from the measurements.
  void expect_exact(const std::string& context) {
    SCOPED_TRACE(context);
    // Non-stale day rows are exact even before the refresh.
    EXPECT_EQ(query("SELECT d.series_id, d.day FROM series_days d WHERE d.stale = 0 AND d.n <> "
                    "(SELECT COUNT(*) FROM measurements m WHERE m.series_id = d.series_id AND "
                    "m.timestamp_utc >= d.day * 86400 AND m.timestamp_utc < (d.day + 1) * 86400)"),
              std::vector<std::string>{});
    // Month rows stay behind with n = 0 once their last measurement is gone, while the
    // recomputation has no such group, hence n > 0. The key is the year times 100 plus the month,
    // as 197001.
    EXPECT_EQ(
        query("SELECT series_id, month, n FROM series_months WHERE n > 0 ORDER BY 1, 2"),
        query(
            "SELECT series_id, CAST(strftime('%Y%m', timestamp_utc, 'unixepoch') AS INTEGER) AS mk, COUNT(*) "
            "FROM measurements GROUP BY series_id, mk ORDER BY 1, 2"));
    // The comparison above would hide a negative count, so it is looked for separately.
    EXPECT_EQ(query("SELECT COUNT(*) FROM series_months WHERE n < 0"), std::vector<std::string>{"0"});
    for (const char* s : {"a", "b", "c"}) {
      auto got = days(s);
      // The tuple holds count, sum, minimum, maximum, first and last instant. The map sorts by
      // day, which gives the order in which the days read are compared.
      std::map<std::int64_t, std::tuple<std::int64_t, double, double, double, std::int64_t, std::int64_t>>
          want;
      for (auto& line :
           query(std::string(
                     "SELECT timestamp_utc, temperature_celsius FROM measurements WHERE series_id = '") +
                 s + "' ORDER BY timestamp_utc")) {
        // Query rows come as text with their columns joined by a bar.
        auto bar = line.find('|');
        std::int64_t ts = std::stoll(line.substr(0, bar));
        double t = std::stod(line.substr(bar + 1));
        auto& w = want[day_number(ts)];
        // A count of 0 means the entry was just created. It is seeded with the first values, since
        // a minimum starting at 0 would stay 0 for a day between 5 and 8 degrees.
        if (std::get<0>(w) == 0) w = {0, 0.0, t, t, ts, ts};
        std::get<0>(w) += 1;
        std::get<1>(w) += t;
        std::get<2>(w) = std::min(std::get<2>(w), t);
        std::get<3>(w) = std::max(std::get<3>(w), t);
        std::get<4>(w) = std::min(std::get<4>(w), ts);
        std::get<5>(w) = std::max(std::get<5>(w), ts);
      }
      // Stops here on a mismatch, because the loop below indexes the days read by position.
      ASSERT_EQ(got.size(), want.size()) << s;
      std::size_t i = 0;
      for (auto& [day, w] : want) {
        const auto& g = got[i++];
        EXPECT_EQ(g.day, day);
        EXPECT_EQ(g.n, std::get<0>(w));
        // The sum may have been added up in another order and gets a tolerance; the other values
        // are copies of stored ones and must match exactly.
        EXPECT_NEAR(g.t_sum, std::get<1>(w), 1e-6);
        EXPECT_EQ(g.t_min, std::get<2>(w));
        EXPECT_EQ(g.t_max, std::get<3>(w));
        EXPECT_EQ(g.first_ts.seconds, std::get<4>(w));
        EXPECT_EQ(g.last_ts.seconds, std::get<5>(w));
      }
    }
    EXPECT_EQ(query("SELECT COUNT(*) FROM series_days WHERE stale = 1"), std::vector<std::string>{"0"});
  }

  // Declared before the database, so that the database is closed before its folder is removed.
  TempDir dir_;
  std::unique_ptr<Db> db_;
};

TEST_F(Aggregates, RandomEditsKeepTheAggregatesExact) {
  // The fixed seed makes a failing round repeat itself on the next run.
  std::mt19937_64 rng(20240501);
  const char* series[] = {"a", "b", "c"};
  // Instants over about five days around the epoch and a month boundary, negatives included.
  std::uniform_int_distribution<std::int64_t> ts_dist(-3 * 86400, 2 * 86400);
  std::uniform_int_distribution<int> temp_dist(-200, 300);
  // Two draws in ten each insert, delete, move in time or change a temperature; one changes the
  // series and one touches the humidity only.
  std::uniform_int_distribution<int> op_dist(0, 9);
  std::uniform_int_distribution<int> series_dist(0, 2);
  for (int i = 0; i < 300; ++i) insert(series[series_dist(rng)], ts_dist(rng), temp_dist(rng) / 10.0);
  expect_exact("after inserts");
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 60; ++i) {
      // Picks a row by its rank among the ids. Past the end of the table the subquery gives NULL,
      // which equals no id, so the edit does nothing.
      auto pick =
          "(SELECT id FROM measurements ORDER BY id LIMIT 1 OFFSET " + std::to_string(rng() % 250) + ")";
      switch (op_dist(rng)) {
        case 0:
        case 1:
          insert(series[series_dist(rng)], ts_dist(rng), temp_dist(rng) / 10.0);
          break;
        case 2:
        case 3:
          exec("DELETE FROM measurements WHERE id = " + pick);
          break;
        case 4:
        case 5:
          // A move onto an instant the series already has is skipped instead of failing the
          // statement.
          exec("UPDATE OR IGNORE measurements SET timestamp_utc = " + std::to_string(ts_dist(rng)) +
               " WHERE id = " + pick);
          break;
        case 6:
        case 7:
          exec("UPDATE measurements SET temperature_celsius = " + std::to_string(temp_dist(rng) / 10.0) +
               " WHERE id = " + pick);
          break;
        case 8:
          // Changes the aggregates of two series at once, the one left and the one joined, unless
          // the draw names the same series.
          exec(std::string("UPDATE OR IGNORE measurements SET series_id = '") + series[series_dist(rng)] +
               "' WHERE id = " + pick);
          break;
        default:
          // Other columns only: the day rows stay as they are.
          exec("UPDATE measurements SET humidity_percent = 50 WHERE id = " + pick);
      }
    }
    expect_exact("round " + std::to_string(round));
  }
}

// The bulk edits switch the row triggers off and rebuild the series once: the end state must be
// the one the triggers give, and every touched month must change its version.
TEST_F(Aggregates, BulkEditsRebuildWhatTheTriggersWouldGive) {
  std::mt19937_64 rng(20240917);
  const char* series[] = {"a", "b", "c"};
  // Within the first twelve days of January, so that day and month can always be swapped.
  std::uniform_int_distribution<std::int64_t> ts_dist(0, 12 * 86400 - 1);
  std::uniform_int_distribution<int> temp_dist(-200, 300);
  // Enough rows for the range deletions to take the bulk path.
  for (const char* s : series) {
    // One statement for all 3000 rows. Random instants may repeat within a series, and such rows
    // are ignored.
    std::string sql = "INSERT OR IGNORE INTO measurements (series_id, timestamp_utc, raw_timestamp, "
                      "temperature_celsius) VALUES ";
    for (int i = 0; i < 3000; ++i) {
      const std::int64_t ts = ts_dist(rng);
      sql += std::string(i ? "," : "") + "('" + s + "', " + std::to_string(ts) + ", " + std::to_string(ts) +
             ", " + std::to_string(temp_dist(rng) / 10.0) + ")";
    }
    exec(sql);
  }
  expect_exact("after inserts");
  // The zero offset can be drawn as well; the version check at the end of the round then still
  // asks for a change.
  const std::int64_t offsets[] = {3600, -7200, 31 * 86400, 0, -86400 + 17};
  for (int round = 0; round < 10; ++round) {
    const std::string s = series[rng() % 3];
    // All versions joined into one text, so that a change in a single month is enough to make it
    // differ.
    const std::string versions_before = query("SELECT group_concat(version) FROM series_months")[0];
    // Over ten rounds this gives six recalibrations, two date swaps (rounds 2 and 6) and two range
    // deletions (rounds 3 and 7).
    switch (round % 4) {
      case 0:
      case 1: {
        auto r = recalibrate_series(*db_, s, offsets[rng() % 5]);
        ASSERT_TRUE(r.ok()) << testing::store_error_text(r.error());
        break;
      }
      case 2: {
        auto r = swap_series_date_order(*db_, s);
        ASSERT_TRUE(r.ok()) << testing::store_error_text(r.error());
        break;
      }
      default: {
        // Four fifths of the series' span.
        const auto span = query("SELECT MIN(timestamp_utc), MAX(timestamp_utc) FROM measurements "
                                "WHERE series_id = '" + s + "'")[0];
        const std::int64_t lo = std::stoll(span.substr(0, span.find('|')));
        const std::int64_t hi = std::stoll(span.substr(span.find('|') + 1));
        // For a span from 0 to 1000 the range is 0 to 800. The last row lies beyond it, so the
        // series is not emptied and later rounds find something to edit.
        auto r = delete_measurements_range_with_snapshot(*db_, s, lo, lo + (hi - lo) * 4 / 5);
        ASSERT_TRUE(r.ok()) << r.error().message;
      }
    }
    expect_exact("round " + std::to_string(round));
    EXPECT_NE(query("SELECT group_concat(version) FROM series_months")[0], versions_before);
    // No edit leaves the triggers off: a row added now must show in the next check.
    insert(series[rng() % 3], 500 * 86400 + round, 1);
  }
  // The row inserted at the end of the last round has not been checked yet.
  expect_exact("after the last edit");
  // Deleting a series and undoing it: its aggregates go with it and come back whole.
  UndoHistory history;
  auto snapshot = delete_series_with_snapshot(*db_, "b");
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(query("SELECT COUNT(*) FROM series_days WHERE series_id = 'b'"), std::vector<std::string>{"0"});
  // The snapshot is moved into the history, from which undo_last restores the series.
  push_undo_entry(history, SeriesDeleted{std::move(*snapshot)});
  auto undone = undo_last(history, *db_);
  ASSERT_TRUE(undone.ok());
  expect_exact("after undo");
}

// An import writes its aggregates in one pass with the row triggers off: they must be what the
// triggers give, month versions included, and stay so through the edits, deletions and undo that
// follow. Series "a" is imported in one pass, "b" row by row through the triggers; both then
// receive the same edits.
TEST_F(Aggregates, ImportedSeriesKeepsWhatTheTriggersGive) {
  // Both series are made again by the import, so that their month versions start from the same
  // point.
  exec("DELETE FROM logger_series WHERE id IN ('a', 'b')");
  std::mt19937_64 rng(20250112);
  // Around the epoch, over a month boundary; every 50th row repeats the instant before it.
  std::uniform_int_distribution<std::int64_t> ts_dist(-2 * 86400, 35 * 86400);
  std::uniform_int_distribution<int> temp_dist(-250, 350);
  std::vector<Measurement> batch;
  for (int i = 0; i < 2500; ++i) {
    Measurement m;
    // Row 49 takes the instant of row 48, row 99 that of row 98, and so on. At least 49 rows come
    // before the first repeat, so back() has one to give.
    m.timestamp_utc = UtcInstant{i % 50 == 49 ? batch.back().timestamp_utc.seconds : ts_dist(rng), 0};
    m.raw_timestamp = m.timestamp_utc;
    m.temperature_celsius = temp_dist(rng) / 10.0;
    batch.push_back(m);
  }
  const std::pair<const char*, AggregateUpkeep> imports[] = {{"a", AggregateUpkeep::Auto},
                                                             {"b", AggregateUpkeep::Triggers}};
  for (const auto& [id, upkeep] : imports) {
    LoggerSeries s;
    s.id = id;
    s.point_id = "pt";
    auto inserted = insert_series_with_measurements(*db_, s, batch, InsertOptions{upkeep, [](std::string_view) {}});
    ASSERT_TRUE(inserted.ok()) << inserted.error().message;
    // 2500 rows less the 50 repeats. Another seed could draw the same instant twice by chance and
    // change this count.
    EXPECT_EQ(*inserted, 2450u);
  }
  // Reads the days first, so that both series are compared after their refresh, then lists month
  // rows with their versions and day rows as text. Even the sums have to match to the last digit
  // shown.
  auto aggregates_of = [&](const std::string& s) {
    days(s);  // stale days recomputed
    auto out = query("SELECT month, n, version FROM series_months WHERE series_id = '" + s + "' ORDER BY month");
    for (auto& line : query("SELECT day, n, t_sum, t_min, t_max, first_ts, last_ts, stale FROM series_days "
                            "WHERE series_id = '" + s + "' ORDER BY day"))
      out.push_back(line);
    return out;
  };
  // The same measurement has a different id in each series, so edits are aimed by instant. Each
  // instant must exist, as the first result row is taken unchecked.
  auto ids_at = [&](const std::string& s, const std::vector<std::int64_t>& instants) {
    std::vector<std::int64_t> ids;
    for (auto ts : instants)
      ids.push_back(std::stoll(query("SELECT id FROM measurements WHERE series_id = '" + s +
                                     "' AND timestamp_utc = " + std::to_string(ts))[0]));
    return ids;
  };
  // Agreement between "a" and "b" alone could hide an error common to both, so the measurements
  // are checked too.
  auto expect_same = [&](const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(aggregates_of("a"), aggregates_of("b"));
    expect_exact(context);
  };
  expect_same("after the import");

  std::vector<std::int64_t> instants;
  // Takes rows 0, 97, 194 up to 2425, which makes 26 instants. No repeat and its original are both
  // taken, as they are neighbours.
  for (std::size_t i = 0; i < batch.size(); i += 97) instants.push_back(batch[i].timestamp_utc.seconds);
  for (const char* s : {"a", "b"}) {
    const auto ids = ids_at(s, instants);
    // The new values run from -30.5 to -26.5, below the imported minimum of -25, so the minimum of
    // each day touched has to change.
    for (std::size_t k = 0; k < 5; ++k)
      ASSERT_TRUE(update_measurement_temperature(*db_, s, ids[k], -30.5 + static_cast<double>(k), 1).ok());
  }
  expect_same("after corrections");

  UndoHistory history;
  for (const char* s : {"a", "b"}) {
    auto deleted = delete_measurements_with_snapshot(*db_, s, ids_at(s, instants));
    ASSERT_TRUE(deleted.ok()) << deleted.error().message;
    EXPECT_EQ(deleted->first, static_cast<std::int64_t>(instants.size()));
    push_undo_entry(history, std::move(deleted->second));
  }
  expect_same("after deletions");

  // Undo goes backwards: the rows of "b" return first, then those of "a".
  for (int k = 0; k < 2; ++k) ASSERT_TRUE(undo_last(history, *db_).ok());
  expect_same("after undo");
}

TEST_F(Aggregates, DayBoundariesAndStaleRows) {
  insert("a", 86399, 1);  // 23:59:59
  insert("a", 86400, 2);  // 00:00:00 next day
  insert("a", -1, 3);
  // One second before the epoch belongs to day -1; a division that rounds towards zero would put
  // it in day 0.
  EXPECT_EQ(query("SELECT day FROM series_days WHERE series_id = 'a' ORDER BY day"),
            (std::vector<std::string>{"-1", "0", "1"}));
  insert("b", 1000, 10);
  insert("b", 2000, 20);
  insert("b", 3000, 30);
  // The row removed held both the day's maximum and its last instant. What replaces them is known
  // only by reading the other rows, so the day is marked stale.
  exec("DELETE FROM measurements WHERE series_id = 'b' AND timestamp_utc = 3000");
  EXPECT_EQ(query("SELECT stale FROM series_days WHERE series_id = 'b'"), std::vector<std::string>{"1"});
  auto d = days("b");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].n, 2);
  EXPECT_EQ(d[0].t_sum, 30);
  EXPECT_EQ(d[0].t_min, 10);
  EXPECT_EQ(d[0].t_max, 20);
  EXPECT_EQ(d[0].first_ts.seconds, 1000);
  EXPECT_EQ(d[0].last_ts.seconds, 2000);
  EXPECT_EQ(query("SELECT stale FROM series_days WHERE series_id = 'b'"), std::vector<std::string>{"0"});

  // All measurements of a day gone: the day row goes, the month row stays at 0.
  exec("DELETE FROM measurements WHERE series_id = 'b'");
  EXPECT_TRUE(days("b").empty());
  EXPECT_EQ(query("SELECT month, n FROM series_months WHERE series_id = 'b'"),
            std::vector<std::string>{"197001|0"});
}

TEST_F(Aggregates, MonthVersionAndMovesBetweenDays) {
  insert("a", 1000, 5);
  insert("a", 2000, 6);
  // Each insert raises the version by one.
  EXPECT_EQ(query("SELECT n, version FROM series_months WHERE series_id = 'a'"),
            std::vector<std::string>{"2|2"});
  exec("UPDATE measurements SET temperature_celsius = 7 WHERE timestamp_utc = 1000");
  // A corrected temperature raises the version by two and leaves the count alone.
  EXPECT_EQ(query("SELECT n, version FROM series_months WHERE series_id = 'a'"),
            std::vector<std::string>{"2|4"});
  // Moving to a day that had no row leaves both stale, then exact.
  exec("UPDATE measurements SET timestamp_utc = 5 * 86400 WHERE timestamp_utc = 2000");
  EXPECT_EQ(query("SELECT day, n, stale FROM series_days WHERE series_id = 'a' ORDER BY day"),
            (std::vector<std::string>{"0|2|1", "5|0|1"}));
  // The read settles both rows: day 0 keeps the 7 degrees and day 5 receives the 6.
  auto d = days("a");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].n, 1);
  EXPECT_EQ(d[0].t_sum, 7);
  EXPECT_EQ(d[1].day, 5);
  EXPECT_EQ(d[1].n, 1);
  EXPECT_EQ(d[1].t_max, 6);
}

TEST_F(Aggregates, PointDaysAndQueryParameterCount) {
  // "a" and "b" share a point, so their day merges into one row with sum 1 + 3 = 4. The 100 from
  // "c" would show at once if the other point were counted.
  insert("a", 100, 1);
  insert("b", 200, 3);
  insert("c", 300, 100);  // another point
  auto r = refresh_and_read_series_days(*db_, kPointDaysQuery, "pt");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].n, 2);
  EXPECT_EQ((*r)[0].t_sum, 4);
  EXPECT_EQ((*r)[0].first_ts.seconds, 100);
  EXPECT_EQ((*r)[0].last_ts.seconds, 200);
  // The query expects two values but the call supplies one; this must come back as an error, not
  // as an empty list.
  auto two =
      refresh_and_read_series_days(*db_,
                                   "SELECT day, n, t_sum, t_min, t_max, first_ts, last_ts FROM series_days "
                                   "WHERE series_id = ?1 AND day > ?2",
                                   "a");
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().message.find("Wrong number of parameters"), std::string::npos);
}

TEST_F(Aggregates, FillsAtStartCoverSeriesWithoutAggregates) {
  insert("a", 100, 1);
  insert("a", 40 * 86400, 2);
  // Leaves the measurements without aggregates, which running the migration again has to fill in.
  exec("DELETE FROM series_months; DELETE FROM series_days;");
  {
    // The guard is held for the whole block, so the queries go through its connection.
    auto g = db_->lock();
    ASSERT_TRUE(migrate_schema(g.conn()).ok());
    // Day 40 is 10 February 1970, hence a row for each of the two months.
    EXPECT_EQ(rows(g.conn(), "SELECT month, n FROM series_months ORDER BY month"),
              (std::vector<std::string>{"197001|1", "197002|1"}));
    EXPECT_EQ(rows(g.conn(), "SELECT day, n, stale FROM series_days ORDER BY day"),
              (std::vector<std::string>{"0|1|0", "40|1|0"}));
    // A series without measurements gets no rows.
    EXPECT_EQ(scalar(g.conn(), "SELECT COUNT(*) FROM series_months WHERE series_id = 'b'"), "0");
  }
}

// A start with every series' aggregates in place reads no measurement: the fills walk the series
// table and probe the measurements by series only.
TEST_F(Aggregates, FillsAtStartNeverScanTheMeasurements) {
  insert("a", 100, 1);
  auto g = db_->lock();
  for (std::string_view fill : {month_fill_sql(), day_fill_sql()}) {
    std::string sql(fill);
    // Cuts the closing semicolon and line breaks, leaving a bare statement to put after EXPLAIN
    // QUERY PLAN.
    sql.resize(sql.find_last_not_of(";\n") + 1);
    const auto plan = rows(g.conn(), "EXPLAIN QUERY PLAN " + sql);
    ASSERT_FALSE(plan.empty());
    for (const auto& line : plan) {
      // The plan's description is its last column, after the last bar.
      const std::string detail = line.substr(line.rfind('|') + 1);
      // SQLite writes SCAN for a walk through a whole table and SEARCH for a lookup by key. The
      // table may be named in full or by the alias m.
      const bool scans_measurements =
          detail.rfind("SCAN", 0) == 0 && (detail.find(" m") != std::string::npos ||
                                           detail.find("measurements") != std::string::npos);
      EXPECT_FALSE(scans_measurements) << fill << "\n" << detail;
    }
  }
}

}  // namespace
}  // namespace nvs::store
