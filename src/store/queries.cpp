/*
 * Runs the SQL that reads, writes and deletes projects, points, series and measurements. Functions
 * taking a Db lock it and work on the guarded connection, while those taking a Conn or a Stmt
 * leave locking to the caller, so several can run under one lock. Reads go from prepare and bind
 * to stepping and a row mapper; a failure ends the call and drops the rows gathered so far, except
 * those already handed to a callback. Looking up or deleting a single point or series reports a
 * missing row as NotFoundError, whereas lists just come back empty.
 */
#include "store/queries.h"

#include <sqlite3.h>

#include "core/helpers.h"
#include "core/utf8.h"
#include "store/internal.h"
#include "store/settings.h"

namespace nvs::store {
namespace {

// Steps a statement that is already prepared and bound until no row is left. No row at all gives
// an empty vector, not an error.
template <class T, class Mapper>
Result<std::vector<T>, DbError> collect_rows(Stmt& stmt, Mapper map) {
  std::vector<T> out;
  std::optional<ColumnMap> columns;
  for (;;) {
    bool row = false;
    NVS_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    // Built once, after the first successful step, and reused because all rows of a statement
    // share the same columns.
    if (!columns) columns.emplace(stmt);
    T value;
    NVS_TRY_ASSIGN(value, map(stmt, *columns));
    out.push_back(std::move(value));
  }
  return out;
}

// Prepares `sql`, binds `id` as ?1 when given, and maps every row.
template <class T, class Mapper>
Result<std::vector<T>, DbError> query_rows(Conn& conn, const std::string& sql,
                                           std::optional<std::string_view> id, Mapper map) {
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare(sql));
  // Without an id nothing is bound, so the SQL must then have no parameter.
  if (id) NVS_TRY(stmt.bind(1, *id));
  return collect_rows<T>(stmt, map);
}

// The first row of `sql` bound with `id`, or NotFound(kind, id).
template <class T, class Mapper>
Result<T, StoreError> query_one(Db& db, const std::string& sql, std::string_view id, std::string_view kind,
                                Mapper map) {
  // Declared before the statement, so on return the statement is destroyed first, while the lock
  // is still held. The other locking functions here keep the same order.
  auto guard = db.lock();
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare(sql));
  NVS_TRY(stmt.bind(1, id));
  bool row = false;
  NVS_TRY_ASSIGN(row, stmt.step());
  // An empty result is told apart from a database failure. Rows after the first are not looked at,
  // so the condition should match a unique identifier.
  if (!row) return err(not_found(std::string(kind), std::string(id)));
  ColumnMap columns(stmt);
  auto value = map(stmt, columns);
  if (!value) return err(std::move(value.error()));
  return std::move(*value);
}

// Returns the number of rows deleted, 0 when the identifier does not exist.
Result<std::int64_t, DbError> delete_by_id(Db& db, std::string_view sql, std::string_view id) {
  auto guard = db.lock();
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare(sql));
  NVS_TRY(stmt.bind(1, id));
  NVS_TRY(stmt.run());
  // Read under the same lock as the delete, so another user of the Db cannot run a statement in
  // between and alter the count.
  return guard->changes();
}

}  // namespace

