/*
 * Writes logger series with their measurements, and the points and projects above them, either as
 * plain inserts or as upserts keyed on the stored identifier or instant. The write functions that
 * take a Conn do the work under a lock the caller holds; those that take a Db get the connection
 * first, through write_whole or db.lock(), and then call down to them. In a series write the
 * series row goes in before its measurements, and its point is looked up explicitly, so a missing
 * parent fails even with foreign keys off. Measurements are pulled one by one from a callback, and
 * conn.changes() tells which of them altered the table.
 */
#include "store/series_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "core/helpers.h"
#include "store/aggregates.h"
#include "store/queries.h"

namespace nvs::store {
namespace {

constexpr std::uint64_t kProgressStep = 25000;

// A new series' aggregates can be written in one pass only while it has none.
Result<bool, DbError> series_without_aggregates(Conn& conn, std::string_view series_id) {
  // The answer is true only when neither aggregate table holds a row for the series. One left-over
  // day or month is enough to send the caller back to the row triggers, because a one-pass write
  // starts from nothing and would not take that row into account.
  Stmt rows;
  NVS_TRY_ASSIGN(rows, conn.prepare("SELECT EXISTS(SELECT 1 FROM series_days WHERE series_id = ?1) OR "
                                    "EXISTS(SELECT 1 FROM series_months WHERE series_id = ?1)"));
  NVS_TRY(rows.bind(1, series_id));
  bool row = false;
  NVS_TRY_ASSIGN(row, rows.step());
  // Starts at 1, so that a query giving no row counts as "aggregates exist" and selects the slower
  // trigger path rather than the one-pass write.
  std::int64_t taken = 1;
  if (row) NVS_TRY_ASSIGN(taken, rows.get_int(0));
  return taken == 0;
}

void write_progress(const InsertOptions& options, std::uint64_t position, std::uint64_t total) {
  const std::string line =
      "[nvs] insertion : " + to_decimal(position) + " / " + to_decimal(total) + " mesures préparées";
  if (options.progress) {
    options.progress(line);
  } else {
    std::cout << line << std::endl;
  }
}

// Both forms share the same 18 placeholders, so bind_series_columns serves either. Without the
// upsert clause an identifier already stored makes the statement fail; with it the stored row is
// updated in place.
std::string series_insert_sql(bool upsert) {
  std::string sql =
      "INSERT INTO logger_series (" + std::string(kSeriesInsertColumns) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";
  // `dates_unambiguous` is left out of the update: the import that wrote the series fixed it, and a
  // peer's copy that does not carry it must not clear it.
  if (upsert) {
    sql +=
        " ON CONFLICT(id) DO UPDATE SET point_id = excluded.point_id, source_type = excluded.source_type, "
        "role = excluded.role, logger_serial = excluded.logger_serial, imported_at = excluded.imported_at, "
        "raw_file_reference = excluded.raw_file_reference, clock_offset_seconds = "
        "excluded.clock_offset_seconds, "
        "raw_timestamp_was_utc = excluded.raw_timestamp_was_utc, label = excluded.label, "
        "sample_interval_seconds = excluded.sample_interval_seconds, date_order = excluded.date_order, "
        "date_format_uncertain = excluded.date_format_uncertain, data_license = excluded.data_license, "
        "station_id = excluded.station_id, last_api_fetch_at = excluded.last_api_fetch_at, "
        "content_fingerprint = excluded.content_fingerprint";
  }
  return sql;
}

// ?1 to ?13 are the series identifier, the UTC instant and the 11 value columns. The placeholders
// must stay in the order of kMeasurementInsertColumns and of the functions that bind them.
constexpr std::string_view kMeasurementValues =
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// The upsert clause of a measurement insert: a stored row of the same instant takes the 11 value
// columns, and is written only when one of them differs (its identifier stays).
#define NVS_VALUES_DIFFER                                                                                   \
  "raw_timestamp IS NOT excluded.raw_timestamp OR temperature_celsius IS NOT excluded.temperature_celsius " \
  "OR humidity_percent IS NOT excluded.humidity_percent OR rssi_dbm IS NOT excluded.rssi_dbm OR battery "   \
  "IS NOT excluded.battery OR pressure_hpa IS NOT excluded.pressure_hpa OR wind_avg_kmh IS NOT "            \
  "excluded.wind_avg_kmh OR wind_gust_kmh IS NOT excluded.wind_gust_kmh OR wind_direction_degrees IS NOT "  \
  "excluded.wind_direction_degrees OR rain_mm IS NOT excluded.rain_mm OR solar_radiation IS NOT "           \
  "excluded.solar_radiation"
#define NVS_SET_VALUES                                                                                 \
  " ON CONFLICT(series_id, timestamp_utc) DO UPDATE SET raw_timestamp = excluded.raw_timestamp, "      \
  "temperature_celsius = excluded.temperature_celsius, humidity_percent = excluded.humidity_percent, " \
  "rssi_dbm = excluded.rssi_dbm, battery = excluded.battery, pressure_hpa = excluded.pressure_hpa, "   \
  "wind_avg_kmh = excluded.wind_avg_kmh, wind_gust_kmh = excluded.wind_gust_kmh, "                     \
  "wind_direction_degrees = excluded.wind_direction_degrees, rain_mm = excluded.rain_mm, "             \
  "solar_radiation = excluded.solar_radiation"

constexpr std::string_view kRewriteDifferingValues = NVS_SET_VALUES " WHERE " NVS_VALUES_DIFFER;

// The same with the mark of a hand correction as ?14 (NULL: none). A marked row keeps its mark
// (and its instant); an unmarked one loses it only when its values change.
constexpr std::string_view kRewriteWithMark = NVS_SET_VALUES
    ", corrected_at = CASE WHEN excluded.corrected_at IS NULL THEN NULL "
    "ELSE COALESCE(corrected_at, excluded.corrected_at) END "
    "WHERE " NVS_VALUES_DIFFER " OR (excluded.corrected_at IS NOT NULL AND corrected_at IS NULL)";

#undef NVS_SET_VALUES
#undef NVS_VALUES_DIFFER

Result<void, DbError> insert_series_row(Conn& conn, const LoggerSeries& series, bool upsert) {
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare(series_insert_sql(upsert)));
  NVS_TRY(bind_series_columns(stmt, series));
  return stmt.run();
}

// The foreign key failure a row of a missing parent gives; `select` finds the parent by ?1.
Result<void, DbError> check_parent_exists(Conn& conn, std::string_view select, std::string_view parent_id) {
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare(select));
  NVS_TRY(stmt.bind(1, parent_id));
  bool found = false;
  NVS_TRY_ASSIGN(found, stmt.step());
  // Uses SQLite's own extended code for this failure, so callers handle one kind of error whether
  // the database enforced the key or this lookup found the parent missing.
  if (!found) return err(DbError{SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed"});
  return {};
}

Result<void, DbError> check_point_exists(Conn& conn, std::string_view point_id) {
  return check_parent_exists(conn, "SELECT 1 FROM points WHERE id = ?1", point_id);
}

}  // namespace

// Works on whole seconds, so the nanoseconds of the raw time pass through unchanged. A raw time of
// 1000 with an offset of -3600 gives -2600, a valid instant before 1970, while the last second of
// year 9999 plus 1 gives none.
std::optional<UtcInstant> apply_clock_offset(NaiveDateTime raw, std::int64_t offset_seconds) {
  constexpr std::int64_t kMaxOffset = 9'223'372'036'854'775;
  if (offset_seconds > kMaxOffset || offset_seconds < -kMaxOffset) return std::nullopt;
  std::int64_t sum = 0;
  // The limit on the offset does not bound raw.seconds, so the sum can still overflow. Signed
  // overflow is undefined in C++, hence the checked addition before the range test.
  if (__builtin_add_overflow(raw.seconds, offset_seconds, &sum)) return std::nullopt;
  if (!in_supported_date_range(sum)) return std::nullopt;
  return UtcInstant{sum, raw.nanos};
}

Result<std::uint64_t, DbError> insert_series_rows(Conn& conn, const LoggerSeries& series, std::size_t count,
                                                  const MeasurementSource& source,
                                                  const InsertOptions& options) {
  // A plain insert: a series identifier that is already stored ends the call here, before any
  // measurement is touched.
  NVS_TRY(insert_series_row(conn, series, false));
  NVS_TRY(check_point_exists(conn, series.point_id));

  bool one_pass = false;
  if (options.upkeep == AggregateUpkeep::Auto)
    NVS_TRY_ASSIGN(one_pass, series_without_aggregates(conn, series.id));
  // Declared outside the branch so that the triggers stay off through the row loop and the
  // aggregate write below. With the triggers running as well, each inserted row would be counted
  // by them and again by the builder.
  std::optional<RowTriggersOff> triggers_off;
  if (one_pass) {
    triggers_off.emplace(conn);
    one_pass = triggers_off->ok();
    // When the triggers cannot be turned off the insert still goes ahead: the guard is dropped and
    // the rows are aggregated one by one by the triggers.
    if (!one_pass) triggers_off.reset();
  }
  AggregateBuilder aggregates;

  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare("INSERT INTO measurements (" + std::string(kMeasurementInsertColumns) +
                                    ")" + std::string(kMeasurementValues) +
                                    " ON CONFLICT(series_id, timestamp_utc) DO NOTHING"));
  std::uint64_t inserted = 0;
  const std::uint64_t total = count;
  // The series is bound once for every row; each row binds all the other columns.
  NVS_TRY(stmt.bind_static(1, series.id));
  // One object is reused for every row and is not cleared in between, so the source has to set
  // each field; one it skips would carry over the value of the previous row.
  Measurement m;
  for (std::size_t i = 0; i < count; ++i) {
    source(i, m);
    NVS_TRY(bind_measurement_values(stmt, m));
    NVS_TRY(stmt.run());
    // A row whose instant is already stored for the series is dropped by DO NOTHING and changes
    // nothing. It must stay out of both the count and the aggregates, which would otherwise
    // include a temperature that was never stored.
    if (conn.changes() > 0) {
      ++inserted;
      if (one_pass) aggregates.add(m.timestamp_utc.seconds, m.temperature_celsius);
    }
    // Keeps ?1, which is bound only before the loop; a reset that cleared the bindings would leave
    // the next row without its series.
    stmt.reset_keeping_bindings();
    const std::uint64_t position = i + 1;
    // Position counts the rows read, ignored duplicates included. A batch of 25000 reports
    // nothing; one of 60000 reports at 25000, 50000 and 60000; one of 50000 reports its last row
    // once, though both conditions hold.
    if (total > kProgressStep && (position % kProgressStep == 0 || position == total)) {
      write_progress(options, position, total);
    }
  }
  // Runs after the last row, in the same transaction, so a failure here also fails the insert as a
  // whole.
  if (one_pass) NVS_TRY(aggregates.write(conn, series.id));
  return inserted;
}

