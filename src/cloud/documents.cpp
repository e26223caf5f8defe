/*
 * Converts projects, points and series between the local store and the JSON documents that are
 * synchronised. On the way out, a store row becomes a plain synced struct and then JSON text; on
 * the way in, the text is parsed strictly into the same struct and then written to the store.
 * Parsing refuses a document at its first bad field, while applying is lenient and replaces
 * enumeration texts it does not know with defaults. A received series must first re-time the rows
 * already stored, and only then overwrite the series itself.
 */
#include "cloud/documents.h"

#include <limits>

#include "core/json_read.h"
#include "core/json_strict.h"
#include "crypto/sha256.h"
#include "store/errors.h"
#include "store/model.h"
#include "store/queries.h"
#include "store/series_repairs.h"
#include "store/series_writes.h"

namespace nvs::cloud {

namespace {

// Wraps the written text in the optional that the serialisers return; no branch here yields none.
std::optional<std::string> dump(const Json& j) { return write_json_exact(j); }

// The fields of one document object: required and optional members of every type used here.
class Fields {
 public:
  Fields(const Json& obj) : r_(obj), obj_(obj) {}
  bool text(const char* k, std::string& out) { return r_.text(k, out); }
  bool real(const char* k, double& out) { return r_.real(k, out); }
  bool opt_text(const char* k, std::optional<std::string>& out) { return r_.opt_text(k, out); }
  bool opt_real(const char* k, std::optional<double>& out) { return r_.opt_real(k, out); }
  bool opt_bool(const char* k, std::optional<bool>& out) { return r_.opt_bool(k, out); }
  // The presence test makes the field required: a missing key is recorded as an error before the
  // reader is asked.
  bool int64(const char* k, std::int64_t& out) { return present(k) && r_.int64_or_default(k, out); }
  bool boolean(const char* k, bool& out) { return present(k) && r_.boolean_or_default(k, out); }
  // An absent key and a null both succeed and leave `out` untouched. The value is read into a
  // local first, so a mistyped one fails without half-setting `out`.
  bool opt_int64(const char* k, std::optional<std::int64_t>& out) {
    auto it = obj_.find(k);
    if (it == obj_.end() || it->is_null()) return true;
    std::int64_t v = 0;
    if (!r_.int64_or_default(k, v)) return false;
    out = v;
    return true;
  }
  // An empty text means that no field failed. The message comes from the reader if it holds one,
  // otherwise from the missing-field text kept here; the parsers rely on this and not on the
  // result of their chain.
  std::string error() {
    return r_.error().empty() ? own_ : r_.take_error();
  }
  // Keeps the first failure only, and returns false so that it can end an `&&` chain.
  bool fail(std::string m) {
    if (own_.empty() && r_.error().empty()) own_ = std::move(m);
    return false;
  }