// The parameter numbers must follow the column order of kPointInsertColumns, which insert_point
// pairs with ?1 to ?18. Adding a column means changing both, along with the placeholders.
Result<void, DbError> bind_point_columns(Stmt& stmt, const Point& p) {
  NVS_TRY(stmt.bind(1, p.id));
  NVS_TRY(stmt.bind(2, p.project_id));
  NVS_TRY(stmt.bind(3, p.name));
  NVS_TRY(stmt.bind(4, p.latitude));
  NVS_TRY(stmt.bind(5, p.longitude));
  NVS_TRY(stmt.bind(6, p.altitude_m));
  NVS_TRY(stmt.bind(7, to_text(p.category)));
  if (p.size)
    NVS_TRY(stmt.bind(8, to_text(*p.size)));
  else
    NVS_TRY(stmt.bind_null(8));
  NVS_TRY(stmt.bind(9, p.factor_sky));
  NVS_TRY(stmt.bind(10, p.factor_wind));
  NVS_TRY(stmt.bind(11, p.factor_slope));
  NVS_TRY(stmt.bind(12, p.factor_snow_cover));
  NVS_TRY(stmt.bind(13, p.factor_forest_cover));
  // Keeps three states apart: 1 for yes, 0 for no and NULL when nothing was stated.
  if (p.is_open_terrain)
    NVS_TRY(stmt.bind(14, std::int64_t{*p.is_open_terrain ? 1 : 0}));
  else
    NVS_TRY(stmt.bind_null(14));
  NVS_TRY(stmt.bind(15, p.notes));
  NVS_TRY(stmt.bind(16, p.created_at.seconds));
  NVS_TRY(stmt.bind(17, p.infoclimat_station_id));
  NVS_TRY(stmt.bind(18, p.romma_station_id));
  return {};
}

// The caller's statement must number its parameters in this order. Flags are stored as 1 or 0,
// enumerations as their to_text spelling and instants as whole seconds.
Result<void, DbError> bind_series_columns(Stmt& stmt, const LoggerSeries& v) {
  NVS_TRY(stmt.bind(1, v.id));
  NVS_TRY(stmt.bind(2, v.point_id));
  NVS_TRY(stmt.bind(3, to_text(v.source_type)));
  NVS_TRY(stmt.bind(4, to_text(v.role)));
  NVS_TRY(stmt.bind(5, v.logger_serial));
  NVS_TRY(stmt.bind(6, v.imported_at.seconds));
  NVS_TRY(stmt.bind(7, v.raw_file_reference));
  NVS_TRY(stmt.bind(8, v.clock_offset_seconds));
  NVS_TRY(stmt.bind(9, std::int64_t{v.raw_timestamp_was_utc ? 1 : 0}));
  NVS_TRY(stmt.bind(10, v.label));
  NVS_TRY(stmt.bind(11, v.sample_interval_seconds));
  NVS_TRY(stmt.bind(12, to_text(v.date_order)));
  NVS_TRY(stmt.bind(13, std::int64_t{v.date_format_uncertain ? 1 : 0}));
  NVS_TRY(stmt.bind(14, v.data_license));
  NVS_TRY(stmt.bind(15, v.station_id));
  // NULL marks a series that has no API fetch time, which a 0 would confuse with a real instant.
  if (v.last_api_fetch_at)
    NVS_TRY(stmt.bind(16, v.last_api_fetch_at->seconds));
  else
    NVS_TRY(stmt.bind_null(16));
  NVS_TRY(stmt.bind(17, v.content_fingerprint));
  NVS_TRY(stmt.bind(18, std::int64_t{v.dates_unambiguous ? 1 : 0}));
  return {};
}

// Sets ?1 and leaves ?2 to ?13 to bind_measurement_values. SQLite keeps bindings across a reset,
// so for many rows of one series ?1 needs setting only once.
Result<void, DbError> bind_measurement_columns(Stmt& stmt, std::string_view series_id, const Measurement& m) {
  NVS_TRY(stmt.bind(1, series_id));
  return bind_measurement_values(stmt, m);
}

Result<void, DbError> bind_measurement_values(Stmt& stmt, const Measurement& m) {
  NVS_TRY(stmt.bind(2, m.timestamp_utc.seconds));
  NVS_TRY(stmt.bind(3, m.raw_timestamp.seconds));
  NVS_TRY(stmt.bind(4, m.temperature_celsius));
  // The position in this array fixes the parameter: humidity_percent at 0 goes to ?5,
  // solar_radiation at 8 goes to ?13.
  const std::optional<double>* optional[] = {&m.humidity_percent,       &m.rssi_dbm,     &m.battery,
                                             &m.pressure_hpa,           &m.wind_avg_kmh, &m.wind_gust_kmh,
                                             &m.wind_direction_degrees, &m.rain_mm,      &m.solar_radiation};
  for (int i = 0; i < 9; ++i) NVS_TRY(stmt.bind(5 + i, *optional[i]));
  return {};
}