Result<std::uint64_t, DbError> insert_series_streamed(Db& db, const LoggerSeries& series, std::size_t count,
                                                      const MeasurementSource& source,
                                                      const InsertOptions& options) {
  // Each row would look its series up: the series is written here, and its point is checked once.
  return write_whole(db,
                     [&](Conn& conn) { return insert_series_rows(conn, series, count, source, options); });
}

Result<std::uint64_t, DbError> insert_series_with_measurements(Db& db, const LoggerSeries& series,
                                                               const std::vector<Measurement>& measurements,
                                                               const InsertOptions& options) {
  return insert_series_streamed(
      db, series, measurements.size(), [&](std::size_t i, Measurement& out) { out = measurements[i]; },
      options);
}

// When two given rows share an instant the later one overwrites the earlier, the reverse of
// insert_series_rows. No parent is looked up here: the caller makes sure that the series exists.
Result<std::uint64_t, DbError> upsert_measurement_rows(Conn& conn, std::string_view series_id, std::size_t count,
                                                      const MeasurementSource& source) {
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt,
                 conn.prepare("INSERT INTO measurements (" + std::string(kMeasurementInsertColumns) + ")" +
                              std::string(kMeasurementValues) + std::string(kRewriteDifferingValues)));
  std::uint64_t changed = 0;
  Measurement m;
  for (std::size_t i = 0; i < count; ++i) {
    source(i, m);
    NVS_TRY(bind_measurement_columns(stmt, series_id, m));
    NVS_TRY(stmt.run());
    // Adds 1 for an inserted or rewritten row and 0 for one equal to what is stored. Three rows of
    // which one is new, one differs and one is identical answer 2.
    changed += static_cast<std::uint64_t>(conn.changes());
    NVS_TRY(stmt.reset());
  }
  return changed;
}

