/*
 * Keeps per-series day and month summaries of the measurements in step with the rows through two
 * write paths. Ordinary edits go through SQL triggers, which count months exactly but may only
 * mark a day stale. Bulk edits can turn the triggers off and have the series rebuilt in memory,
 * and both paths must end with equivalent rows. Day rows are read through one gate that first
 * clears the stale marks or, when the writer is busy, substitutes a temporary exact table. Months
 * need no such gate, since their counts can be both raised and lowered in place.
 */
#include "store/aggregates.h"

#include <sqlite3.h>

#include "store/internal.h"
#include "store/records.h"

namespace nvs::store {
namespace {

// Binds the id as ?1 and steps the statement to its end, so it suits statements with that single
// parameter whose rows, if any, don't matter.
Result<void, DbError> exec_with_id(Conn& conn, std::string_view sql, std::string_view id) {
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare(sql));
  NVS_TRY(stmt.bind(1, id));
  return stmt.run();
}

// Floor division by 86400, because SQL's / and % round toward zero. For ts = -1 the inner
// remainder is 86399, so the result is (-1 - 86399) / 86400 = -1, the day before the epoch; a
// plain division would give 0 and merge two days. It must agree with day_number(), which the
// in-memory builder uses for the same column.
#define NVS_DAY(ts) "((" ts ") - (((" ts ") % 86400) + 86400) % 86400) / 86400"
// Year and month in UTC as one integer, so 15 March 2024 gives 202403. It must agree with
// month_key() in the builder.
#define NVS_MONTH(ts) "CAST(strftime('%Y%m', " ts ", 'unixepoch') AS INTEGER)"

// A month row is never deleted here: when its last measurement goes it stays with n = 0, so its
// version keeps rising when rows come back. An update counts as a removal followed by an addition,
// which also covers a move to another month or series. Within one month n ends unchanged and
// version rises by 2, so a changed temperature is noticed too.
constexpr std::string_view kMonthTriggers =
    "CREATE TRIGGER IF NOT EXISTS trg_mesures_ajout AFTER INSERT ON measurements BEGIN "
    "INSERT INTO series_months (series_id, month, n, version) "
    "VALUES (NEW.series_id, " NVS_MONTH("NEW.timestamp_utc") ", 1, 1) "
    "ON CONFLICT (series_id, month) DO UPDATE SET n = n + 1, version = version + 1; "
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS trg_mesures_retrait AFTER DELETE ON measurements BEGIN "
    "UPDATE series_months SET n = n - 1, version = version + 1 "
    "WHERE series_id = OLD.series_id AND month = " NVS_MONTH("OLD.timestamp_utc") "; "
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS trg_mesures_modif AFTER UPDATE ON measurements BEGIN "
    "UPDATE series_months SET n = n - 1, version = version + 1 "
    "WHERE series_id = OLD.series_id AND month = " NVS_MONTH("OLD.timestamp_utc") "; "
    "INSERT INTO series_months (series_id, month, n, version) "
    "VALUES (NEW.series_id, " NVS_MONTH("NEW.timestamp_utc") ", 1, 1) "
    "ON CONFLICT (series_id, month) DO UPDATE SET n = n + 1, version = version + 1; "
    "END;\n";

// An insert can be folded into the sum, bounds and count, but a removal can't be undone in a
// minimum or maximum, so deletes and updates only set stale. An insert into a stale day leaves the
// mark in place. An update also creates the target day as a stale row of zeros if it is missing,
// because the recompute starts from existing day rows and would otherwise never visit that day.
constexpr std::string_view kDayTriggers =
    "CREATE TRIGGER IF NOT EXISTS trg_jours_ajout AFTER INSERT ON measurements BEGIN "
    "INSERT INTO series_days (series_id, day, n, t_sum, t_min, t_max, first_ts, last_ts, stale) "
    "VALUES (NEW.series_id, " NVS_DAY("NEW.timestamp_utc") ", 1, NEW.temperature_celsius, "
    "NEW.temperature_celsius, NEW.temperature_celsius, NEW.timestamp_utc, NEW.timestamp_utc, 0) "
    "ON CONFLICT (series_id, day) DO UPDATE SET n = n + 1, t_sum = t_sum + excluded.t_sum, "
    "t_min = min(t_min, excluded.t_min), t_max = max(t_max, excluded.t_max), "
    "first_ts = min(first_ts, excluded.first_ts), last_ts = max(last_ts, excluded.last_ts); "
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS trg_jours_retrait AFTER DELETE ON measurements BEGIN "
    "UPDATE series_days SET stale = 1 WHERE series_id = OLD.series_id AND day = " NVS_DAY("OLD.timestamp_utc") "; "
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS trg_jours_modif "
    "AFTER UPDATE OF timestamp_utc, temperature_celsius, series_id ON measurements BEGIN "
    "UPDATE series_days SET stale = 1 WHERE series_id = OLD.series_id AND day = " NVS_DAY("OLD.timestamp_utc") "; "
    "INSERT INTO series_days (series_id, day, n, t_sum, t_min, t_max, first_ts, last_ts, stale) "
    "VALUES (NEW.series_id, " NVS_DAY("NEW.timestamp_utc") ", 0, 0, 0, 0, 0, 0, 1) "
    "ON CONFLICT (series_id, day) DO UPDATE SET stale = 1; "
    "END;\n";

// Driven from the series table: a series that has its months costs one index probe, so a start
// reads no measurement unless some series lacks its aggregates.
constexpr std::string_view kMonthFill =
    "INSERT OR REPLACE INTO series_months (series_id, month, n, version) "
    "SELECT m.series_id, " NVS_MONTH("m.timestamp_utc") " AS month_key, COUNT(*), "
    "CAST(strftime('%s', 'now') AS INTEGER) "
    "FROM logger_series s CROSS JOIN measurements m ON m.series_id = s.id "
    "WHERE NOT EXISTS (SELECT 1 FROM series_months sm WHERE sm.series_id = s.id) "
    "GROUP BY m.series_id, month_key;\n";

// The columns follow the order of the series_days insert list, the final 0 being stale. There is
// no GROUP BY here, so the user of the macro must append one on m.series_id and day_number.
#define NVS_DAY_ROWS_SELECT \
  "SELECT m.series_id, " NVS_DAY("m.timestamp_utc") " AS day_number, COUNT(*), "                 \
  "SUM(m.temperature_celsius), MIN(m.temperature_celsius), MAX(m.temperature_celsius), "         \
  "MIN(m.timestamp_utc), MAX(m.timestamp_utc), 0 FROM measurements m "

// Clears the whole table first, so days whose measurements are gone disappear as well and the
// plain INSERT meets no existing key.
constexpr std::string_view kDayRebuild =
    "DELETE FROM series_days;\n"
    "INSERT INTO series_days (series_id, day, n, t_sum, t_min, t_max, first_ts, last_ts, "
    "stale) " NVS_DAY_ROWS_SELECT "GROUP BY m.series_id, day_number;\n";

// One existing day row is enough for a series to be skipped, so this fills series that have none
// and does not complete a partial set. CROSS JOIN makes SQLite keep the series table as the outer
// loop, which lets the NOT EXISTS probe run before that series' measurements are read.
constexpr std::string_view kDayFill =
    "INSERT OR REPLACE INTO series_days (series_id, day, n, t_sum, t_min, t_max, first_ts, last_ts, "
    "stale) SELECT m.series_id, " NVS_DAY("m.timestamp_utc") " AS day_number, COUNT(*), "
    "SUM(m.temperature_celsius), MIN(m.temperature_celsius), MAX(m.temperature_celsius), "
    "MIN(m.timestamp_utc), MAX(m.timestamp_utc), 0 "
    "FROM logger_series s CROSS JOIN measurements m ON m.series_id = s.id "
    "WHERE NOT EXISTS (SELECT 1 FROM series_days d WHERE d.series_id = s.id) "
    "GROUP BY m.series_id, day_number;\n";

// Shared by the stored and the temporary table; the order must match the values of the select
// below.
#define NVS_DAY_COLUMNS "(series_id, day, n, t_sum, t_min, t_max, first_ts, last_ts, stale)"

// The exact values of every stale day that still has measurements. The tables are named in `main`
// so that the same select also fills a temporary table standing in for `series_days`.
#define NVS_STALE_DAYS_SELECT                                                                          \
  "SELECT d.series_id, d.day, count(*), sum(m.temperature_celsius), min(m.temperature_celsius), "       \
  "max(m.temperature_celsius), min(m.timestamp_utc), max(m.timestamp_utc), 0 "                          \
  "FROM main.series_days d JOIN main.measurements m ON m.series_id = d.series_id "                      \
  "AND m.timestamp_utc >= d.day * 86400 AND m.timestamp_utc < (d.day + 1) * 86400 "                     \
  "WHERE d.stale = 1 GROUP BY d.series_id, d.day"

// The order matters. The select finds its work through the stale marks and replaces each such day
// that has measurements with a row whose stale is 0. Days emptied by deletes yield nothing from
// the join, so they are still marked and the second statement removes them; run first, it would
// erase the list of days to recompute.
constexpr std::string_view kStaleRecompute =
    "INSERT OR REPLACE INTO series_days " NVS_DAY_COLUMNS " " NVS_STALE_DAYS_SELECT ";\n"
    "DELETE FROM series_days WHERE stale = 1;\n";

// On a read-only connection, inside a read transaction: a temporary `series_days` that hides the
// stored one from this connection's statements, holding every exact day and no stale one.
constexpr std::string_view kExactDaysCopy =
    "CREATE TEMP TABLE series_days (series_id TEXT NOT NULL, day INTEGER NOT NULL, n INTEGER NOT NULL, "
    "t_sum REAL NOT NULL, t_min REAL NOT NULL, t_max REAL NOT NULL, first_ts INTEGER NOT NULL, "
    "last_ts INTEGER NOT NULL, stale INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (series_id, day)) WITHOUT ROWID;\n"
    "INSERT INTO temp.series_days " NVS_DAY_COLUMNS " SELECT series_id, day, n, t_sum, t_min, t_max, first_ts, "
    "last_ts, 0 FROM main.series_days WHERE stale = 0;\n"
    "INSERT INTO temp.series_days " NVS_DAY_COLUMNS " " NVS_STALE_DAYS_SELECT ";\n";

// Compared as one string with the names found in the database, so it must stay sorted by name,
// with commas and no spaces. A trigger added to or renamed in the SQL above must be changed here
// too, or the triggers can no longer be switched off.
constexpr std::string_view kKnownTriggers =
    "trg_jours_ajout,trg_jours_modif,trg_jours_retrait,trg_mesures_ajout,trg_mesures_modif,"
    "trg_mesures_retrait";

}  // namespace

