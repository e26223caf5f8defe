#pragma once
// The share document "nvs-share/1": its records, its strict reader, its writer and the one-pass
// validation both sides apply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "share/share_error.h"

namespace nvs::share {

inline constexpr std::string_view kShareFormat = "nvs-share/1";
inline constexpr std::size_t kMaxSharePoints = 500;
inline constexpr std::size_t kMaxShareSeries = 200;
inline constexpr std::uint64_t kMaxShareMeasurements = 450'000;

enum class ShareMode { Points, PointsSeries };
std::string_view to_text(ShareMode mode);

struct SharedPoint {
  std::string name;
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude_m;
  std::string category;
  std::optional<std::string> size;
  std::optional<bool> is_open_terrain;
  std::optional<std::string> notes;
  std::optional<std::string> factor_sky;
  std::optional<std::string> factor_wind;
  std::optional<std::string> factor_slope;
  std::optional<std::string> factor_snow_cover;
  std::optional<std::string> factor_forest_cover;
  std::optional<std::string> origin_id;
};

// (raw logger time in Unix seconds, temperature in °C)
using SharedMeasurement = std::pair<std::int64_t, double>;

struct SharedSeries {
  std::uint64_t point_index = 0;
  std::string role;
  std::string source_type;
  std::int64_t clock_offset_seconds = 0;
  bool raw_timestamp_was_utc = false;
  std::optional<std::string> date_order;
  bool date_format_uncertain = false;
  std::optional<std::string> content_fingerprint;
  std::vector<SharedMeasurement> measurements;
};

struct ShareDocument {
  std::string format = std::string(kShareFormat);
  std::optional<std::int64_t> created_at;
  ShareMode mode = ShareMode::Points;
  std::optional<std::string> source_project;
  std::vector<SharedPoint> points;
  std::vector<SharedSeries> series;
};

// InvalidContent "JSON non conforme (…)" for anything the reader refuses.
Result<ShareDocument, ShareError> read_share_document(std::string_view json);
// The compact JSON text, keys in writing order.
std::string write_share_document(const ShareDocument& document);
// The first broken limit, as InvalidContent.
Result<void, ShareError> validate_share_document(const ShareDocument& document);
// The text-field rule: `max_chars` characters at most (at least 1 when required), no control or
// bidirectional formatting character, tabs and line breaks only when allowed, no < > when refused.
Result<void, ShareError> check_share_text(std::string_view field, const std::optional<std::string>& value,
                                          std::size_t max_chars, bool required, bool allow_line_breaks,
                                          bool refuse_angle_brackets);

}  // namespace nvs::share