Result<void, DbError> replace_measurement_range(Conn& conn, std::string_view series_id, std::int64_t from,
                                                std::int64_t to, const std::vector<Measurement>& rows,
                                                const std::vector<bool>& corrected, std::int64_t marked_at) {
  // The given instants are sorted because binary_search below requires it; `rows` itself keeps its
  // order, which `corrected` is indexed by.
  std::vector<std::int64_t> kept;
  kept.reserve(rows.size());
  for (const auto& m : rows) kept.push_back(m.timestamp_utc.seconds);
  std::sort(kept.begin(), kept.end());
  // Identifiers are collected first and deleted once the SELECT is finished, since SQLite does not
  // define whether a running SELECT still sees rows altered in its table. With 10, 20 and 30
  // stored, a range of 10 to 30 and given instants 10 and 25, only 20 is deleted: 10 is matched
  // and 30 lies outside the half-open range. With no given rows, everything in the range goes.
  std::vector<std::int64_t> gone;
  {
    Stmt stored;
    NVS_TRY_ASSIGN(stored, conn.prepare("SELECT id, timestamp_utc FROM measurements WHERE series_id = ?1 AND "
                                        "timestamp_utc >= ?2 AND timestamp_utc < ?3"));
    NVS_TRY(stored.bind(1, series_id));
    NVS_TRY(stored.bind(2, from));
    NVS_TRY(stored.bind(3, to));
    for (;;) {
      bool row = false;
      NVS_TRY_ASSIGN(row, stored.step());
      if (!row) break;
      std::int64_t id = 0, ts = 0;
      NVS_TRY_ASSIGN(id, stored.get_int(0));
      NVS_TRY_ASSIGN(ts, stored.get_int(1));
      if (!std::binary_search(kept.begin(), kept.end(), ts)) gone.push_back(id);
    }
  }
  Stmt del;
  NVS_TRY_ASSIGN(del, conn.prepare("DELETE FROM measurements WHERE id = ?1"));
  for (const std::int64_t id : gone) {
    NVS_TRY(del.bind(1, id));
    NVS_TRY(del.run());
    NVS_TRY(del.reset());
  }
  Stmt put;
  NVS_TRY_ASSIGN(put,
                 conn.prepare("INSERT INTO measurements (" + std::string(kMeasurementInsertColumns) +
                              ", corrected_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                              "?13, ?14)" +
                              std::string(kRewriteWithMark)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    NVS_TRY(bind_measurement_columns(put, series_id, rows[i]));
    // A `corrected` shorter than `rows`, or empty, leaves the remaining rows without a mark
    // instead of reading past its end.
    const bool mark = i < corrected.size() && corrected[i];
    NVS_TRY(put.bind(14, mark ? std::optional<std::int64_t>(marked_at) : std::nullopt));
    NVS_TRY(put.run());
    NVS_TRY(put.reset());
  }
  return {};
}