// Keeps iterators to the last day and its month, so a run of rows from the same day costs no map
// lookup; std::map iterators stay valid while other keys are inserted. Rows may come in any time
// order, only with more lookups.
void AggregateBuilder::add(std::int64_t ts, double t) {
  const std::int64_t day = day_number(ts);
  if (day != last_day_) {
    last_day_ = day;
    day_it_ = days_.find(day);
    // Looking the month up only when the day changes is enough, since a UTC day lies within one
    // month. An existing count is kept, as try_emplace does not overwrite.
    month_it_ = months_.try_emplace(month_key(ts), 0).first;
  }
  ++month_it_->second;
  if (day_it_ == days_.end()) {
    day_it_ = days_.emplace(day, Day{1, t, t, t, ts, ts}).first;
    return;
  }
  Day& d = day_it_->second;
  ++d.n;
  // Added in arrival order, as the insert trigger does, because floating-point sums depend on the
  // order.
  d.sum = d.sum + t;
  if (!(d.min < t)) d.min = t;  // as SQL min(): on a tie the newer value
  if (!(d.max > t)) d.max = t;
  if (ts < d.first) d.first = ts;
  if (ts > d.last) d.last = ts;
}

// Plain INSERTs, so a row already present for the series makes this fail on its key. It opens no
// transaction: a failure midway leaves the earlier rows for the caller to roll back.
Result<void, DbError> AggregateBuilder::write(Conn& conn, std::string_view series_id) const {
  Stmt months;
  // ?3 serves as both count and version, because the insert trigger starts a month at version 1
  // and adds 1 per row: three inserts give n = 3 and version = 3.
  NVS_TRY_ASSIGN(months, conn.prepare("INSERT INTO series_months (series_id, month, n, version) "
                                      "VALUES (?1, ?2, ?3, ?3)"));
  for (const auto& [month, n] : months_) {
    NVS_TRY(months.bind(1, series_id));
    NVS_TRY(months.bind(2, month));
    NVS_TRY(months.bind(3, n));
    NVS_TRY(months.run());
    // reset() also clears the bindings, which is why the series id is bound again on each turn.
    NVS_TRY(months.reset());
  }
  Stmt days;
  NVS_TRY_ASSIGN(days, conn.prepare("INSERT INTO series_days (series_id, day, n, t_sum, t_min, t_max, "
                                    "first_ts, last_ts, stale) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0)"));
  for (const auto& [day, d] : days_) {
    NVS_TRY(days.bind(1, series_id));
    NVS_TRY(days.bind(2, day));
    NVS_TRY(days.bind(3, d.n));
    NVS_TRY(days.bind(4, d.sum));
    NVS_TRY(days.bind(5, d.min));
    NVS_TRY(days.bind(6, d.max));
    NVS_TRY(days.bind(7, d.first));
    NVS_TRY(days.bind(8, d.last));
    NVS_TRY(days.run());
    NVS_TRY(days.reset());
  }
  return {};
}