 private:
  bool present(const char* k) {
    if (obj_.contains(k)) return true;
    return fail(std::string("missing field `") + k + "`");
  }
  JsonRecordReader r_;
  // A reference, not a copy: the parsed object must outlive this helper, as it does in the
  // parsers, which hold both as locals.
  const Json& obj_;
  std::string own_;
};

Result<Json, std::string> parse_object(std::string_view bytes, const char* type_name, std::size_t ceiling) {
  auto v = parse_json_strict(bytes, ceiling);
  if (!v) return err(std::move(v.error()));
  if (!v->is_object()) return err(invalid_type_text(*v, std::string("struct ") + type_name));
  return std::move(*v);
}

Json measurement_json(const SyncedMeasurement& m) {
  Json j = Json::object();
  j["ts"] = m.ts;
  j["raw"] = m.raw;
  j["t"] = store::json_number(m.t);
  // Optional readings are left out when absent instead of being written as null, which keeps long
  // series short. With only humidity known, the element has the keys ts, raw, t and h. The
  // pointers refer into `m` and are used only during this call.
  const std::pair<const char*, const std::optional<double>*> opt[] = {
      {"h", &m.h}, {"rssi", &m.rssi}, {"bat", &m.bat}, {"p", &m.p},    {"w", &m.w},
      {"wg", &m.wg}, {"wd", &m.wd},   {"r", &m.r},     {"sol", &m.sol}};
  for (const auto& [key, value] : opt)
    if (*value) j[key] = store::json_number(**value);
  return j;
}

Result<SyncedMeasurement, std::string> read_synced_measurement(const Json& v) {
  if (!v.is_object()) return err(invalid_type_text(v, "struct SyncedMeasurement"));
  SyncedMeasurement m;
  // The `&&` chain reads the fields in order and stops at the first failure, so the error names
  // the first bad field. Its result is discarded because `error()` tells success from failure.
  Fields f(v);
  (void)(f.int64("ts", m.ts) && f.int64("raw", m.raw) && f.real("t", m.t) && f.opt_real("h", m.h) &&
      f.opt_real("rssi", m.rssi) && f.opt_real("bat", m.bat) && f.opt_real("p", m.p) && f.opt_real("w", m.w) &&
      f.opt_real("wg", m.wg) && f.opt_real("wd", m.wd) && f.opt_real("r", m.r) && f.opt_real("sol", m.sol));
  if (auto e = f.error(); !e.empty()) return err(std::move(e));
  return m;
}

// Goes through the application error, so the text handed up is the display text and not the
// store's own error.
std::string store_text(const store::StoreError& e) { return store::app_error_of(e).display(); }

}  // namespace

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

SyncedProject synced_project_of(const store::ProjectSummary& p) {
  return {p.id, p.name, p.created_at.seconds, p.last_opened_at.seconds};
}

SyncedPoint synced_point_of(const store::Point& p) {
  SyncedPoint d;
  d.id = p.id;
  d.project_id = p.project_id;
  d.name = p.name;
  d.latitude = p.latitude;
  d.longitude = p.longitude;
  d.altitude_m = p.altitude_m;
  d.category = std::string(store::to_text(p.category));
  // The size stays unset when the point has none; the category is always written.
  if (p.size) d.size = std::string(store::to_text(*p.size));
  d.factor_sky = p.factor_sky;
  d.factor_wind = p.factor_wind;
  d.factor_slope = p.factor_slope;
  d.factor_snow_cover = p.factor_snow_cover;
  d.factor_forest_cover = p.factor_forest_cover;
  d.is_open_terrain = p.is_open_terrain;
  d.notes = p.notes;
  d.infoclimat_station_id = p.infoclimat_station_id;
  d.romma_station_id = p.romma_station_id;
  // Instants travel as epoch seconds; `instant_of_seconds` turns them back on the receiving side.
  d.created_at = p.created_at.seconds;
  return d;
}

// Fills the description only. `measurements` stays empty here, and a caller that wants readings in
// the document adds them before serialising.
SyncedSeries synced_series_of(const store::LoggerSeries& s) {
  SyncedSeries d;
  d.id = s.id;
  d.point_id = s.point_id;
  d.source_type = std::string(store::to_text(s.source_type));
  d.role = std::string(store::to_text(s.role));
  d.logger_serial = s.logger_serial;
  d.imported_at = s.imported_at.seconds;
  d.raw_file_reference = s.raw_file_reference;
  d.clock_offset_seconds = s.clock_offset_seconds;
  d.raw_timestamp_was_utc = s.raw_timestamp_was_utc;
  d.label = s.label;
  d.sample_interval_seconds = s.sample_interval_seconds;
  d.date_order = std::string(store::to_text(s.date_order));
  d.date_format_uncertain = s.date_format_uncertain;
  d.data_license = s.data_license;
  d.station_id = s.station_id;
  if (s.last_api_fetch_at) d.last_api_fetch_at = s.last_api_fetch_at->seconds;
  d.content_fingerprint = s.content_fingerprint;
  return d;
}

std::optional<std::string> serialize_synced_project(const SyncedProject& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["created_at"] = d.created_at;
  j["last_opened_at"] = d.last_opened_at;
  return dump(j);
}

std::optional<std::string> serialize_synced_point(const SyncedPoint& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["project_id"] = d.project_id;
  j["name"] = d.name;
  j["latitude"] = store::json_number(d.latitude);
  j["longitude"] = store::json_number(d.longitude);
  j["altitude_m"] = store::json_number(d.altitude_m);
  j["category"] = d.category;
  j["size"] = store::json_text(d.size);
  j["factor_sky"] = store::json_text(d.factor_sky);
  j["factor_wind"] = store::json_text(d.factor_wind);
  j["factor_slope"] = store::json_text(d.factor_slope);
  j["factor_snow_cover"] = store::json_text(d.factor_snow_cover);
  j["factor_forest_cover"] = store::json_text(d.factor_forest_cover);
  // Three states travel: true, false, and null for a point where the question was not answered.
  j["is_open_terrain"] = d.is_open_terrain ? Json(*d.is_open_terrain) : Json(nullptr);
  j["notes"] = store::json_text(d.notes);
  j["infoclimat_station_id"] = store::json_text(d.infoclimat_station_id);
  j["romma_station_id"] = store::json_text(d.romma_station_id);
  j["created_at"] = d.created_at;
  return dump(j);
}

std::optional<std::string> serialize_synced_series(const SyncedSeries& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["point_id"] = d.point_id;
  j["source_type"] = d.source_type;
  j["role"] = d.role;
  j["logger_serial"] = store::json_text(d.logger_serial);
  j["imported_at"] = d.imported_at;
  j["raw_file_reference"] = store::json_text(d.raw_file_reference);
  j["clock_offset_seconds"] = d.clock_offset_seconds;
  j["raw_timestamp_was_utc"] = d.raw_timestamp_was_utc;
  j["label"] = store::json_text(d.label);
  j["sample_interval_seconds"] = d.sample_interval_seconds ? Json(*d.sample_interval_seconds) : Json(nullptr);
  j["date_order"] = d.date_order;
  j["date_format_uncertain"] = d.date_format_uncertain;
  j["data_license"] = store::json_text(d.data_license);
  j["station_id"] = store::json_text(d.station_id);
  j["last_api_fetch_at"] = d.last_api_fetch_at ? Json(*d.last_api_fetch_at) : Json(nullptr);
  j["content_fingerprint"] = store::json_text(d.content_fingerprint);
  Json list = Json::array();
  // The elements keep the order of the vector. An empty list is still written as an array, because
  // the parser refuses a series without this key.
  for (const auto& m : d.measurements) list.push_back(measurement_json(m));
  j["measurements"] = std::move(list);
  return dump(j);
}

Result<SyncedProject, std::string> parse_synced_project(std::string_view bytes) {
  auto obj = parse_object(bytes, "SyncedProject", json_answer_ceiling(bytes.size()));
  if (!obj) return err(std::move(obj.error()));
  SyncedProject d;
  Fields f(*obj);
  (void)(f.text("id", d.id) && f.text("name", d.name) && f.int64("created_at", d.created_at) &&
      f.int64("last_opened_at", d.last_opened_at));
  if (auto e = f.error(); !e.empty()) return err(std::move(e));
  return d;
}

Result<SyncedPoint, std::string> parse_synced_point(std::string_view bytes) {
  auto obj = parse_object(bytes, "SyncedPoint", json_answer_ceiling(bytes.size()));
  if (!obj) return err(std::move(obj.error()));
  SyncedPoint d;
  Fields f(*obj);
  (void)(f.text("id", d.id) && f.text("project_id", d.project_id) && f.text("name", d.name) &&
      f.real("latitude", d.latitude) && f.real("longitude", d.longitude) && f.opt_real("altitude_m", d.altitude_m) &&
      f.text("category", d.category) && f.opt_text("size", d.size) && f.opt_text("factor_sky", d.factor_sky) &&
      f.opt_text("factor_wind", d.factor_wind) && f.opt_text("factor_slope", d.factor_slope) &&
      f.opt_text("factor_snow_cover", d.factor_snow_cover) &&
      f.opt_text("factor_forest_cover", d.factor_forest_cover) && f.opt_bool("is_open_terrain", d.is_open_terrain) &&
      f.opt_text("notes", d.notes) && f.opt_text("infoclimat_station_id", d.infoclimat_station_id) &&
      f.opt_text("romma_station_id", d.romma_station_id) && f.int64("created_at", d.created_at));
  if (auto e = f.error(); !e.empty()) return err(std::move(e));
  return d;
}

Result<SyncedSeries, std::string> parse_synced_series(std::string_view bytes) {
  // A series uses the records ceiling, as the change list does, since its measurement list can be
  // long; projects and points use the answer ceiling.
  auto obj = parse_object(bytes, "SyncedSeries", json_records_ceiling(bytes.size()));
  if (!obj) return err(std::move(obj.error()));
  SyncedSeries d;
  Fields f(*obj);
  (void)(f.text("id", d.id) && f.text("point_id", d.point_id) && f.text("source_type", d.source_type) &&
      f.text("role", d.role) && f.opt_text("logger_serial", d.logger_serial) &&
      f.int64("imported_at", d.imported_at) && f.opt_text("raw_file_reference", d.raw_file_reference) &&
      f.int64("clock_offset_seconds", d.clock_offset_seconds) &&
      f.boolean("raw_timestamp_was_utc", d.raw_timestamp_was_utc) && f.opt_text("label", d.label) &&
      f.opt_int64("sample_interval_seconds", d.sample_interval_seconds) && f.text("date_order", d.date_order) &&
      f.boolean("date_format_uncertain", d.date_format_uncertain) && f.opt_text("data_license", d.data_license) &&
      f.opt_text("station_id", d.station_id) && f.opt_int64("last_api_fetch_at", d.last_api_fetch_at) &&
      f.opt_text("content_fingerprint", d.content_fingerprint));
  if (auto e = f.error(); !e.empty()) return err(std::move(e));
  // Read only once the plain fields have passed, so their errors are reported first. The key is
  // required and must hold an array, but the array may be empty.
  auto list = obj->find("measurements");
  if (list == obj->end()) return err(std::string("missing field `measurements`"));
  if (!list->is_array()) return err(invalid_type_text(*list, "a sequence"));
  d.measurements.reserve(list->size());
  for (const auto& element : *list) {
    auto m = read_synced_measurement(element);
    // One bad measurement refuses the whole series, so a document is never applied with some of
    // its readings dropped.
    if (!m) return err(std::move(m.error()));
    d.measurements.push_back(*m);
  }
  return d;
}

// Seconds outside the range that `utc_from_epoch_seconds` accepts give the default instant, so the
// caller always gets a value and no error.
UtcInstant instant_of_seconds(std::int64_t seconds) {
  if (auto t = utc_from_epoch_seconds(seconds)) return *t;
  return UtcInstant{};
}

std::vector<store::Measurement> measurements_from_synced(std::string_view series_id,
                                                         const std::vector<SyncedMeasurement>& elements) {
  std::vector<store::Measurement> rows;
  rows.reserve(elements.size());
  // Built once and assigned to every row. The synced measurements carry no series identifier of
  // their own, so it comes from the argument.
  const store::SharedText id{std::string(series_id)};
  for (const auto& e : elements) {
    store::Measurement m;
    m.series_id = id;
    m.timestamp_utc = instant_of_seconds(e.ts);
    m.raw_timestamp = instant_of_seconds(e.raw);
    m.temperature_celsius = e.t;
    m.humidity_percent = e.h;
    m.rssi_dbm = e.rssi;
    m.battery = e.bat;
    m.pressure_hpa = e.p;
    m.wind_avg_kmh = e.w;
    m.wind_gust_kmh = e.wg;
    m.wind_direction_degrees = e.wd;
    m.rain_mm = e.r;
    m.solar_radiation = e.sol;
    rows.push_back(std::move(m));
  }
  return rows;
}

Result<void, std::string> apply_synced_project(store::Db& db, const SyncedProject& d) {
  auto r = store::upsert_project(db, d.id, d.name, d.created_at, d.last_opened_at);
  if (!r) return err(store_text(r.error()));
  return {};
}

Result<void, std::string> apply_synced_point(store::Db& db, const SyncedPoint& d) {
  store::Point p;
  p.id = d.id;
  p.project_id = d.project_id;
  p.name = d.name;
  p.latitude = d.latitude;
  p.longitude = d.longitude;
  p.altitude_m = d.altitude_m;
  auto category = store::parse_point_category(d.category);
  // An unknown category text does not refuse the point: it is stored as Cat1.
  p.category = category ? *category : store::PointCategory::Cat1;
  std::optional<std::string_view> size_text;
  // The view points into `d.size`, which outlives its use here. Without a size the parser is given
  // none.
  if (d.size) size_text = *d.size;
  auto size = store::parse_point_size(size_text);
  // A size text that cannot be read leaves the point without a size instead of failing the whole
  // document.
  if (size) p.size = *size;
  p.factor_sky = d.factor_sky;
  p.factor_wind = d.factor_wind;
  p.factor_slope = d.factor_slope;
  p.factor_snow_cover = d.factor_snow_cover;
  p.factor_forest_cover = d.factor_forest_cover;
  p.is_open_terrain = d.is_open_terrain;
  p.notes = d.notes;
  p.infoclimat_station_id = d.infoclimat_station_id;
  p.romma_station_id = d.romma_station_id;
  p.created_at = instant_of_seconds(d.created_at);
  auto r = store::upsert_point(db, p);
  if (!r) return err(store_text(r.error()));
  return {};
}

namespace {

// A series re-timed on another device: its rows here take the new clock first, as the local swap of
// day and month or recalibration would, so each reading keeps its identifier (and the undo steps
// that name it) and the months that follow find it at its new instant. A re-timing refused here
// (a date that cannot be swapped, an instant in the way) leaves the rows to those months.
void follow_received_clock(store::Db& db, const SyncedSeries& d) {
  // Loaded before anything is written: the comparisons below need the clock the local rows were
  // stored with, and `stored` is not read again between the two steps.
  auto stored = store::load_series(db, d.id);
  if (!stored) return;  // new here: its rows come with its months
  // An order text that cannot be read gives none, and then no swap is tried.
  const auto order = store::parse_date_order(d.date_order);
  if (order && *order != stored->date_order) (void)store::swap_series_date_order(db, d.id);
  // The received offset itself is passed, not the difference: with 0 stored and 3600 received, the
  // call gets 3600. Equal offsets skip the call and leave the rows alone.
  if (d.clock_offset_seconds != stored->clock_offset_seconds)
    (void)store::recalibrate_series(db, d.id, d.clock_offset_seconds);
}

}  // namespace

Result<void, std::string> apply_synced_series(store::Db& db, const SyncedSeries& d) {
  // Must come before the upsert below. Once the series row holds the received order and offset,
  // the comparison would find no difference and the local rows would keep their old instants.
  follow_received_clock(db, d);
  store::LoggerSeries s;
  s.id = d.id;
  s.point_id = d.point_id;
  auto source = store::parse_source_type(d.source_type);
  // Unknown texts fall back to Manual here and to Primary for the role, so a value this program
  // does not know still leaves a usable series.
  s.source_type = source ? *source : store::SourceType::Manual;
  auto role = store::parse_series_role(d.role);
  s.role = role ? *role : store::SeriesRole::Primary;
  s.logger_serial = d.logger_serial;
  s.imported_at = instant_of_seconds(d.imported_at);
  s.raw_file_reference = d.raw_file_reference;
  s.clock_offset_seconds = d.clock_offset_seconds;
  s.raw_timestamp_was_utc = d.raw_timestamp_was_utc;
  s.label = d.label;
  s.sample_interval_seconds = d.sample_interval_seconds;
  // An unreadable order is stored as DayFirst, though it caused no swap above.
  s.date_order = store::parse_date_order(d.date_order).value_or(store::DateOrder::DayFirst);
  s.date_format_uncertain = d.date_format_uncertain;
  s.data_license = d.data_license;
  s.station_id = d.station_id;
  // Unlike `imported_at`, this instant is optional, so seconds out of range leave it unset instead
  // of giving the default instant.
  if (d.last_api_fetch_at) s.last_api_fetch_at = utc_from_epoch_seconds(*d.last_api_fetch_at);
  s.content_fingerprint = d.content_fingerprint;
  // The series and the readings from its document go to the store in one call; the list may be
  // empty when the document carries only the description.
  auto r = store::upsert_series_with_measurements(db, s, measurements_from_synced(d.id, d.measurements));
  if (!r) return err(store::app_error_of(r.error()).display());
  return {};
}

}  // namespace nvs::cloud
