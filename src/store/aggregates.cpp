#include "store/aggregates.h"

#include <sqlite3.h>

#include "store/internal.h"
#include "store/records.h"

namespace nvs::store {
namespace {

#define NVS_DAY(ts) "((" ts ") - (((" ts ") % 86400) + 86400) % 86400) / 86400"
#define NVS_MONTH(ts) "CAST(strftime('%Y%m', " ts ", 'unixepoch') AS INTEGER)"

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

constexpr std::string_view kMonthFill =
    "INSERT OR REPLACE INTO series_months (series_id, month, n, version) "
    "SELECT m.series_id, " NVS_MONTH("m.timestamp_utc") " AS month_key, COUNT(*), "
    "CAST(strftime('%s', 'now') AS INTEGER) "
    "FROM measurements m "
    "WHERE NOT EXISTS (SELECT 1 FROM series_months sm WHERE sm.series_id = m.series_id) "
    "GROUP BY m.series_id, month_key;\n";

#define NVS_DAY_ROWS_SELECT \
  "SELECT m.series_id, " NVS_DAY("m.timestamp_utc") " AS day_number, COUNT(*), "                 \
  "SUM(m.temperature_celsius), MIN(m.temperature_celsius), MAX(m.temperature_celsius), "         \
  "MIN(m.timestamp_utc), MAX(m.timestamp_utc), 0 FROM measurements m "

constexpr std::string_view kDayRebuild =
    "DELETE FROM series_days;\n"
    "INSERT INTO series_days (series_id, day, n, t_sum, t_min, t_max, first_ts, last_ts, "
    "stale) " NVS_DAY_ROWS_SELECT "GROUP BY m.series_id, day_number;\n";

constexpr std::string_view kDayFill =
    "INSERT OR REPLACE INTO series_days (series_id, day, n, t_sum, t_min, t_max, first_ts, last_ts, "
    "stale) " NVS_DAY_ROWS_SELECT
    "WHERE NOT EXISTS (SELECT 1 FROM series_days d WHERE d.series_id = m.series_id) "
    "GROUP BY m.series_id, day_number;\n";

constexpr std::string_view kStaleRecompute =
    "INSERT OR REPLACE INTO series_days (series_id, day, n, t_sum, t_min, t_max, first_ts, last_ts, stale) "
    "SELECT d.series_id, d.day, count(*), sum(m.temperature_celsius), min(m.temperature_celsius), "
    "max(m.temperature_celsius), min(m.timestamp_utc), max(m.timestamp_utc), 0 "
    "FROM series_days d JOIN measurements m ON m.series_id = d.series_id "
    "AND m.timestamp_utc >= d.day * 86400 AND m.timestamp_utc < (d.day + 1) * 86400 "
    "WHERE d.stale = 1 GROUP BY d.series_id, d.day;\n"
    "DELETE FROM series_days WHERE stale = 1;\n";

}  // namespace

std::string_view month_triggers_sql() { return kMonthTriggers; }
std::string_view day_triggers_sql() { return kDayTriggers; }
std::string_view month_fill_sql() { return kMonthFill; }
std::string_view day_rebuild_sql() { return kDayRebuild; }
std::string_view day_fill_sql() { return kDayFill; }
std::string_view stale_recompute_sql() { return kStaleRecompute; }

Result<void, DbError> recompute_stale_days(Conn& conn) { return conn.exec(kStaleRecompute); }

Result<std::vector<SeriesDay>, DbError> refresh_and_read_series_days(Db& db, std::string_view query,
                                                                     std::string_view key) {
  auto guard = db.lock();
  Conn& conn = guard.conn();
  NVS_TRY(recompute_stale_days(conn));
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare(query));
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

}  // namespace nvs::store