Result<bool, DbError> only_known_row_triggers(Conn& conn) {
  Stmt stmt;
  // Every trigger of the database counts: while they are off, none of them fires.
  NVS_TRY_ASSIGN(stmt, conn.prepare("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                                    "WHERE type = 'trigger' UNION ALL SELECT name FROM sqlite_temp_master "
                                    "WHERE type = 'trigger' ORDER BY name)"));
  bool row = false;
  NVS_TRY_ASSIGN(row, stmt.step());
  // With no trigger at all group_concat gives NULL, which counts as false.
  return row && !stmt.is_null(0) && stmt.text_view(0) == kKnownTriggers;
}

// A failed check is treated like an unknown trigger: the triggers stay on and ok() is false.
// Callers must test ok() before they skip the triggers' work and rebuild instead.
RowTriggersOff::RowTriggersOff(Conn& conn) : conn_(&conn) {
  auto known = only_known_row_triggers(conn);
  if (!known || !*known) return;
  // Starts as 1 so that only a 0 written back by SQLite counts as switched off.
  int state = 1;
  ok_ = sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &state) == SQLITE_OK && state == 0;
}

// Turns the triggers on without regard to their earlier state, so two of these must not overlap on
// one connection.
RowTriggersOff::~RowTriggersOff() {
  int state = 0;
  if (ok_) sqlite3_db_config(conn_->raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, &state);
}

