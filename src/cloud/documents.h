#pragma once
// The JSON documents of projects, points and series kept in cloud records: built from the store,
// written in exact bytes (fixed key order, compact, "45.0", absent values as null), read back
// strictly and applied to the store; and the content hash that tells a changed document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/db.h"
#include "store/records.h"

namespace nvs::cloud {

struct SyncedProject {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t last_opened_at = 0;
};

struct SyncedPoint {
  std::string id;
  std::string project_id;
  std::string name;
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude_m;
  std::string category;
  std::optional<std::string> size;
  std::optional<std::string> factor_sky;
  std::optional<std::string> factor_wind;
  std::optional<std::string> factor_slope;
  std::optional<std::string> factor_snow_cover;
  std::optional<std::string> factor_forest_cover;
  std::optional<bool> is_open_terrain;
  std::optional<std::string> notes;
  std::optional<std::string> infoclimat_station_id;
  std::optional<std::string> romma_station_id;
  std::int64_t created_at = 0;
};

struct SyncedMeasurement {
  std::int64_t ts = 0;
  std::int64_t raw = 0;
  double t = 0;
  std::optional<double> h, rssi, bat, p, w, wg, wd, r, sol;
};

struct SyncedSeries {
  std::string id;
  std::string point_id;
  std::string source_type;
  std::string role;
  std::optional<std::string> logger_serial;
  std::int64_t imported_at = 0;
  std::optional<std::string> raw_file_reference;
  std::int64_t clock_offset_seconds = 0;
  bool raw_timestamp_was_utc = false;
  std::optional<std::string> label;
  std::optional<std::int64_t> sample_interval_seconds;
  std::string date_order;
  bool date_format_uncertain = false;
  std::optional<std::string> data_license;
  std::optional<std::string> station_id;
  std::optional<std::int64_t> last_api_fetch_at;
  std::optional<std::string> content_fingerprint;
  std::vector<SyncedMeasurement> measurements;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Documents of local records (series documents carry an empty measurement list).
SyncedProject synced_project_of(const store::ProjectSummary& project);
SyncedPoint synced_point_of(const store::Point& point);
SyncedSeries synced_series_of(const store::LoggerSeries& series);

// The document's bytes; none when the writer fails (a text that is not UTF-8).
std::optional<std::string> serialize_synced_project(const SyncedProject& doc);
std::optional<std::string> serialize_synced_point(const SyncedPoint& doc);
std::optional<std::string> serialize_synced_series(const SyncedSeries& doc);

// Strict readers: keys in any order, unknown keys ignored, a repeated key, a missing required key
// or a wrong type refused with the JSON reader's message.
Result<SyncedProject, std::string> parse_synced_project(std::string_view bytes);
Result<SyncedPoint, std::string> parse_synced_point(std::string_view bytes);
Result<SyncedSeries, std::string> parse_synced_series(std::string_view bytes);

// Seconds to an instant; a day outside the store's range gives 1970-01-01 00:00:00.
UtcInstant instant_of_seconds(std::int64_t seconds);
std::vector<store::Measurement> measurements_from_synced(std::string_view series_id,
                                                         const std::vector<SyncedMeasurement>& elements);

// Upserts into the store; the error is the store's text.
Result<void, std::string> apply_synced_project(store::Db& db, const SyncedProject& doc);
Result<void, std::string> apply_synced_point(store::Db& db, const SyncedPoint& doc);
Result<void, std::string> apply_synced_series(store::Db& db, const SyncedSeries& doc);

}  // namespace nvs::cloud