// Nothing is deleted: stored measurements whose instants are absent from the batch stay. The
// returned count covers measurements only, not the series row.
Result<std::uint64_t, DbError> upsert_series_rows(Conn& conn, const LoggerSeries& series, std::size_t count,
                                                  const MeasurementSource& source) {
  NVS_TRY(insert_series_row(conn, series, true));
  NVS_TRY(check_point_exists(conn, series.point_id));
  return upsert_measurement_rows(conn, series.id, count, source);
}

Result<std::uint64_t, DbError> upsert_series_streamed(Db& db, const LoggerSeries& series, std::size_t count,
                                                      const MeasurementSource& source) {
  // As for an insert: the series is written here, its point checked once.
  return write_whole(db, [&](Conn& conn) { return upsert_series_rows(conn, series, count, source); });
}

Result<std::uint64_t, DbError> upsert_series_with_measurements(Db& db, const LoggerSeries& series,
                                                               const std::vector<Measurement>& measurements) {
  return upsert_series_streamed(db, series, measurements.size(),
                                [&](std::size_t i, Measurement& out) { out = measurements[i]; });
}

Result<void, StoreError> upsert_point(Conn& conn, const Point& point) {
  // Checked before any SQL, so a category and size that do not go together leave the table
  // untouched.
  if (auto valid = validate_category_size(point.category, point.size); !valid)
    return err(std::move(valid.error()));
  // A stored point keeps its project_id, which is not in the update list; the project given still
  // has to exist, as the check below looks up that one.
  auto stmt = conn.prepare(
      "INSERT INTO points (" + std::string(kPointInsertColumns) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, latitude = excluded.latitude, longitude = "
      "excluded.longitude, altitude_m = excluded.altitude_m, category = excluded.category, size = "
      "excluded.size, "
      "factor_sky = excluded.factor_sky, factor_wind = excluded.factor_wind, factor_slope = "
      "excluded.factor_slope, "
      "factor_snow_cover = excluded.factor_snow_cover, factor_forest_cover = excluded.factor_forest_cover, "
      "is_open_terrain = excluded.is_open_terrain, notes = excluded.notes, infoclimat_station_id = "
      "excluded.infoclimat_station_id, romma_station_id = excluded.romma_station_id");
  if (!stmt) return err(std::move(stmt.error()));
  if (auto r = bind_point_columns(*stmt, point); !r) return err(std::move(r.error()));
  if (auto r = stmt->run(); !r) return err(std::move(r.error()));
  // The point is already written when this runs, so with foreign keys off the caller must roll
  // back its transaction on failure.
  if (auto r = check_parent_exists(conn, "SELECT 1 FROM projects WHERE id = ?1", point.project_id); !r)
    return err(std::move(r.error()));
  return {};
}

