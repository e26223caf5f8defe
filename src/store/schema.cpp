/*
 * Opens the SQLite store and brings its tables up to the current version from SQL constants picked
 * by a numbered switch. migrate_schema reads `user_version` once, then alternates runs of pending
 * steps with two upkeep blocks, because the triggers of a block need the table that step 10 or
 * step 11 creates. Control passes from run_schema_steps to run_step, which holds the transaction
 * and records the number, then to step_body and run_batch, which executes the SQL one statement at
 * a time. An error returns early through all of these, before the commit of the step that failed,
 * so the steps already committed stay and the next start resumes after them.
 */
#include "store/schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "store/aggregates.h"
#include "store/internal.h"

namespace nvs::store {
namespace {

// IF NOT EXISTS lets this step pass over tables that are already there while `user_version` is
// still 0. The last CHECK of `points` ties size to category: Cat1 takes none, Cat2 takes none or
// 'Gr', Cat3 and Cat4 need 'Gr' or 'Pt'. The explicit `size IS NOT NULL` matters because SQLite
// accepts a CHECK that evaluates to NULL, which `size IN (...)` alone does for a missing size.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_opened_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS points (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  altitude_m REAL,
  category TEXT NOT NULL CHECK (category IN ('Cat1','Cat2','Cat3','Cat4')),
  size TEXT CHECK (size IS NULL OR size IN ('Gr','Pt')),
  factor_sky TEXT,
  factor_wind TEXT,
  factor_slope TEXT,
  factor_snow_cover TEXT,
  factor_forest_cover TEXT,
  is_open_terrain INTEGER,
  notes TEXT,
  created_at INTEGER NOT NULL,
  CHECK (
    (category = 'Cat1' AND size IS NULL)
    OR (category = 'Cat2' AND (size IS NULL OR size = 'Gr'))
    OR (category IN ('Cat3','Cat4') AND size IS NOT NULL AND size IN ('Gr','Pt'))
  )
);
CREATE INDEX IF NOT EXISTS idx_points_project ON points(project_id);
CREATE TABLE IF NOT EXISTS logger_series (
  id TEXT PRIMARY KEY,
  point_id TEXT NOT NULL REFERENCES points(id) ON DELETE CASCADE,
  source_type TEXT NOT NULL CHECK (source_type IN ('ElitechImport','ElitechDirect','InfoclimatApi','DraginoApi','Manual')),
  role TEXT NOT NULL CHECK (role IN ('Primary','Backup')),
  logger_serial TEXT,
  imported_at INTEGER NOT NULL,
  raw_file_reference TEXT,
  clock_offset_seconds INTEGER NOT NULL DEFAULT 0,
  raw_timestamp_was_utc INTEGER NOT NULL DEFAULT 0,
  label TEXT,
  sample_interval_seconds INTEGER
);
CREATE INDEX IF NOT EXISTS idx_series_point ON logger_series(point_id);
CREATE TABLE IF NOT EXISTS measurements (
  id INTEGER PRIMARY KEY,
  series_id TEXT NOT NULL REFERENCES logger_series(id) ON DELETE CASCADE,
  timestamp_utc INTEGER NOT NULL,
  raw_timestamp INTEGER NOT NULL,
  temperature_celsius REAL NOT NULL,
  humidity_percent REAL
);
CREATE INDEX IF NOT EXISTS idx_measurements_series_ts ON measurements(series_id, timestamp_utc);
)sql";

// SQLite adds a NOT NULL column to an existing table only with a non-null default, and the rows
// already there take it: old series become 'DayFirst' and not uncertain. ADD COLUMN has no IF NOT
// EXISTS form, so running this twice fails; the version check in run_step prevents that.
constexpr std::string_view kStep2 = R"sql(
ALTER TABLE logger_series ADD COLUMN date_order TEXT NOT NULL DEFAULT 'DayFirst';
ALTER TABLE logger_series ADD COLUMN date_format_uncertain INTEGER NOT NULL DEFAULT 0;
)sql";