// Everything needed is read before the deletes, then the rows are written and the old versions
// added back. A month at version 7 that now holds 5 rows is written with version 5 and ends at 12;
// one left with no rows returns with n = 0 and version 8. Either way the version is higher than
// before, so no cached month passes for current.
Result<void, DbError> rebuild_series_aggregates(Conn& conn, std::string_view series_id) {
  AggregateBuilder built;
  {
    Stmt rows;
    // Time order keeps the rows of a day together, which suits the builder's cached iterators.
    NVS_TRY_ASSIGN(rows, conn.prepare("SELECT timestamp_utc, temperature_celsius FROM measurements "
                                      "WHERE series_id = ?1 ORDER BY timestamp_utc"));
    NVS_TRY(rows.bind(1, series_id));
    for (;;) {
      bool row = false;
      NVS_TRY_ASSIGN(row, rows.step());
      if (!row) break;
      built.add(sqlite3_column_int64(rows.raw(), 0), sqlite3_column_double(rows.raw(), 1));
    }
  }
  // Month rows keep their place with a bumped version (readers key caches on it); day rows are
  // written afresh. The builder inserts versions equal to the counts: the old versions are added.
  Stmt old_months;
  NVS_TRY_ASSIGN(old_months, conn.prepare("SELECT month, version FROM series_months WHERE series_id = ?1"));
  NVS_TRY(old_months.bind(1, series_id));
  std::map<std::int64_t, std::int64_t> versions;
  for (;;) {
    bool row = false;
    NVS_TRY_ASSIGN(row, old_months.step());
    if (!row) break;
    versions[sqlite3_column_int64(old_months.raw(), 0)] = sqlite3_column_int64(old_months.raw(), 1);
  }
  // Both deletes must precede write(), whose inserts accept no existing row.
  NVS_TRY(exec_with_id(conn, "DELETE FROM series_months WHERE series_id = ?1", series_id));
  NVS_TRY(exec_with_id(conn, "DELETE FROM series_days WHERE series_id = ?1", series_id));
  NVS_TRY(built.write(conn, series_id));
  Stmt keep;
  // The insert branch handles months that lost all their measurements, the conflict branch those
  // just written.
  NVS_TRY_ASSIGN(keep, conn.prepare("INSERT INTO series_months (series_id, month, n, version) "
                                    "VALUES (?1, ?2, 0, ?3 + 1) ON CONFLICT (series_id, month) "
                                    "DO UPDATE SET version = version + ?3"));
  for (const auto& [month, version] : versions) {
    NVS_TRY(keep.bind(1, series_id));
    NVS_TRY(keep.bind(2, month));
    NVS_TRY(keep.bind(3, version));
    NVS_TRY(keep.run());
    NVS_TRY(keep.reset());
  }
  return {};
}