// The project opened most recently comes first.
Result<std::vector<ProjectSummary>, DbError> load_project_summaries(Db& db) {
  auto guard = db.lock();
  return query_rows<ProjectSummary>(guard.conn(),
                                    std::string(kProjectSummarySelect) + " ORDER BY p.last_opened_at DESC",
                                    std::nullopt, map_project_summary_row);
}

Result<ProjectSummary, StoreError> load_project_summary(Db& db, std::string_view project_id) {
  return query_one<ProjectSummary>(db, std::string(kProjectSummarySelect) + " WHERE p.id = ?1", project_id,
                                   "Projet", map_project_summary_row);
}

// NOCASE folds ASCII letters only: "alpe" and "Alpe" sort as equal, but a name starting with "É"
// comes after those starting with "z".
Result<std::vector<Point>, DbError> list_project_points(Db& db, std::string_view project_id) {
  auto guard = db.lock();
  return query_rows<Point>(
      guard.conn(), std::string(kPointSelect) + " WHERE pt.project_id = ?1 ORDER BY pt.name COLLATE NOCASE",
      project_id, map_point_row);
}

Result<Point, StoreError> load_point(Db& db, std::string_view point_id) {
  return query_one<Point>(db, std::string(kPointSelect) + " WHERE pt.id = ?1", point_id, "Point",
                          map_point_row);
}

// The latest import comes first; series imported in the same second have no defined order between
// them.
Result<std::vector<LoggerSeries>, DbError> list_point_series(Db& db, std::string_view point_id) {
  auto guard = db.lock();
  return query_rows<LoggerSeries>(
      guard.conn(), std::string(kSeriesSelect) + " WHERE s.point_id = ?1 ORDER BY s.imported_at DESC",
      point_id, map_series_row);
}

Result<LoggerSeries, StoreError> load_series(Db& db, std::string_view series_id) {
  return query_one<LoggerSeries>(db, std::string(kSeriesSelect) + " WHERE s.id = ?1", series_id, "Série",
                                 map_series_row);
}

// An aggregate without GROUP BY yields one row even when the series has no measurement. Both
// columns are then NULL, which is why they are read as optional instants.
Result<SeriesPeriod, DbError> load_series_period(Db& db, std::string_view series_id) {
  auto guard = db.lock();
  Stmt stmt;
  NVS_TRY_ASSIGN(
      stmt,
      guard->prepare("SELECT MIN(timestamp_utc), MAX(timestamp_utc) FROM measurements WHERE series_id = ?1"));
  NVS_TRY(stmt.bind(1, series_id));
  bool row = false;
  NVS_TRY_ASSIGN(row, stmt.step());
  SeriesPeriod period;
  if (!row) return period;
  NVS_TRY_ASSIGN(period.first, read_optional_instant(stmt, 0));
  NVS_TRY_ASSIGN(period.last, read_optional_instant(stmt, 1));
  return period;
}

// A failed read, a missing setting and a value other than "1" all answer false, so the caller
// cannot tell an error from an ordinary project.
bool is_demo_project(Db& db, std::string_view project_id) {
  auto value = get_app_setting(db, demo_project_key(project_id));
  return value.ok() && value->has_value() && **value == "1";
}