// The added columns are nullable, so rows from before this step read NULL in them.
constexpr std::string_view kStep3Columns = R"sql(
ALTER TABLE measurements ADD COLUMN rssi_dbm REAL;
ALTER TABLE measurements ADD COLUMN battery REAL;
ALTER TABLE logger_series ADD COLUMN data_license TEXT;
ALTER TABLE logger_series ADD COLUMN station_id TEXT;
ALTER TABLE logger_series ADD COLUMN last_api_fetch_at INTEGER;
ALTER TABLE points ADD COLUMN infoclimat_station_id TEXT;
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Gives the number of rows the DELETE of kStep3Unique will remove. With four rows, three of them
// sharing one series and instant, it is 4 - 2 = 2. The ':' keeps the pairs apart: without it,
// series 'a1' at 2 and series 'a' at 12 would both read 'a12'.
constexpr std::string_view kStep3DuplicateCount =
    "SELECT COUNT(*) - COUNT(DISTINCT series_id || ':' || timestamp_utc) FROM measurements";

// The order counts: the unique index cannot be created while duplicates remain, so they go first,
// and the row with the lowest id of each pair is kept. The old index covers the same two columns
// and is dropped once the unique one can serve the same lookups.
constexpr std::string_view kStep3Unique = R"sql(
DELETE FROM measurements WHERE id NOT IN (
  SELECT MIN(id) FROM measurements GROUP BY series_id, timestamp_utc
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_measurements_series_ts_unique ON measurements(series_id, timestamp_utc);
DROP INDEX IF EXISTS idx_measurements_series_ts;
)sql";

// The index is partial, so series without a fingerprint take no room in it. It is not unique: two
// series of one point may carry the same fingerprint.
constexpr std::string_view kStep4 = R"sql(
ALTER TABLE logger_series ADD COLUMN content_fingerprint TEXT;
CREATE INDEX IF NOT EXISTS idx_series_point_fingerprint ON logger_series(point_id, content_fingerprint)
  WHERE content_fingerprint IS NOT NULL;
)sql";

// One list serves both the INSERT and the SELECT of the rebuild, so values are paired by name
// whatever the column order of the old table. A column left out here would lose its data when the
// old table is dropped. The list describes the table as steps 5 and 6 find it; a column added by a
// later step, such as `dates_unambiguous`, must stay out, since it does not exist yet at that
// point.
#define NVS_SERIES_COLUMNS                                                                    \
  "id, point_id, source_type, role, logger_serial, imported_at, raw_file_reference, "         \
  "clock_offset_seconds, raw_timestamp_was_utc, label, sample_interval_seconds, date_order, " \
  "date_format_uncertain, data_license, station_id, last_api_fetch_at, content_fingerprint"

