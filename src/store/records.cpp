/*
 * Converts stored rows into records and records into JSON. Row mapping takes a statement standing
 * on a row: small readers resolve a column name to an index and fetch a typed value, and the
 * mappers assemble those values and parse the enum texts. An unknown enum text or an out-of-range
 * instant ends the mapping with a DbError, so no half-filled record reaches the caller.
 * Measurements follow a separate path that resolves the column indices once per statement and
 * keeps the series identifiers already met, so rows of one series share one string.
 */
#include "store/records.h"

#include <sqlite3.h>

#include <cmath>

#include "store/internal.h"

namespace nvs::store {

// Default-constructed texts all point at this one string. It has to be a real, empty string and
// not a null pointer, because str() and the comparison dereference text_ without a check. The
// local static is built on first use, so it also works for a SharedText created during static
// initialisation.
const std::shared_ptr<const std::string>& SharedText::empty() {
  static const auto kEmpty = std::make_shared<const std::string>();
  return kEmpty;
}

// ---- JSON

Json json_number(double value) {
  // JSON has no notation for NaN or infinity, so they are turned into null before a number value
  // is built.
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

// A present value still goes through the double overload, so an optional holding NaN gives null
// just as an absent one does; a reader of the JSON can't tell the two apart.
Json json_number(const std::optional<double>& value) { return value ? json_number(*value) : Json(nullptr); }

Json json_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json json_instant(const std::optional<UtcInstant>& value) {
  return value ? Json(format_utc_rfc3339(*value)) : Json(nullptr);
}

Json to_json(const Project& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["created_at"] = format_utc_rfc3339(v.created_at);
  j["last_opened_at"] = format_utc_rfc3339(v.last_opened_at);
  return j;
}

Json to_json(const ProjectSummary& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["created_at"] = format_utc_rfc3339(v.created_at);
  j["last_opened_at"] = format_utc_rfc3339(v.last_opened_at);
  j["point_count"] = v.point_count;
  j["is_demo"] = v.is_demo;
  return j;
}

// Enums are written as their text form, and the three-state is_open_terrain keeps its states
// apart: null for unknown, otherwise true or false. Both branches of each conditional are wrapped
// in Json because the operator needs a common type.
Json to_json(const Point& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["project_id"] = v.project_id;
  j["name"] = v.name;
  j["latitude"] = json_number(v.latitude);
  j["longitude"] = json_number(v.longitude);
  j["altitude_m"] = json_number(v.altitude_m);
  j["category"] = std::string(to_text(v.category));
  j["size"] = v.size ? Json(std::string(to_text(*v.size))) : Json(nullptr);
  j["factor_sky"] = json_text(v.factor_sky);
  j["factor_wind"] = json_text(v.factor_wind);
  j["factor_slope"] = json_text(v.factor_slope);
  j["factor_snow_cover"] = json_text(v.factor_snow_cover);
  j["factor_forest_cover"] = json_text(v.factor_forest_cover);
  j["is_open_terrain"] = v.is_open_terrain ? Json(*v.is_open_terrain) : Json(nullptr);
  j["notes"] = json_text(v.notes);
  j["infoclimat_station_id"] = json_text(v.infoclimat_station_id);
  j["romma_station_id"] = json_text(v.romma_station_id);
  j["created_at"] = format_utc_rfc3339(v.created_at);
  j["series_count"] = v.series_count;
  return j;
}

// Both counters and flags are written as they stand in the record. measurement_count is not
// recomputed here, so a record that was not filled from a query shows its default of 0.
Json to_json(const LoggerSeries& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["point_id"] = v.point_id;
  j["source_type"] = std::string(to_text(v.source_type));
  j["role"] = std::string(to_text(v.role));
  j["logger_serial"] = json_text(v.logger_serial);
  j["imported_at"] = format_utc_rfc3339(v.imported_at);
  j["raw_file_reference"] = json_text(v.raw_file_reference);
  j["clock_offset_seconds"] = v.clock_offset_seconds;
  j["raw_timestamp_was_utc"] = v.raw_timestamp_was_utc;
  j["label"] = json_text(v.label);
  j["sample_interval_seconds"] = v.sample_interval_seconds ? Json(*v.sample_interval_seconds) : Json(nullptr);
  j["data_license"] = json_text(v.data_license);
  j["last_api_fetch_at"] = json_instant(v.last_api_fetch_at);
  j["station_id"] = json_text(v.station_id);
  j["date_order"] = std::string(to_text(v.date_order));
  j["date_format_uncertain"] = v.date_format_uncertain;
  j["dates_unambiguous"] = v.dates_unambiguous;
  j["content_fingerprint"] = json_text(v.content_fingerprint);
  j["measurement_count"] = v.measurement_count;
  return j;
}

// The temperature is mandatory in the record but can still come out as null, since a non-finite
// value passes through json_number like the optional ones. An unsaved measurement is written with
// id 0.
Json to_json(const Measurement& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["series_id"] = v.series_id.str();
  j["timestamp_utc"] = format_utc_rfc3339(v.timestamp_utc);
  j["raw_timestamp"] = format_utc_rfc3339(v.raw_timestamp);
  j["temperature_celsius"] = json_number(v.temperature_celsius);
  j["humidity_percent"] = json_number(v.humidity_percent);
  j["rssi_dbm"] = json_number(v.rssi_dbm);
  j["battery"] = json_number(v.battery);
  j["pressure_hpa"] = json_number(v.pressure_hpa);
  j["wind_avg_kmh"] = json_number(v.wind_avg_kmh);
  j["wind_gust_kmh"] = json_number(v.wind_gust_kmh);
  j["wind_direction_degrees"] = json_number(v.wind_direction_degrees);
  j["rain_mm"] = json_number(v.rain_mm);
  j["solar_radiation"] = json_number(v.solar_radiation);
  return j;
}

// ---- Row mapping

namespace {

// Common lookup behind the by-name readers below. Each of them checks this result before using the
// index, so a failed lookup is returned as the error and no column is read.
Result<int, DbError> col(const ColumnMap& columns, std::string_view name) { return columns.index(name); }

Result<std::string, DbError> text_col(const Stmt& s, const ColumnMap& c, std::string_view name) {
  auto i = col(c, name);
  if (!i) return err(std::move(i.error()));
  return s.get_text(*i);
}

// Differs from text_col only in the getter: the absent case comes back as an empty optional, which
// keeps a missing text distinct from an empty one.
Result<std::optional<std::string>, DbError> opt_text_col(const Stmt& s, const ColumnMap& c,
                                                         std::string_view name) {
  auto i = col(c, name);
  if (!i) return err(std::move(i.error()));
  return s.get_opt_text(*i);
}

Result<std::int64_t, DbError> int_col(const Stmt& s, const ColumnMap& c, std::string_view name) {
  auto i = col(c, name);
  if (!i) return err(std::move(i.error()));
  return s.get_int(*i);
}

Result<std::optional<std::int64_t>, DbError> opt_int_col(const Stmt& s, const ColumnMap& c,
                                                         std::string_view name) {
  auto i = col(c, name);
  if (!i) return err(std::move(i.error()));
  return s.get_opt_int(*i);
}

Result<double, DbError> real_col(const Stmt& s, const ColumnMap& c, std::string_view name) {
  auto i = col(c, name);
  if (!i) return err(std::move(i.error()));
  return s.get_real(*i);
}

Result<std::optional<double>, DbError> opt_real_col(const Stmt& s, const ColumnMap& c,
                                                    std::string_view name) {
  auto i = col(c, name);
  if (!i) return err(std::move(i.error()));
  return s.get_opt_real(*i);
}

// Goes through read_instant and not a plain integer read, so instants found by name get the same
// range check as those read by index.
Result<UtcInstant, DbError> instant_col(const Stmt& s, const ColumnMap& c, std::string_view name) {
  auto i = col(c, name);
  if (!i) return err(std::move(i.error()));
  return read_instant(s, *i);
}

// Any non-zero integer counts as true: 0 gives false, 1 and 2 both give true.
Result<bool, DbError> flag_col(const Stmt& s, const ColumnMap& c, std::string_view name) {
  auto v = int_col(s, c, name);
  if (!v) return err(std::move(v.error()));
  return *v != 0;
}

// Carries the model's own message into the database error type, so that mappers can return a
// single error type whichever step failed.
DbError model_conversion(const ModelError& e) { return conversion_error(e.text()); }

}  // namespace

Result<UtcInstant, DbError> read_instant(const Stmt& stmt, int index) {
  auto v = stmt.get_int(index);
  if (!v) return err(std::move(v.error()));
  auto instant = utc_from_epoch_seconds(*v);
  // An integer can be read correctly and still lie outside what an instant can hold. The message
  // names the value and the column index, so a refused value in column 4 ends with "out of range
  // at index 4".
  if (!instant)
    return err(DbError{SQLITE_RANGE,
                       "Integer " + std::to_string(*v) + " out of range at index " + std::to_string(index)});
  return *instant;
}

Result<std::optional<UtcInstant>, DbError> read_optional_instant(const Stmt& stmt, int index) {
  // NULL must be tested first, since absence is a valid result here while read_instant treats the
  // column as an integer that has to be there. A stored 0 is not absence: it is the epoch itself.
  if (stmt.is_null(index)) return std::optional<UtcInstant>();
  auto v = read_instant(stmt, index);
  if (!v) return err(std::move(v.error()));
  return std::optional<UtcInstant>(*v);
}

// point_count and is_demo are not table columns but aliases computed by kProjectSummarySelect, so
// a query used with this mapper has to supply both under these names.
Result<ProjectSummary, DbError> map_project_summary_row(const Stmt& s, const ColumnMap& c) {
  ProjectSummary p;
  NVS_TRY_ASSIGN(p.id, text_col(s, c, "id"));
  NVS_TRY_ASSIGN(p.name, text_col(s, c, "name"));
  NVS_TRY_ASSIGN(p.created_at, instant_col(s, c, "created_at"));
  NVS_TRY_ASSIGN(p.last_opened_at, instant_col(s, c, "last_opened_at"));
  NVS_TRY_ASSIGN(p.point_count, int_col(s, c, "point_count"));
  NVS_TRY_ASSIGN(p.is_demo, flag_col(s, c, "is_demo"));
  return p;
}

// Expects the shape of kPointSelect: the columns of points plus the computed series_count.
// Selecting from the table alone does not provide that last name.
Result<Point, DbError> map_point_row(const Stmt& s, const ColumnMap& c) {
  Point p;
  NVS_TRY_ASSIGN(p.id, text_col(s, c, "id"));
  NVS_TRY_ASSIGN(p.project_id, text_col(s, c, "project_id"));
  NVS_TRY_ASSIGN(p.name, text_col(s, c, "name"));
  NVS_TRY_ASSIGN(p.latitude, real_col(s, c, "latitude"));
  NVS_TRY_ASSIGN(p.longitude, real_col(s, c, "longitude"));
  NVS_TRY_ASSIGN(p.altitude_m, opt_real_col(s, c, "altitude_m"));
  std::string category_text;
  NVS_TRY_ASSIGN(category_text, text_col(s, c, "category"));
  auto category = parse_point_category(category_text);
  if (!category) return err(model_conversion(category.error()));
  p.category = *category;
  std::optional<std::string> size_text;
  NVS_TRY_ASSIGN(size_text, opt_text_col(s, c, "size"));
  // The parser takes an optional view, so a NULL size is passed on as an empty optional and the
  // parser decides what it means. The view points into size_text, which therefore has to stay
  // alive and unchanged until the parse is done.
  std::optional<std::string_view> size_view;
  if (size_text) size_view = *size_text;
  auto size = parse_point_size(size_view);
  if (!size) return err(model_conversion(size.error()));
  p.size = *size;
  NVS_TRY_ASSIGN(p.factor_sky, opt_text_col(s, c, "factor_sky"));
  NVS_TRY_ASSIGN(p.factor_wind, opt_text_col(s, c, "factor_wind"));
  NVS_TRY_ASSIGN(p.factor_slope, opt_text_col(s, c, "factor_slope"));
  NVS_TRY_ASSIGN(p.factor_snow_cover, opt_text_col(s, c, "factor_snow_cover"));
  NVS_TRY_ASSIGN(p.factor_forest_cover, opt_text_col(s, c, "factor_forest_cover"));
  std::optional<std::int64_t> open_terrain;
  NVS_TRY_ASSIGN(open_terrain, opt_int_col(s, c, "is_open_terrain"));
  // Assigned only when the column holds a value; otherwise the field stays empty, which means
  // unknown and not false.
  if (open_terrain) p.is_open_terrain = *open_terrain != 0;
  NVS_TRY_ASSIGN(p.notes, opt_text_col(s, c, "notes"));
  NVS_TRY_ASSIGN(p.infoclimat_station_id, opt_text_col(s, c, "infoclimat_station_id"));
  NVS_TRY_ASSIGN(p.romma_station_id, opt_text_col(s, c, "romma_station_id"));
  NVS_TRY_ASSIGN(p.created_at, instant_col(s, c, "created_at"));
  NVS_TRY_ASSIGN(p.series_count, int_col(s, c, "series_count"));
  return p;
}

// The `text` buffer is reused for source_type, role and date_order. Each value has to be parsed,
// and any error built from it, before the next read overwrites the buffer. The query must also
// supply measurement_count, which kSeriesSelect computes as a sum over series_months.
Result<LoggerSeries, DbError> map_series_row(const Stmt& s, const ColumnMap& c) {
  LoggerSeries v;
  NVS_TRY_ASSIGN(v.id, text_col(s, c, "id"));
  NVS_TRY_ASSIGN(v.point_id, text_col(s, c, "point_id"));
  std::string text;
  NVS_TRY_ASSIGN(text, text_col(s, c, "source_type"));
  auto source = parse_source_type(text);
  if (!source) return err(model_conversion(source.error()));
  v.source_type = *source;
  NVS_TRY_ASSIGN(text, text_col(s, c, "role"));
  auto role = parse_series_role(text);
  if (!role) return err(model_conversion(role.error()));
  v.role = *role;
  NVS_TRY_ASSIGN(v.logger_serial, opt_text_col(s, c, "logger_serial"));
  NVS_TRY_ASSIGN(v.imported_at, instant_col(s, c, "imported_at"));
  NVS_TRY_ASSIGN(v.raw_file_reference, opt_text_col(s, c, "raw_file_reference"));
  NVS_TRY_ASSIGN(v.clock_offset_seconds, int_col(s, c, "clock_offset_seconds"));
  NVS_TRY_ASSIGN(v.raw_timestamp_was_utc, flag_col(s, c, "raw_timestamp_was_utc"));
  NVS_TRY_ASSIGN(v.label, opt_text_col(s, c, "label"));
  NVS_TRY_ASSIGN(v.sample_interval_seconds, opt_int_col(s, c, "sample_interval_seconds"));
  NVS_TRY_ASSIGN(text, text_col(s, c, "date_order"));
  auto order = parse_date_order(text);
  // Unlike the two enums above, the error is composed here, with the rejected text quoted in it.
  if (!order) return err(conversion_error("ordre de date inconnu en base : « " + text + " »"));
  v.date_order = *order;
  NVS_TRY_ASSIGN(v.date_format_uncertain, flag_col(s, c, "date_format_uncertain"));
  NVS_TRY_ASSIGN(v.dates_unambiguous, flag_col(s, c, "dates_unambiguous"));
  NVS_TRY_ASSIGN(v.data_license, opt_text_col(s, c, "data_license"));
  NVS_TRY_ASSIGN(v.station_id, opt_text_col(s, c, "station_id"));
  // No by-name reader exists for optional instants, so the index is resolved here and handed to
  // read_optional_instant.
  auto fetch_index = col(c, "last_api_fetch_at");
  if (!fetch_index) return err(std::move(fetch_index.error()));
  NVS_TRY_ASSIGN(v.last_api_fetch_at, read_optional_instant(s, *fetch_index));
  NVS_TRY_ASSIGN(v.content_fingerprint, opt_text_col(s, c, "content_fingerprint"));
  NVS_TRY_ASSIGN(v.measurement_count, int_col(s, c, "measurement_count"));
  return v;
}

// Looks up the names once so that map() works with plain indices for every row. The indices belong
// to this statement's column layout, so the mapper must not be used on a query with another column
// order. A mapper built by default has all indices at 0 and would read the first column for
// everything.
Result<MeasurementRowMapper, DbError> MeasurementRowMapper::for_statement(const Stmt& stmt) {
  ColumnMap c(stmt);
  MeasurementRowMapper m;
  NVS_TRY_ASSIGN(m.id_, c.index("id"));
  NVS_TRY_ASSIGN(m.series_id_, c.index("series_id"));
  NVS_TRY_ASSIGN(m.timestamp_utc_, c.index("timestamp_utc"));
  NVS_TRY_ASSIGN(m.raw_timestamp_, c.index("raw_timestamp"));
  NVS_TRY_ASSIGN(m.temperature_, c.index("temperature_celsius"));
  // The order here must match `targets` in map(), because the two arrays are paired by position:
  // entry 3 is pressure_hpa in both. Swapping names in one array alone would put values into the
  // wrong fields without any error.
  static constexpr const char* kOptional[9] = {"humidity_percent",       "rssi_dbm",     "battery",
                                               "pressure_hpa",           "wind_avg_kmh", "wind_gust_kmh",
                                               "wind_direction_degrees", "rain_mm",      "solar_radiation"};
  for (int i = 0; i < 9; ++i) NVS_TRY_ASSIGN(m.optional_[i], c.index(kOptional[i]));
  return m;
}

Result<Measurement, DbError> MeasurementRowMapper::map(const Stmt& s) {
  Measurement m;
  // text_view gives back a bare view with no way to report a failure, so NULL and non-text values
  // are turned away first. get_text is called on this path just for the error it produces.
  if (s.is_null(series_id_) || sqlite3_column_type(s.raw(), series_id_) != SQLITE_TEXT) {
    auto bad = s.get_text(series_id_);
    return err(std::move(bad.error()));
  }
  std::string_view sid = s.text_view(series_id_);
  const SharedText* found = nullptr;
  // A linear scan suits a query covering few series: 1000 rows from two series leave two entries
  // to compare. An identifier is added only when no entry matches, so entries stay distinct and at
  // most one can match. Comparing sizes first skips the character comparison for most unequal
  // texts.
  for (const auto& t : seen_)
    if (t.str().size() == sid.size() && t.str() == sid) found = &t;
  if (found) {
    m.series_id = *found;
  } else {
    // `sid` is only a view of the current row's text, so it is copied into a string of its own
    // before being kept. The record then takes a copy of the SharedText, which shares that string
    // and keeps it alive after the mapper is gone.
    seen_.emplace_back(std::string(sid));
    m.series_id = seen_.back();
  }
  NVS_TRY_ASSIGN(m.id, s.get_int(id_));
  NVS_TRY_ASSIGN(m.timestamp_utc, read_instant(s, timestamp_utc_));
  NVS_TRY_ASSIGN(m.raw_timestamp, read_instant(s, raw_timestamp_));
  NVS_TRY_ASSIGN(m.temperature_celsius, s.get_real(temperature_));
  // Pointers to the fields of `m`, in the order of kOptional, so one loop can fill all nine from
  // the stored indices.
  std::optional<double>* targets[9] = {&m.humidity_percent,       &m.rssi_dbm,     &m.battery,
                                       &m.pressure_hpa,           &m.wind_avg_kmh, &m.wind_gust_kmh,
                                       &m.wind_direction_degrees, &m.rain_mm,      &m.solar_radiation};
  for (int i = 0; i < 9; ++i) NVS_TRY_ASSIGN(*targets[i], s.get_opt_real(optional_[i]));
  return m;
}

// Takes a single step, so when several rows match, the query's ORDER BY decides which one is
// returned. Finding no row is a success holding an empty optional; errors are kept for binding,
// stepping and mapping failures.
Result<std::optional<LoggerSeries>, DbError> query_optional_series(Stmt& stmt, std::string_view first,
                                                                   std::string_view second) {
  // Checked before binding because SQLite treats an unbound parameter as NULL: a query with three
  // parameters would otherwise run and quietly match on NULL. Such a query yields "Got 2, needed
  // 3".
  if (stmt.parameter_count() != 2)
    return err(DbError{SQLITE_RANGE, "Wrong number of parameters passed to query. Got 2, needed " +
                                         std::to_string(stmt.parameter_count())});
  if (auto r = stmt.bind(1, first); !r) return err(std::move(r.error()));
  if (auto r = stmt.bind(2, second); !r) return err(std::move(r.error()));
  auto row = stmt.step();
  if (!row) return err(std::move(row.error()));
  if (!*row) return std::optional<LoggerSeries>();
  ColumnMap columns(stmt);
  auto series = map_series_row(stmt, columns);
  if (!series) return err(std::move(series.error()));
  return std::optional<LoggerSeries>(std::move(*series));
}

}  // namespace nvs::store
