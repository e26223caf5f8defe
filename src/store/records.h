#pragma once
// Records of projects, points, series and measurements: their row mappers and JSON forms.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "store/db.h"
#include "store/model.h"
#include "core/time_format.h"

namespace nvs::store {

// An immutable text shared between records (the series identifier of many measurements).
class SharedText {
 public:
  SharedText() : text_(empty()) {}
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}
  explicit SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }
  bool shares_with(const SharedText& other) const { return text_ == other.text_; }
  friend bool operator==(const SharedText& a, const SharedText& b) { return *a.text_ == *b.text_; }

 private:
  static const std::shared_ptr<const std::string>& empty();
  std::shared_ptr<const std::string> text_;
};

struct Project {
  std::string id;
  std::string name;
  UtcInstant created_at;
  UtcInstant last_opened_at;
};

struct ProjectSummary {
  std::string id;
  std::string name;
  UtcInstant created_at;
  UtcInstant last_opened_at;
  std::int64_t point_count = 0;
  bool is_demo = false;
};

struct Point {
  std::string id;
  std::string project_id;
  std::string name;
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude_m;
  PointCategory category = PointCategory::Cat1;
  std::optional<PointSize> size;
  std::optional<std::string> factor_sky;
  std::optional<std::string> factor_wind;
  std::optional<std::string> factor_slope;
  std::optional<std::string> factor_snow_cover;
  std::optional<std::string> factor_forest_cover;
  std::optional<bool> is_open_terrain;
  std::optional<std::string> notes;
  std::optional<std::string> infoclimat_station_id;
  std::optional<std::string> romma_station_id;
  UtcInstant created_at;
  std::int64_t series_count = 0;
};

struct LoggerSeries {
  std::string id;
  std::string point_id;
  SourceType source_type = SourceType::ElitechImport;
  SeriesRole role = SeriesRole::Primary;
  std::optional<std::string> logger_serial;
  UtcInstant imported_at;
  std::optional<std::string> raw_file_reference;
  std::int64_t clock_offset_seconds = 0;
  bool raw_timestamp_was_utc = false;
  std::optional<std::string> label;
  std::optional<std::int64_t> sample_interval_seconds;
  DateOrder date_order = DateOrder::DayFirst;
  bool date_format_uncertain = false;
  // The dates left no day/month question: written year first, or instants of a logger.
  bool dates_unambiguous = false;
  std::optional<std::string> data_license;
  std::optional<std::string> station_id;
  std::optional<UtcInstant> last_api_fetch_at;
  std::optional<std::string> content_fingerprint;
  std::int64_t measurement_count = 0;
};

struct Measurement {
  std::int64_t id = 0;  // 0 before insertion
  SharedText series_id;
  UtcInstant timestamp_utc;
  UtcInstant raw_timestamp;  // the raw time taken as UTC
  double temperature_celsius = 0;
  std::optional<double> humidity_percent;
  std::optional<double> rssi_dbm;
  std::optional<double> battery;
  std::optional<double> pressure_hpa;
  std::optional<double> wind_avg_kmh;
  std::optional<double> wind_gust_kmh;
  std::optional<double> wind_direction_degrees;
  std::optional<double> rain_mm;
  std::optional<double> solar_radiation;
};

// JSON forms: keys in fixed order, absent optionals as null, non-finite reals as null.
Json to_json(const Project& value);
Json to_json(const ProjectSummary& value);
Json to_json(const Point& value);
Json to_json(const LoggerSeries& value);
Json to_json(const Measurement& value);
Json json_number(double value);
Json json_number(const std::optional<double>& value);
Json json_text(const std::optional<std::string>& value);
Json json_instant(const std::optional<UtcInstant>& value);

// Row mappers: columns are found by name.
Result<ProjectSummary, DbError> map_project_summary_row(const Stmt& stmt, const ColumnMap& columns);
Result<Point, DbError> map_point_row(const Stmt& stmt, const ColumnMap& columns);
Result<LoggerSeries, DbError> map_series_row(const Stmt& stmt, const ColumnMap& columns);

// Maps the rows of one measurement query, sharing equal series identifiers between rows.
class MeasurementRowMapper {
 public:
  static Result<MeasurementRowMapper, DbError> for_statement(const Stmt& stmt);
  Result<Measurement, DbError> map(const Stmt& stmt);

 private:
  int id_ = 0, series_id_ = 0, timestamp_utc_ = 0, raw_timestamp_ = 0, temperature_ = 0;
  int optional_[9] = {};
  std::vector<SharedText> seen_;
};

// Reads an epoch-seconds column as an instant; out of range fails as an out-of-range integer.
Result<UtcInstant, DbError> read_instant(const Stmt& stmt, int index);
Result<std::optional<UtcInstant>, DbError> read_optional_instant(const Stmt& stmt, int index);

// Runs a prepared series query taking exactly two text parameters; its first row, or none.
Result<std::optional<LoggerSeries>, DbError> query_optional_series(Stmt& stmt, std::string_view first,
                                                                   std::string_view second);

}  // namespace nvs::store