// SQLite cannot alter a CHECK in place, so a new list of sources needs a new table: create, copy,
// drop, rename. `measurements` refers to `logger_series` by name and so finds the renamed table
// again. Dropping the old table also drops its indexes, which is why both are created anew at the
// end. This is a macro because the pieces are string literals joined at compile time, so `name`
// and `sources` must be literals too.
#define NVS_SERIES_TABLE(name, sources)                                                                      \
  "CREATE TABLE " name                                                                                       \
  " (\n"                                                                                                     \
  "  id TEXT PRIMARY KEY,\n"                                                                                 \
  "  point_id TEXT NOT NULL REFERENCES points(id) ON DELETE CASCADE,\n"                                      \
  "  source_type TEXT NOT NULL CHECK (source_type IN (" sources                                              \
  ")),\n"                                                                                                    \
  "  role TEXT NOT NULL CHECK (role IN ('Primary','Backup')),\n"                                             \
  "  logger_serial TEXT,\n"                                                                                  \
  "  imported_at INTEGER NOT NULL,\n"                                                                        \
  "  raw_file_reference TEXT,\n"                                                                             \
  "  clock_offset_seconds INTEGER NOT NULL DEFAULT 0,\n"                                                     \
  "  raw_timestamp_was_utc INTEGER NOT NULL DEFAULT 0,\n"                                                    \
  "  label TEXT,\n"                                                                                          \
  "  sample_interval_seconds INTEGER,\n"                                                                     \
  "  date_order TEXT NOT NULL DEFAULT 'DayFirst',\n"                                                         \
  "  date_format_uncertain INTEGER NOT NULL DEFAULT 0,\n"                                                    \
  "  data_license TEXT,\n"                                                                                   \
  "  station_id TEXT,\n"                                                                                     \
  "  last_api_fetch_at INTEGER,\n"                                                                           \
  "  content_fingerprint TEXT\n"                                                                             \
  ");\n"                                                                                                     \
  "INSERT INTO " name " (" NVS_SERIES_COLUMNS ") SELECT " NVS_SERIES_COLUMNS                                 \
  " FROM logger_series;\n"                                                                                   \
  "DROP TABLE logger_series;\n"                                                                              \
  "ALTER TABLE " name                                                                                        \
  " RENAME TO logger_series;\n"                                                                              \
  "CREATE INDEX IF NOT EXISTS idx_series_point ON logger_series(point_id);\n"                                \
  "CREATE INDEX IF NOT EXISTS idx_series_point_fingerprint ON logger_series(point_id, content_fingerprint) " \
  "WHERE content_fingerprint IS NOT NULL;\n"

// The plain column additions come first, then the rebuild of `logger_series` that admits
// 'RommaImport'.
constexpr std::string_view kStep5 =
    "ALTER TABLE measurements ADD COLUMN pressure_hpa REAL;\n"
    "ALTER TABLE measurements ADD COLUMN wind_avg_kmh REAL;\n"
    "ALTER TABLE measurements ADD COLUMN wind_gust_kmh REAL;\n"
    "ALTER TABLE measurements ADD COLUMN wind_direction_degrees REAL;\n"
    "ALTER TABLE measurements ADD COLUMN rain_mm REAL;\n"
    "ALTER TABLE measurements ADD COLUMN solar_radiation REAL;\n"
    "ALTER TABLE points ADD COLUMN romma_station_id TEXT;\n" NVS_SERIES_TABLE(
        "logger_series_v5",
        "'ElitechImport','ElitechDirect','InfoclimatApi','DraginoApi','Manual','RommaImport'");

// A second rebuild, from the table left by step 5, that admits 'ManualEntry' besides the earlier
// sources.
constexpr std::string_view kStep6 = NVS_SERIES_TABLE(
    "logger_series_v6",
    "'ElitechImport','ElitechDirect','InfoclimatApi','DraginoApi','RommaImport','Manual','ManualEntry'");

// Has the same role as the series list: it must name each column `points` has after step 6,
// including the two station ids added by steps 3 and 5, or the copy would lose them.
#define NVS_POINT_COLUMNS                                                                       \
  "id, project_id, name, latitude, longitude, altitude_m, category, size, factor_sky, "         \
  "factor_wind, factor_slope, factor_snow_cover, factor_forest_cover, is_open_terrain, notes, " \
  "created_at, infoclimat_station_id, romma_station_id"