std::string_view month_triggers_sql() { return kMonthTriggers; }
std::string_view day_triggers_sql() { return kDayTriggers; }
std::string_view month_fill_sql() { return kMonthFill; }
std::string_view day_rebuild_sql() { return kDayRebuild; }
std::string_view day_fill_sql() { return kDayFill; }
std::string_view stale_recompute_sql() { return kStaleRecompute; }

// Uses exec because the text holds two statements, and prepare() would compile only the first.
Result<void, DbError> recompute_stale_days(Conn& conn) { return conn.exec(kStaleRecompute); }

namespace {

// Reads columns 0 to 6 by position, so a query must select them in the order of SeriesDay's
// fields. A NULL or wrongly typed number ends the read with an error instead of becoming 0.
Result<std::vector<SeriesDay>, DbError> read_days(Conn& conn, std::string_view query, std::string_view key) {
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare(query));
  // SQLite treats an unbound parameter as NULL, so a query with a second one would quietly match
  // the wrong rows without this check.
  if (stmt.parameter_count() != 1)
    return err(DbError{SQLITE_RANGE, "Wrong number of parameters passed to query. Got 1, needed " +
                                         std::to_string(stmt.parameter_count())});
  NVS_TRY(stmt.bind(1, key));
  std::vector<SeriesDay> days;
  for (;;) {
    bool row = false;
    NVS_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    SeriesDay d;
    NVS_TRY_ASSIGN(d.day, stmt.get_int(0));
    NVS_TRY_ASSIGN(d.n, stmt.get_int(1));
    NVS_TRY_ASSIGN(d.t_sum, stmt.get_real(2));
    NVS_TRY_ASSIGN(d.t_min, stmt.get_real(3));
    NVS_TRY_ASSIGN(d.t_max, stmt.get_real(4));
    NVS_TRY_ASSIGN(d.first_ts, read_instant(stmt, 5));
    NVS_TRY_ASSIGN(d.last_ts, read_instant(stmt, 6));
    days.push_back(d);
  }
  return days;
}