// The left joins keep points that have no series or no month rows; COALESCE turns their NULL sum
// into 0 and their months stay empty. Months with a zero count become NULL in the CASE and are
// ignored by MIN and MAX: counts 0, 40 and 25 for months 5, 6 and 7 give a total of 65, first
// month 6 and last month 7.
Result<std::vector<PointCoverage>, DbError> project_point_coverage(Db& db, std::string_view project_id) {
  auto guard = db.lock();
  Stmt stmt;
  NVS_TRY_ASSIGN(
      stmt, guard->prepare("SELECT p.id, COALESCE(SUM(sm.n), 0), MIN(CASE WHEN sm.n > 0 THEN sm.month END), "
                           "MAX(CASE WHEN sm.n > 0 THEN sm.month END) FROM points p "
                           "LEFT JOIN logger_series s ON s.point_id = p.id "
                           "LEFT JOIN series_months sm ON sm.series_id = s.id "
                           "WHERE p.project_id = ?1 GROUP BY p.id"));
  NVS_TRY(stmt.bind(1, project_id));
  std::vector<PointCoverage> out;
  for (;;) {
    bool row = false;
    NVS_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    PointCoverage c;
    // Columns are read by position, so these indexes must follow the SELECT list above.
    NVS_TRY_ASSIGN(c.point_id, stmt.get_text(0));
    NVS_TRY_ASSIGN(c.measurement_count, stmt.get_int(1));
    NVS_TRY_ASSIGN(c.first_month, stmt.get_opt_int(2));
    NVS_TRY_ASSIGN(c.last_month, stmt.get_opt_int(3));
    out.push_back(std::move(c));
  }
  return out;
}

// The mapper is prepared from the statement when the first row arrives, then serves every later
// row. Preparing it can fail, and that error is returned like a failed step.
Result<std::vector<Measurement>, DbError> collect_measurement_rows(Stmt& stmt) {
  std::vector<Measurement> out;
  std::optional<MeasurementRowMapper> mapper;
  for (;;) {
    bool row = false;
    NVS_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    if (!mapper) NVS_TRY_ASSIGN(mapper, MeasurementRowMapper::for_statement(stmt));
    Measurement m;
    NVS_TRY_ASSIGN(m, mapper->map(stmt));
    out.push_back(std::move(m));
  }
  return out;
}

// The lock is held for the whole scan and the callback runs under it, so a slow callback keeps
// other users of the Db waiting.
Result<void, DbError> read_measurement_values(Db& db, std::string_view series_id, std::int64_t from,
                                              std::int64_t to,
                                              const std::function<void(const MeasurementValues&)>& row) {
  auto guard = db.lock();
  return read_measurement_values(guard.conn(), series_id, from, to, row);
}

// The identifier and the corrected flag are not carried over: m.id keeps its default, so the
// result cannot serve to find the stored row by id.
Measurement measurement_of(const MeasurementValues& v, const SharedText& series_id) {
  Measurement m;
  m.series_id = series_id;
  m.timestamp_utc = UtcInstant{v.timestamp_utc, 0};
  m.raw_timestamp = UtcInstant{v.raw_timestamp, 0};
  m.temperature_celsius = v.temperature_celsius;
  // Must list the fields in the order of columns 3 to 11 of the SELECT in read_measurement_values,
  // which fills v.optional by index.
  std::optional<double>* columns[] = {&m.humidity_percent,       &m.rssi_dbm,     &m.battery,
                                      &m.pressure_hpa,           &m.wind_avg_kmh, &m.wind_gust_kmh,
                                      &m.wind_direction_degrees, &m.rain_mm,      &m.solar_radiation};
  for (int i = 0; i < 9; ++i) *columns[i] = v.optional[i];
  return m;
}