// Rebuilds `points` to admit the categories 'Col' and 'Versants', which like Cat1 take no size.
// The rules for the older categories are unchanged, so rows accepted before pass the new CHECK
// during the copy. `logger_series` points at this table by name, and step_body checks afterwards
// that no series lost its point.
constexpr std::string_view kStep7 =
    "CREATE TABLE points_v7 (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,\n"
    "  name TEXT NOT NULL,\n"
    "  latitude REAL NOT NULL,\n"
    "  longitude REAL NOT NULL,\n"
    "  altitude_m REAL,\n"
    "  category TEXT NOT NULL CHECK (category IN ('Cat1','Cat2','Cat3','Cat4','Col','Versants')),\n"
    "  size TEXT CHECK (size IS NULL OR size IN ('Gr','Pt')),\n"
    "  factor_sky TEXT,\n"
    "  factor_wind TEXT,\n"
    "  factor_slope TEXT,\n"
    "  factor_snow_cover TEXT,\n"
    "  factor_forest_cover TEXT,\n"
    "  is_open_terrain INTEGER,\n"
    "  notes TEXT,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  infoclimat_station_id TEXT,\n"
    "  romma_station_id TEXT,\n"
    "  CHECK (\n"
    "    (category IN ('Cat1','Col','Versants') AND size IS NULL)\n"
    "    OR (category = 'Cat2' AND (size IS NULL OR size = 'Gr'))\n"
    "    OR (category IN ('Cat3','Cat4') AND size IS NOT NULL AND size IN ('Gr','Pt'))\n"
    "  )\n"
    ");\n"
    "INSERT INTO points_v7 (" NVS_POINT_COLUMNS ") SELECT " NVS_POINT_COLUMNS
    " FROM points;\n"
    "DROP TABLE points;\n"
    "ALTER TABLE points_v7 RENAME TO points;\n"
    "CREATE INDEX IF NOT EXISTS idx_points_project ON points(project_id);\n";

// `project_id` is nullable and set to NULL when the project goes, whereas points are deleted with
// their project. The share's row, with its revoke_token, therefore outlives the project.
constexpr std::string_view kStep8 = R"sql(
CREATE TABLE IF NOT EXISTS issued_shares (
  code TEXT PRIMARY KEY,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  mode TEXT NOT NULL CHECK (mode IN ('points','points_series')),
  point_count INTEGER NOT NULL,
  series_count INTEGER NOT NULL,
  measurement_count INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  revoke_token TEXT NOT NULL,
  revoked_at INTEGER
);
)sql";

constexpr std::string_view kStep9 = R"sql(
CREATE TABLE IF NOT EXISTS cloud_synced_hashes (
  key TEXT PRIMARY KEY,
  hash TEXT NOT NULL
);
)sql";

// The digest of the month packet last exchanged, beside its month sync text.
constexpr std::string_view kStep12 = R"sql(
ALTER TABLE cloud_synced_hashes ADD COLUMN packet_hash TEXT;
)sql";

// One row per series and month. WITHOUT ROWID stores the rows in primary key order, so the months
// of a series lie together, and the cascade removes them with the series.
constexpr std::string_view kStep10Table = R"sql(
CREATE TABLE IF NOT EXISTS series_months (
  series_id TEXT NOT NULL REFERENCES logger_series(id) ON DELETE CASCADE,
  month INTEGER NOT NULL,
  n INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (series_id, month)
) WITHOUT ROWID;
)sql";

// The instant of the user's hand correction of a value: a later network merge leaves it alone.
constexpr std::string_view kStep13 = R"sql(
ALTER TABLE measurements ADD COLUMN corrected_at INTEGER;
CREATE INDEX IF NOT EXISTS idx_measurements_corrected ON measurements(series_id) WHERE corrected_at IS NOT NULL;
)sql";

// Series whose dates left no day/month question (written year first, or instants of a logger). Older
// RC-5 series are known by their source; older text imports cannot be told and stay as they were.
constexpr std::string_view kStep14 = R"sql(
ALTER TABLE logger_series ADD COLUMN dates_unambiguous INTEGER NOT NULL DEFAULT 0;
UPDATE logger_series SET dates_unambiguous = 1 WHERE source_type = 'ElitechDirect';
)sql";

// The hand corrections of the month packet last exchanged, beside its month sync text.
constexpr std::string_view kStep15 = R"sql(
ALTER TABLE cloud_synced_hashes ADD COLUMN corrections TEXT;
)sql";

constexpr std::string_view kStep11Table = R"sql(
CREATE TABLE IF NOT EXISTS series_days (
  series_id TEXT NOT NULL REFERENCES logger_series(id) ON DELETE CASCADE,
  day INTEGER NOT NULL,
  n INTEGER NOT NULL,
  t_sum REAL NOT NULL,
  t_min REAL NOT NULL,
  t_max REAL NOT NULL,
  first_ts INTEGER NOT NULL,
  last_ts INTEGER NOT NULL,
  stale INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (series_id, day)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_series_days_stale ON series_days(stale) WHERE stale = 1;
)sql";