Result<bool, DbError> any_stale_day(Conn& conn) {
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare("SELECT EXISTS(SELECT 1 FROM series_days WHERE stale = 1)"));
  bool row = false;
  NVS_TRY_ASSIGN(row, stmt.step());
  std::int64_t found = 0;
  if (row) NVS_TRY_ASSIGN(found, stmt.get_int(0));
  return found != 0;
}

// On a reader beside `writer`, which can write no day row: when stale days remain, the writer
// recomputes them if it is free; if it is busy (a long import), the reader works on an exact copy.
Result<void, DbError> read_exact_days_beside(Db& reader, Db& writer, const ExactDaysRead& read) {
  // The reader stays locked through both turns, so no other thread can use its connection while
  // the temporary table hides the stored one.
  auto guard = reader.lock();
  Conn& conn = guard.conn();
  // At most two turns: the first may ask the writer to recompute, and the second reads either the
  // cleaned table or the copy.
  for (bool writer_tried = false;; writer_tried = true) {
    // One read transaction: the stale check and the reading see the same committed state.
    auto tx = Transaction::begin(conn);
    if (!tx) return err(std::move(tx.error()));
    bool stale = false;
    NVS_TRY_ASSIGN(stale, any_stale_day(conn));
    if (!stale) {
      NVS_TRY(read(conn));
      return tx->commit();
    }
    if (writer_tried) {
      // SQLite resolves an unqualified table name in temp before main, so the queries in `read`
      // need no change. If `read` fails, the transaction's destructor rolls back and the temporary
      // table goes with it.
      NVS_TRY(conn.exec(kExactDaysCopy));
      NVS_TRY(read(conn));
      // Dropped before the reader is used again, or later queries would keep seeing this copy.
      // `read` must have finished its statements on the table, since SQLite refuses to drop one in
      // use.
      NVS_TRY(conn.exec("DROP TABLE temp.series_days"));
      return tx->commit();
    }
    // Ends the snapshot first: a transaction kept open would still show the stale rows after the
    // writer has committed its recompute.
    NVS_TRY(tx->rollback());
    // A failure here leaves the days stale: the copy above still reads them exactly.
    if (auto w = writer.try_lock()) (void)recompute_stale_days(w->conn());
  }
}

}  // namespace

// A connection without a writer can update its own day rows, so it recomputes and reads under one
// lock, and no other user of this Db can mark a day stale in between.
Result<void, DbError> read_exact_days(Db& db, const ExactDaysRead& read) {
  if (Db* writer = db.writer()) return read_exact_days_beside(db, *writer, read);
  auto guard = db.lock();
  NVS_TRY(recompute_stale_days(guard.conn()));
  return read(guard.conn());
}

Result<std::vector<SeriesDay>, DbError> refresh_and_read_series_days(Db& db, std::string_view query,
                                                                     std::string_view key) {
  std::vector<SeriesDay> days;
  // The callback returns only success or failure, so the rows leave through the captured `days`,
  // which is returned only if the whole read succeeded.
  const ExactDaysRead read = [&](Conn& conn) -> Result<void, DbError> {
    NVS_TRY_ASSIGN(days, read_days(conn, query, key));
    return {};
  };
  NVS_TRY(read_exact_days(db, read));
  return days;
}

}  // namespace nvs::store