// Passes rows in time order over a half-open range: from 0 to 3600 includes second 0 and leaves
// out 3600, so adjoining ranges share no row. If a later row fails, the callback has already
// received the earlier ones.
Result<void, DbError> read_measurement_values(Conn& conn, std::string_view series_id, std::int64_t from,
                                              std::int64_t to,
                                              const std::function<void(const MeasurementValues&)>& row) {
  Stmt stmt;
  NVS_TRY_ASSIGN(
      stmt,
      conn.prepare(
          "SELECT timestamp_utc, raw_timestamp, temperature_celsius, humidity_percent, "
          "rssi_dbm, battery, pressure_hpa, wind_avg_kmh, wind_gust_kmh, "
          "wind_direction_degrees, rain_mm, solar_radiation, corrected_at IS NOT NULL FROM measurements "
          "WHERE series_id = ?1 AND timestamp_utc >= ?2 AND timestamp_utc < ?3 "
          "ORDER BY timestamp_utc"));
  NVS_TRY(stmt.bind(1, series_id));
  NVS_TRY(stmt.bind(2, from));
  NVS_TRY(stmt.bind(3, to));
  // The column types are checked here as the typed readers check them, without their results.
  sqlite3_stmt* raw = stmt.raw();
  // SQLite may hold a whole number as an integer, and sqlite3_column_double converts it, so both
  // types count as real.
  auto is_real = [raw](int i) {
    const int type = sqlite3_column_type(raw, i);
    return type == SQLITE_FLOAT || type == SQLITE_INTEGER;
  };
  // One record is reused for all rows; the callback has to copy whatever it wants to keep.
  MeasurementValues v;
  for (;;) {
    bool more = false;
    NVS_TRY_ASSIGN(more, stmt.step());
    if (!more) break;
    // The quick test avoids building typed results for good rows. When it fails, read_instant
    // repeats the check on each column to return its own error; should both reads succeed, the row
    // is processed normally.
    if (sqlite3_column_type(raw, 0) != SQLITE_INTEGER || sqlite3_column_type(raw, 1) != SQLITE_INTEGER ||
        !epoch_seconds_in_range(sqlite3_column_int64(raw, 0)) || !epoch_seconds_in_range(sqlite3_column_int64(raw, 1))) {
      UtcInstant unused;
      NVS_TRY_ASSIGN(unused, read_instant(stmt, 0));
      NVS_TRY_ASSIGN(unused, read_instant(stmt, 1));
    }
    // The error is taken without testing the result, so get_real must fail for every type that
    // is_real refuses. The two have to change together.
    if (!is_real(2)) return err(std::move(stmt.get_real(2).error()));
    v.timestamp_utc = sqlite3_column_int64(raw, 0);
    v.raw_timestamp = sqlite3_column_int64(raw, 1);
    v.temperature_celsius = sqlite3_column_double(raw, 2);
    for (int i = 0; i < 9; ++i) {
      if (sqlite3_column_type(raw, 3 + i) == SQLITE_NULL) {
        // Needed because v still holds the previous row's value, which would otherwise appear in
        // this row.
        v.optional[i].reset();
      } else {
        if (!is_real(3 + i)) return err(std::move(stmt.get_real(3 + i).error()));
        v.optional[i] = sqlite3_column_double(raw, 3 + i);
      }
    }
    // Column 12 is the result of IS NOT NULL, so it is 0 or 1 and needs no type check.
    v.corrected = sqlite3_column_int64(raw, 12) != 0;
    row(v);
  }
  return {};
}

// The caller prepares and binds the statement, which must select the columns that map_point_row
// looks up.
Result<std::vector<Point>, DbError> collect_point_rows(Stmt& stmt) {
  return collect_rows<Point>(stmt, map_point_row);
}

// Both name checks come before any SQL, so a refused name leaves the database untouched. The
// summary is built in memory and not read back; fields not set here keep their defaults.
Result<ProjectSummary, StoreError> create_project_record(Conn& conn, std::string_view name) {
  auto trimmed = utf8::trim(name);
  if (trimmed.empty()) return err(ModelError::of(ModelError::Kind::EmptyProjectName));
  if (utf8::contains_hidden_control(trimmed)) return err(ModelError::of(ModelError::Kind::ControlInProjectName));
  ProjectSummary summary;
  summary.id = new_uuid_v4();
  summary.name = std::string(trimmed);
  summary.created_at = detail::now_utc();
  // Copied from the first reading of the clock so that the two instants are equal, even if a
  // second passes meanwhile.
  summary.last_opened_at = summary.created_at;
  Stmt stmt;
  NVS_TRY_ASSIGN(
      stmt,
      conn.prepare("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES (?1, ?2, ?3, ?4)"));
  NVS_TRY(stmt.bind(1, summary.id));
  NVS_TRY(stmt.bind(2, summary.name));
  NVS_TRY(stmt.bind(3, summary.created_at.seconds));
  NVS_TRY(stmt.bind(4, summary.last_opened_at.seconds));
  NVS_TRY(stmt.run());
  return summary;
}