// Runs the statements of `sql` one after the other, numbering them on from `counter`.
Result<void, DbError> run_batch(Conn& conn, std::string_view sql, int step, int& counter,
                                const MigrationOptions& options) {
  // The view need not end in a null character, so the remaining length is passed to SQLite each
  // time. An empty view gives tail == end and succeeds without running anything, which run_block
  // relies on for an unused third text.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    // Compiles just the first statement and sets `next` behind it. Each statement is compiled
    // after the previous one has run, because it may name a table or column that one has just
    // created. On failure SQLite leaves `raw` null, so there is nothing to finalize.
    int rc = sqlite3_prepare_v2(conn.raw(), tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) return err(conn.last_error());
    tail = next;
    // The newline after the last semicolon ends up here; skipping it before the hook and the
    // increment keeps it from taking a statement number.
    if (!raw) continue;  // white space only
    // The hook sees the number before it is incremented, so the first statement is 0. It comes
    // after compilation, so the statement has to be finalized by hand before leaving.
    if (options.before_statement) {
      if (auto injected = options.before_statement(step, counter)) {
        sqlite3_finalize(raw);
        return err(std::move(*injected));
      }
    }
    ++counter;
    // Rows are stepped over and dropped, so a statement that returns some still runs to its end.
    do {
      rc = sqlite3_step(raw);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      // The error is copied before the finalize, since a later SQLite call on the connection may
      // replace its error state.
      DbError e = conn.last_error();
      sqlite3_finalize(raw);
      return err(std::move(e));
    }
    sqlite3_finalize(raw);
  }
  return {};
}

Result<std::int64_t, DbError> query_count(Conn& conn, std::string_view sql) {
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare(sql));
  bool row = false;
  NVS_TRY_ASSIGN(row, stmt.step());
  if (!row) return std::int64_t{0};
  if (stmt.is_null(0)) return std::int64_t{0};
  return stmt.get_int(0);
}

// An empty `info` function falls back to the default printer; calling it would throw.
void emit(const MigrationOptions& options, std::string_view line) {
  if (options.info)
    options.info(line);
  else
    detail::print_info_line(line);
}

std::string count_text(std::int64_t n) { return std::to_string(n); }

