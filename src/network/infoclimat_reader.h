#pragma once
// The Infoclimat open-data answer (method get, format json, hourly data): status and error members,
// key refusals, the station choice, hourly records with their complements, sorting without repeated
// instants and the usual interval between records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/helpers.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"
#include "relay/infoclimat_error.h"

namespace nvs::network {

using relay::InfoclimatError;

struct InfoclimatRecord {
  NaiveDateTime timestamp_utc;  // UTC, whole seconds
  double temperature = 0;
  std::optional<double> humidity;
  std::optional<double> rssi;
  std::optional<double> battery;
  std::optional<std::string> source;
};

struct InfoclimatStationInfo {
  std::string id;
  std::optional<std::string> name;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> elevation;
  std::optional<std::string> license;
  std::optional<std::string> license_url;
};

struct InfoclimatAnswer {
  std::optional<std::int64_t> sample_interval_seconds;
  std::optional<InfoclimatStationInfo> station;
  std::string station_id;
  std::vector<InfoclimatRecord> records;  // sorted, one per instant
  std::vector<ImportWarning> warnings;
  std::vector<std::string> station_ids;
  std::uint64_t duplicates_removed = 0;
  std::uint64_t unreadable_complements = 0;
  bool from_csv = false;
};

// A record as received; a scalar is a JSON number, a text, or absent (null).
struct RawInfoclimatRecord {
  std::optional<std::string> dh_utc;
  std::optional<Json> temperature;
  std::optional<Json> humidite;
  std::optional<std::string> complements;
  std::optional<std::string> source;
};

struct InfoclimatConversion {
  std::vector<InfoclimatRecord> records;
  std::vector<ImportWarning> warnings;
  std::uint64_t unreadable_complements = 0;
};

InfoclimatConversion new_infoclimat_conversion(std::size_t capacity);

// Appends one record or one warning under `line_number`.
void convert_infoclimat_record(InfoclimatConversion& state, const RawInfoclimatRecord& raw,
                               std::uint64_t line_number);

// A number unchanged; a text trimmed, "," read as ".", empty or unreadable absent.
std::optional<double> infoclimat_number(const Json& scalar);

// "2024-03-01T06:00:00Z", "2024-03-01 06:00:00" or "2024-03-01 06:00"; no zone offset.
std::optional<NaiveDateTime> parse_infoclimat_datetime(std::string_view text);

// Stable sort by instant, then drops later records of an instant; answers how many were dropped.
std::uint64_t sort_dedup_infoclimat_records(std::vector<InfoclimatRecord>& records);

// The most frequent positive gap in whole seconds, the smaller on equal counts.
std::optional<std::int64_t> infoclimat_sample_interval(const std::vector<InfoclimatRecord>& records);

// null: ""; text: trimmed; array: its non-empty element texts joined by " ; "; else compact JSON.
std::string infoclimat_value_text(const Json& value);

// The complements object's latitude and longitude, when both read as numbers.
std::optional<std::pair<double, double>> infoclimat_complement_position(std::string_view complements);

Result<InfoclimatAnswer, InfoclimatError> parse_infoclimat_response(std::string_view text,
                                                                    std::optional<std::string_view> station);

}  // namespace nvs::network