Result<void, StoreError> upsert_point(Db& db, const Point& point) {
  auto guard = db.lock();
  return upsert_point(guard.conn(), point);
}

Result<void, DbError> upsert_project_row(Conn& conn, std::string_view id, std::string_view name,
                                         std::int64_t created_at, std::int64_t last_opened_at) {
  Stmt stmt;
  // An existing project takes the new name but keeps its created_at. MAX stops an older copy from
  // moving the last opening back: 200 stored and 150 given stays 200.
  NVS_TRY_ASSIGN(stmt, conn.prepare("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES (?1, ?2, "
                                    "?3, ?4) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                                    "last_opened_at = MAX(projects.last_opened_at, excluded.last_opened_at)"));
  NVS_TRY(stmt.bind(1, id));
  NVS_TRY(stmt.bind(2, name));
  NVS_TRY(stmt.bind(3, created_at));
  NVS_TRY(stmt.bind(4, last_opened_at));
  return stmt.run();
}

Result<ProjectSummary, StoreError> upsert_project(Db& db, std::string_view id, std::string_view name,
                                                  std::int64_t created_at, std::int64_t last_opened_at) {
  {
    // The lock ends with this block, before load_project_summary receives the Db itself. Another
    // thread may write in between, so the summary shows the project as it is at the time of the
    // read.
    auto guard = db.lock();
    if (auto r = upsert_project_row(guard.conn(), id, name, created_at, last_opened_at); !r)
      return err(std::move(r.error()));
  }
  return load_project_summary(db, id);
}

Result<std::optional<FingerprintMatch>, DbError> find_series_by_fingerprint(Db& db, std::string_view point_id,
                                                                      std::string_view fingerprint) {
  // Lives outside the locked block so that the series found can be used once the lock is gone.
  // Finding none is a success holding an empty optional; only a database failure is an error.
  std::optional<LoggerSeries> earlier;
  {
    auto guard = db.lock();
    Stmt stmt;
    NVS_TRY_ASSIGN(stmt, guard->prepare(std::string(kSeriesSelect) +
                                        " WHERE s.point_id = ?1 AND s.content_fingerprint = ?2 "
                                        "ORDER BY s.imported_at DESC LIMIT 1"));
    NVS_TRY_ASSIGN(earlier, query_optional_series(stmt, point_id, fingerprint));
  }
  if (!earlier) return std::optional<FingerprintMatch>();
  FingerprintMatch match;
  // The period is loaded before the series is moved into the result, because the lookup needs
  // earlier->id and a moved-from string has no dependable content.
  NVS_TRY_ASSIGN(match.period, load_series_period(db, earlier->id));
  match.series = std::move(*earlier);
  return std::optional<FingerprintMatch>(std::move(match));
}

}  // namespace nvs::store