// The statements of one step, inside the step's transaction (foreign keys already switched as needed).
Result<void, StoreError> step_body(Conn& conn, int step, const MigrationOptions& options) {
  // Shared by all batches of the step, so statement numbers run on from one batch to the next
  // instead of starting again at 0.
  int counter = 0;
  auto batch = [&](std::string_view sql) { return run_batch(conn, sql, step, counter, options); };
  switch (step) {
    case 1:
      NVS_TRY(batch(kStep1));
      break;
    case 2:
      NVS_TRY(batch(kStep2));
      break;
    case 3: {
      NVS_TRY(batch(kStep3Columns));
      // The duplicate count does not go through run_batch, so the hook call and the increment are
      // done by hand. kStep3Columns uses numbers 0 to 6, this count is 7, and the three statements
      // of kStep3Unique are 8 to 10.
      if (options.before_statement) {
        if (auto injected = options.before_statement(step, counter)) return err(std::move(*injected));
      }
      ++counter;
      std::int64_t duplicates = 0;
      // Must precede the cleanup batch, after which the count would be 0.
      NVS_TRY_ASSIGN(duplicates, query_count(conn, kStep3DuplicateCount));
      if (duplicates > 0)
        emit(options, "[nvs] migration v3 : " + count_text(duplicates) +
                          " mesure(s) en double supprimée(s) (même série, même instant) avant la pose de la "
                          "contrainte d'unicité.");
      NVS_TRY(batch(kStep3Unique));
      break;
    }
    case 4:
      NVS_TRY(batch(kStep4));
      break;
    case 5:
    case 6:
    case 7: {
      NVS_TRY(batch(step == 5 ? kStep5 : step == 6 ? kStep6 : kStep7));
      // With foreign keys off, SQLite does not check references itself, so the children of the
      // rebuilt table are counted by hand: series after step 7, measurements after steps 5 and 6.
      // One orphan is enough to return an error, before the version is written and before the
      // commit.
      std::int64_t orphans = 0;
      if (step == 7) {
        NVS_TRY_ASSIGN(orphans, query_count(conn,
                                            "SELECT COUNT(*) FROM logger_series s WHERE NOT EXISTS "
                                            "(SELECT 1 FROM points p WHERE p.id = s.point_id)"));
        if (orphans > 0)
          return err(OtherError{"Migration v7 interrompue : " + count_text(orphans) +
                                " série(s) ont perdu leur point pendant la reconstruction de `points`."});
      } else {
        NVS_TRY_ASSIGN(orphans, query_count(conn,
                                            "SELECT COUNT(*) FROM measurements m WHERE NOT EXISTS "
                                            "(SELECT 1 FROM logger_series s WHERE s.id = m.series_id)"));
        if (orphans > 0)
          return err(
              OtherError{"Migration v" + std::to_string(step) + " interrompue : " + count_text(orphans) +
                         " mesure(s) ont perdu leur série pendant la reconstruction de `logger_series`. "
                         "La base n'a pas été mise à jour ; restaurez une sauvegarde avant de réessayer."});
      }
      break;
    }
    case 8:
      NVS_TRY(batch(kStep8));
      break;
    case 9:
      NVS_TRY(batch(kStep9));
      break;
    case 10:
      // The table has to exist before the fill; both belong to the same transaction, so version 10
      // is not recorded with the months unfilled.
      NVS_TRY(batch(kStep10Table));
      NVS_TRY(batch(month_fill_sql()));
      break;
    case 11:
      // Same order as step 10: the table first, then its rows computed from the measurements
      // already stored.
      NVS_TRY(batch(kStep11Table));
      NVS_TRY(batch(day_rebuild_sql()));
      break;
    case 12:
      NVS_TRY(batch(kStep12));
      break;
    case 13:
      NVS_TRY(batch(kStep13));
      break;
    case 14:
      NVS_TRY(batch(kStep14));
      break;
    case 15:
      NVS_TRY(batch(kStep15));
      break;
    // A number without a case changes nothing here, yet run_step would still record it. Raising
    // kSchemaVersion therefore needs a matching case in the same change.
    default:
      break;
  }
  return {};
}

// One step in its own transaction, which also writes `user_version` = step.
Result<void, StoreError> run_step(Conn& conn, int step, const MigrationOptions& options) {
  // Kept as a lambda so that the foreign key switch can be placed around the whole transaction,
  // whichever way it ends.
  auto body = [&]() -> Result<void, StoreError> {
    // Immediate takes the write lock at the start, so the version read next cannot be changed by
    // another process before the commit.
    auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
    if (!tx) return err(std::move(tx.error()));
    // Another process may have run this step while this one waited for the lock.
    std::int64_t current = 0;
    NVS_TRY_ASSIGN(current, read_user_version(conn));
    // Running the step again would fail, for example on an ADD COLUMN of an existing column. The
    // transaction has written nothing and is simply closed.
    if (current >= step) {
      NVS_TRY(tx->commit());
      return {};
    }
    NVS_TRY(step_body(conn, step, options));
    NVS_TRY(conn.exec("PRAGMA user_version = " + std::to_string(step)));
    NVS_TRY(tx->commit());
    return {};
  };
  const bool rebuild = step >= 5 && step <= 7;
  if (!rebuild) return body();
  // The rebuild drops a parent table: foreign keys must be off, which only works outside a transaction.
  NVS_TRY(conn.exec("PRAGMA foreign_keys = OFF"));
  // The result is held instead of returned at once, so foreign keys come back on after a failed
  // step too; without them the cascades of this connection would stop working.
  auto result = body();
  auto back_on = conn.exec("PRAGMA foreign_keys = ON");
  // This error takes precedence over the step's own result, even when the step was committed: the
  // connection must not go on with foreign keys off.
  if (!back_on) return err(std::move(back_on.error()));
  return result;
}

