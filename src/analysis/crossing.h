#pragma once
// Folder analysis/: statistics, cross analysis, monthly crossing and exports over the store.
// Uses core/, platform/ and store/.
// Cross analysis of several points over one time window: per-point statistics inside the window,
// the whole-history record and totals, and a curve of bucket means. Results are cached per point,
// keyed on a fingerprint of the point's data.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/stats.h"
#include "analysis/time_window.h"
#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "store/aggregates.h"
#include "store/db.h"
#include "store/model.h"

namespace nvs::analysis {

struct CurveBucket {
  UtcInstant bucket_start_utc;
  double mean_c = 0;
  double min_c = 0;
  double max_c = 0;
  std::uint64_t sample_count = 0;
};

struct PointHistory {
  std::optional<double> record_min_c;
  std::uint64_t total_measurement_count = 0;
  std::optional<UtcInstant> history_first_utc;
  std::optional<UtcInstant> history_last_utc;
};

struct CrossPoint {
  std::string point_id;
  std::string name;
  store::PointCategory category = store::PointCategory::Cat1;
  std::optional<store::PointSize> size;
  std::optional<double> altitude_m;
  SeriesStats stats;  // the window's statistics; `daily` is not kept
  PointHistory history;
  std::uint64_t manual_entry_series = 0;
  std::vector<CurveBucket> curve;
};

struct CrossAnalysis {
  std::optional<ResolvedWindow> window;
  std::vector<CrossPoint> points;
  std::uint64_t points_without_data = 0;
  std::optional<std::string> readability_warning;
  std::uint64_t elapsed_ms = 0;
};

struct CachedWindowResult {
  std::int64_t start = 0;
  std::int64_t end = 0;
  Granularity granularity = Granularity::Hour;
  std::shared_ptr<const CrossPoint> point;
};

struct CrossCacheEntry {
  std::string fingerprint;
  PointHistory point_history;
  std::uint64_t manual_entry_series = 0;
  std::vector<CachedWindowResult> windows;  // oldest use first, at most kCachedWindows
};

// Per-point cache of the analysis, shared by every command; entries are replaced whole. Also the
// last serialised replies, keyed on the points, their data and the resolved window.
struct CrossCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const CrossCacheEntry>> value;
  std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> replies;  // oldest first
};

inline constexpr std::size_t kCachedReplies = 8;

// Writes a value as JSON text, or answers the writer's message.
using JsonTextWriter = std::function<Result<std::string, std::string>(const Json&)>;

inline constexpr std::size_t kCachedWindows = 4;
inline constexpr std::size_t kReadablePoints = 8;

std::string_view category_label(store::PointCategory category);

// Runs the analysis; an unknown point id fails with NotFound("Point", id).
Result<CrossAnalysis, AppError> build(store::Db& db, CrossCache& cache, const std::vector<std::string>& point_ids,
                                      const TimeWindow& window);

// The analysis as JSON text: the text kept for the same points (as shown), data and resolved
// window when there is one, otherwise built, written with `write` and kept.
Result<std::shared_ptr<const std::string>, AppError> build_serialized(store::Db& db, CrossCache& cache,
                                                                      const std::vector<std::string>& point_ids,
                                                                      const TimeWindow& window,
                                                                      const JsonTextWriter& write);

// The data fingerprint of a point: "<id:source,...>|<month rows>|<sum n>|<sum version>".
Result<std::string, store::DbError> point_data_fingerprint(store::Db& db, std::string_view point_id);

// Day rows of a point over [start, end]: partial first and last days from the raw measurements,
// whole days from the day aggregates.
Result<std::vector<store::SeriesDay>, store::DbError> point_window_daily_rows(store::Db& db, std::string_view point_id,
                                                                             std::int64_t start, std::int64_t end);
// Samples of all the point's series, ascending by instant; both bounds included.
Result<std::vector<TemperatureSample>, store::DbError> point_window_samples(store::Db& db, std::string_view point_id,
                                                                          std::optional<std::int64_t> start,
                                                                          std::optional<std::int64_t> end);
// Day aggregates of the point, series merged per day, between optional day numbers.
Result<std::vector<store::SeriesDay>, store::DbError> point_daily_aggregates(store::Db& db, std::string_view point_id,
                                                                            std::optional<std::int64_t> first_day,
                                                                            std::optional<std::int64_t> last_day);

// The next (instant, temperature) row of a query selecting those two columns; rows whose instant
// is out of range are passed over; none at the end.
Result<std::optional<TemperatureSample>, store::DbError> next_timestamp_temperature_row(store::Stmt& stmt);

// Start of the curve bucket holding an instant, in epoch seconds.
std::int64_t bucket_start(Granularity granularity, std::int64_t epoch_seconds);

// Samples gathered per UTC day (non-finite temperatures left out), ascending.
std::vector<store::SeriesDay> day_rows_of_samples(const std::vector<TemperatureSample>& samples);

Json serialize_cross_point(const CrossPoint& point);
void serialize_curve_entry(Json& object, const std::vector<CurveBucket>& curve);
Json serialize_cross_analysis(const CrossAnalysis& analysis);

}  // namespace nvs::analysis