Result<ProjectSummary, StoreError> create_project_record(Db& db, std::string_view name) {
  auto guard = db.lock();
  return create_project_record(guard.conn(), name);
}

// Checks only the category and size pair; the name and coordinates are taken as they are, on the
// assumption that validate_point_input has seen them.
Result<void, StoreError> insert_point(Conn& conn, const Point& point) {
  if (auto r = validate_category_size(point.category, point.size); !r) return err(r.error());
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare("INSERT INTO points (" + std::string(kPointInsertColumns) +
                                    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                                    "?15, ?16, ?17, ?18)"));
  NVS_TRY(bind_point_columns(stmt, point));
  NVS_TRY(stmt.run());
  return {};
}

Result<void, StoreError> insert_point(Db& db, const Point& point) {
  auto guard = db.lock();
  return insert_point(guard.conn(), point);
}

// A delete that matches no row succeeds in SQL, so the count is what reveals a missing point.
Result<void, StoreError> delete_point_row(Db& db, std::string_view point_id) {
  std::int64_t n = 0;
  NVS_TRY_ASSIGN(n, delete_by_id(db, "DELETE FROM points WHERE id = ?1", point_id));
  if (n == 0) return err(not_found("Point", std::string(point_id)));
  return {};
}

// Unlike the point and series deletions, a missing project is not an error here: the caller
// receives 0 and decides.
Result<std::int64_t, DbError> delete_project_row(Db& db, std::string_view project_id) {
  return delete_by_id(db, "DELETE FROM projects WHERE id = ?1", project_id);
}

Result<void, StoreError> delete_series_row(Db& db, std::string_view series_id) {
  std::int64_t n = 0;
  NVS_TRY_ASSIGN(n, delete_by_id(db, "DELETE FROM logger_series WHERE id = ?1", series_id));
  if (n == 0) return err(not_found("Série", std::string(series_id)));
  return {};
}

// Moves the times of a series out of the way by setting each to the minimum minus the row's id.
// With a minimum of 1000, ids 1, 2 and 3 become 999, 998 and 997. As long as ids are positive and
// distinct, the new values differ from one another and lie below every old one, so no row meets a
// time still in use. The old times are overwritten, so the caller needs its own source for the
// final ones; raw_timestamp is left alone.
Result<void, DbError> park_series_timestamps(Conn& conn, std::string_view series_id) {
  Stmt min_stmt;
  NVS_TRY_ASSIGN(min_stmt, conn.prepare("SELECT MIN(timestamp_utc) FROM measurements WHERE series_id = ?1"));
  NVS_TRY(min_stmt.bind(1, series_id));
  bool row = false;
  NVS_TRY_ASSIGN(row, min_stmt.step());
  std::optional<std::int64_t> minimum;
  if (row) NVS_TRY_ASSIGN(minimum, min_stmt.get_opt_int(0));
  // MIN over no rows is NULL, so an empty series ends here with success.
  if (!minimum) return {};
  Stmt update;
  NVS_TRY_ASSIGN(update,
                 conn.prepare("UPDATE measurements SET timestamp_utc = ?2 - id WHERE series_id = ?1"));
  NVS_TRY(update.bind(1, series_id));
  NVS_TRY(update.bind(2, *minimum));
  return update.run();
}

}  // namespace nvs::store