// An every-start block in its own transaction; step number 0 for the hook.
Result<void, StoreError> run_block(Conn& conn, int block, std::string_view first, std::string_view second,
                                   std::string_view third, const MigrationOptions& options) {
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!tx) return err(std::move(tx.error()));
  // The three texts share one numbering, and the hook receives `block` as its step number: -1 for
  // months, -2 for days. They also share the transaction, so triggers are not installed without
  // the fill that goes with them.
  int counter = 0;
  NVS_TRY(run_batch(conn, first, block, counter, options));
  NVS_TRY(run_batch(conn, second, block, counter, options));
  NVS_TRY(run_batch(conn, third, block, counter, options));
  NVS_TRY(tx->commit());
  return {};
}

}  // namespace

Result<std::int64_t, DbError> read_user_version(Conn& conn) {
  return query_count(conn, "PRAGMA user_version");
}

Result<void, StoreError> run_schema_steps(Conn& conn, std::int64_t from, std::int64_t to,
                                          const MigrationOptions& options) {
  // `from` is exclusive and `to` inclusive: from 3 to 6 runs 4, 5 and 6. When `from` is at or
  // above `to`, nothing runs.
  for (int step = 1; step <= kSchemaVersion; ++step) {
    if (step <= from || step > to) continue;
    NVS_TRY(run_step(conn, step, options));
  }
  return {};
}

Result<void, StoreError> migrate_schema(Conn& conn) { return migrate_schema(conn, MigrationOptions{}); }

Result<void, StoreError> migrate_schema(Conn& conn, const MigrationOptions& options) {
  std::int64_t version = 0;
  NVS_TRY_ASSIGN(version, read_user_version(conn));
  // Stops at 10 because the month block that follows needs `series_months`, created by that step.
  // From version 0 this runs steps 1 to 10; from 12 it runs none.
  NVS_TRY(run_schema_steps(conn, version, 10, options));
  // Every start: month triggers and the months of series that have none.
  NVS_TRY(run_block(conn, -1, month_triggers_sql(), month_fill_sql(), {}, options));
  // `version` still holds the number read at the start, so the max accounts for the steps just
  // run: 3 continues with 11 to 15, 13 with 14 and 15. Step 11 must be done before the day block,
  // whose triggers need `series_days`.
  NVS_TRY(run_schema_steps(conn, std::max<std::int64_t>(version, 10), kSchemaVersion, options));
  // Every start: day triggers, the days of series that have none, stale days recomputed.
  NVS_TRY(run_block(conn, -2, day_triggers_sql(), day_fill_sql(), stale_recompute_sql(), options));
  NVS_TRY(run_schema_steps(conn, std::max<std::int64_t>(version, 11), kSchemaVersion, options));
  // With such a version no step is above `from`, so none has run, but both upkeep blocks have. It
  // is reported as information and not as an error, so the store still opens.
  if (version > kSchemaVersion)
    emit(options, "[nvs] base de données en version " + std::to_string(version) +
                      ", plus récente que celle de cette application (" + std::to_string(kSchemaVersion) +
                      ") : son numéro de version est laissé tel quel.");
  return {};
}

Result<Conn, StoreError> open_store(const std::filesystem::path& data_dir, std::string_view file_name) {
  // The folder must exist before SQLite can create a file in it, and the migration needs the open
  // connection. The caller receives the connection only if all three succeed, hence with its
  // schema already migrated.
  NVS_TRY(create_private_data_dir(data_dir));
  Conn conn;
  NVS_TRY_ASSIGN(conn, open_database_file(data_dir / std::string(file_name)));
  NVS_TRY(migrate_schema(conn));
  return conn;
}

}  // namespace nvs::store
