#pragma once
// The stretch of data an analysis or export covers: asked for relative to the data or as a range
// of calendar days, resolved per call into UTC bounds, a label and a curve granularity.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"

namespace nvs::analysis {

struct TimeWindow {
  enum class Kind { Last7Days, Last30Days, CurrentYear, All, Custom };
  Kind kind = Kind::All;
  CivilDate from;  // Custom only
  CivilDate to;    // Custom only
};

enum class Granularity { Hour, Day, Week, Month };

struct ResolvedWindow {
  TimeWindow requested;
  std::string label;
  UtcInstant from_utc;
  UtcInstant to_utc;
  Granularity granularity = Granularity::Hour;
  bool covers_a_full_year = false;
};

inline constexpr std::int64_t kHourSpanLimit = 950'400;     // 11 days
inline constexpr std::int64_t kDaySpanLimit = 34'646'400;   // 401 days
inline constexpr std::int64_t kWeekSpanLimit = 94'694'400;  // 1,096 days
inline constexpr std::int64_t kFullYearSpan = 31'536'000;   // 365 days

// Reads the `window` argument; the failure is the reader's English complaint.
Result<TimeWindow, std::string> parse_time_window(const Json& value);
// {"kind", then "from" and "to" for a custom window}.
Json time_window_json(const TimeWindow& window);
std::string_view time_window_label(TimeWindow::Kind kind);

std::string_view granularity_text(Granularity g);
std::string_view granularity_label(Granularity g);
Granularity granularity_for_span(UtcInstant from, UtcInstant to);
// Whole seconds from `from` to `to`, fraction dropped.
std::int64_t span_seconds(UtcInstant from, UtcInstant to);

// Resolves against the selection's first and last instants; none when the selection has no data.
std::optional<ResolvedWindow> resolve_window(const TimeWindow& window, std::optional<UtcInstant> first,
                                             std::optional<UtcInstant> last);

Json resolved_window_json(const ResolvedWindow& window);

}  // namespace nvs::analysis
