#pragma once
// Store routines that read, create and delete projects, points and series.
//
// Routines taking `Db&` take the database lock for their own statement and release it; those
// taking `Conn&` or a `Stmt&` run on a connection whose lock the caller already holds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/records.h"

namespace nvs::store {

// Column lists and selects shared with the other writers and readers of these tables.
inline constexpr std::string_view kProjectSummarySelect =
    "SELECT p.id, p.name, p.created_at, p.last_opened_at, "
    "(SELECT COUNT(*) FROM points WHERE project_id = p.id) AS point_count, "
    "EXISTS(SELECT 1 FROM app_settings WHERE key = 'demo_project:' || p.id AND value = '1') AS is_demo "
    "FROM projects p";
inline constexpr std::string_view kPointSelect =
    "SELECT pt.*, (SELECT COUNT(*) FROM logger_series WHERE point_id = pt.id) AS series_count FROM points pt";
inline constexpr std::string_view kSeriesSelect =
    "SELECT s.*, (SELECT COALESCE(SUM(n), 0) FROM series_months WHERE series_id = s.id) AS measurement_count "
    "FROM logger_series s";
inline constexpr std::string_view kPointInsertColumns =
    "id, project_id, name, latitude, longitude, altitude_m, category, size, factor_sky, factor_wind, "
    "factor_slope, factor_snow_cover, factor_forest_cover, is_open_terrain, notes, created_at, "
    "infoclimat_station_id, romma_station_id";

inline constexpr std::string_view kSeriesInsertColumns =
    "id, point_id, source_type, role, logger_serial, imported_at, raw_file_reference, clock_offset_seconds, "
    "raw_timestamp_was_utc, label, sample_interval_seconds, date_order, date_format_uncertain, data_license, "
    "station_id, last_api_fetch_at, content_fingerprint, dates_unambiguous";
inline constexpr std::string_view kMeasurementInsertColumns =
    "series_id, timestamp_utc, raw_timestamp, temperature_celsius, humidity_percent, rssi_dbm, battery, "
    "pressure_hpa, wind_avg_kmh, wind_gust_kmh, wind_direction_degrees, rain_mm, solar_radiation";

// Binds the 18 columns of `kPointInsertColumns` as ?1 to ?18.
Result<void, DbError> bind_point_columns(Stmt& stmt, const Point& point);
// Binds the 18 columns of `kSeriesInsertColumns` as ?1 to ?18 (instants in whole seconds).
Result<void, DbError> bind_series_columns(Stmt& stmt, const LoggerSeries& series);
// Binds the 13 columns of `kMeasurementInsertColumns` as ?1 to ?13 under the given series.
Result<void, DbError> bind_measurement_columns(Stmt& stmt, std::string_view series_id, const Measurement& m);
// Binds the same columns but the series (?1), which stays as bound before.
Result<void, DbError> bind_measurement_values(Stmt& stmt, const Measurement& m);

struct SeriesPeriod {
  std::optional<UtcInstant> first;
  std::optional<UtcInstant> last;
};

// Measurement count and months of one point of a project (month keys YYYYMM).
struct PointCoverage {
  std::string point_id;
  std::int64_t measurement_count = 0;
  std::optional<std::int64_t> first_month;
  std::optional<std::int64_t> last_month;
};

// Reading
Result<std::vector<ProjectSummary>, DbError> load_project_summaries(Db& db);
Result<ProjectSummary, StoreError> load_project_summary(Db& db, std::string_view project_id);
Result<std::vector<Point>, DbError> list_project_points(Db& db, std::string_view project_id);
Result<Point, StoreError> load_point(Db& db, std::string_view point_id);
Result<std::vector<LoggerSeries>, DbError> list_point_series(Db& db, std::string_view point_id);
Result<LoggerSeries, StoreError> load_series(Db& db, std::string_view series_id);
Result<SeriesPeriod, DbError> load_series_period(Db& db, std::string_view series_id);
bool is_demo_project(Db& db, std::string_view project_id);
Result<std::vector<PointCoverage>, DbError> project_point_coverage(Db& db, std::string_view project_id);

// The values of one measurement row: both instants in whole seconds, the temperature, then the nine
// optional columns in the order of `kMeasurementInsertColumns`.
struct MeasurementValues {
  std::int64_t timestamp_utc = 0;
  std::int64_t raw_timestamp = 0;
  double temperature_celsius = 0;
  std::optional<double> optional[9];
  bool corrected = false;  // the value was corrected by hand
};

// The rows of a series with `from <= timestamp_utc < to`, in time order, handed to `row` one by one
// as they are read (the connection is held meanwhile). Fails as reading whole rows would: a value
// of the wrong type or an instant out of range.
Result<void, DbError> read_measurement_values(Db& db, std::string_view series_id, std::int64_t from,
                                              std::int64_t to,
                                              const std::function<void(const MeasurementValues&)>& row);
// The same on a held connection.
Result<void, DbError> read_measurement_values(Conn& conn, std::string_view series_id, std::int64_t from,
                                              std::int64_t to,
                                              const std::function<void(const MeasurementValues&)>& row);
// The row as a measurement record of the series (identifier 0).
Measurement measurement_of(const MeasurementValues& values, const SharedText& series_id);

// On a held connection: rows of a statement prepared and bound by the caller.
Result<std::vector<Measurement>, DbError> collect_measurement_rows(Stmt& stmt);
Result<std::vector<Point>, DbError> collect_point_rows(Stmt& stmt);

// Writing
Result<ProjectSummary, StoreError> create_project_record(Db& db, std::string_view name);
Result<void, StoreError> insert_point(Db& db, const Point& point);
// The same inside the caller's transaction, for a write of several records that lands whole or not at all.
Result<ProjectSummary, StoreError> create_project_record(Conn& conn, std::string_view name);
Result<void, StoreError> insert_point(Conn& conn, const Point& point);
Result<void, StoreError> delete_point_row(Db& db, std::string_view point_id);
Result<std::int64_t, DbError> delete_project_row(Db& db, std::string_view project_id);
Result<void, StoreError> delete_series_row(Db& db, std::string_view series_id);
// Inside the caller's transaction: moves every instant of the series to (its minimum - row id).
Result<void, DbError> park_series_timestamps(Conn& conn, std::string_view series_id);

}  // namespace nvs::store
