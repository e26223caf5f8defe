/*
 * Reduces temperatures to per-day figures, derives the figures of the whole series and writes the
 * result as JSON. Measurements go through StatsAccumulator, which groups them by day number as
 * they arrive and builds the result in finish; stored day rows go through series_stats_from_days,
 * which merges figures already totalled. Both fill the daily list, the extremes and the overall
 * mean first, then call finish_from_daily, which reads these to add the dates and per-day means.
 */
#include "analysis/stats.h"

#include <cmath>
#include <limits>

namespace nvs::analysis {
namespace {

// Gives each day equal weight, however many measurements it holds. Daily values of 2, 4 and NaN
// give 3, as the NaN is left out of both the sum and the divisor.
template <class Pick>
std::optional<double> mean_of_finite(const std::vector<DailyStat>& daily, Pick pick) {
  double sum = 0;
  std::uint64_t n = 0;
  for (const auto& d : daily) {
    const double v = pick(d);
    if (!std::isfinite(v)) continue;
    sum += v;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

// Dates and means derived from the daily list, shared by both computations.
void finish_from_daily(SeriesStats& s) {
  s.day_count = s.daily.size();
  if (s.extreme_min_c) {
    for (const auto& d : s.daily) {
      // Exact equality is enough because the extreme was copied from one of these days. With the
      // days in ascending order, the earliest one wins a tie.
      if (d.min_c == *s.extreme_min_c) {
        s.extreme_min_date = d.date;
        break;
      }
    }
  }
  if (!s.daily.empty()) {
    const DailyStat* best = &s.daily.front();
    for (const auto& d : s.daily) {
      // The strict comparison keeps the first of equal amplitudes: 8, 11, 11 picks the second day.
      if (d.amplitude_c > best->amplitude_c) best = &d;
    }
    s.max_amplitude_c = best->amplitude_c;
    s.max_amplitude_date = best->date;
  }
  s.mean_daily_min_c = mean_of_daily_minima(s.daily);
  s.mean_daily_max_c = mean_of_daily_maxima(s.daily);
  s.mean_amplitude_c = mean_of_daily_amplitudes(s.daily);
}

CivilDate date_of_day(std::int64_t day) {
  const std::int64_t lo = day_number(min_epoch_seconds());
  const std::int64_t hi = day_number(max_epoch_seconds());
  // A day outside the range of the time limits gets the default date instead of being converted.
  if (day < lo || day > hi) return CivilDate{};
  return civil_from_days(day);
}

Json date_json(const std::optional<CivilDate>& date) {
  return date ? Json(format_civil_date(*date)) : Json(nullptr);
}

}  // namespace

// A non-finite temperature still counts in items_ and can widen first_ and last_, but creates no
// day and enters no sum. Adding 10 and a NaN gives a measurement_count of 2 and a mean_c of 10.
void StatsAccumulator::add(double temperature_celsius, UtcInstant timestamp_utc) {
  ++items_;
  if (!first_ || timestamp_utc < *first_) first_ = timestamp_utc;
  if (!last_ || timestamp_utc > *last_) last_ = timestamp_utc;
  if (!std::isfinite(temperature_celsius)) return;
  auto [it, fresh] = days_.try_emplace(day_number(timestamp_utc.seconds));
  Day& d = it->second;
  // A new Day holds zeros, and 0 would stand as the minimum of a day with 5 and 8. The infinities
  // let the first value set both bounds.
  if (fresh) {
    d.min = std::numeric_limits<double>::infinity();
    d.max = -std::numeric_limits<double>::infinity();
  }
  if (temperature_celsius < d.min) d.min = temperature_celsius;
  if (temperature_celsius > d.max) d.max = temperature_celsius;
  d.sum += temperature_celsius;
  ++d.count;
  sum_ += temperature_celsius;
  ++finite_;
}

// Leaves the accumulator unchanged, so more values may be added and finish called again. The map
// yields days in ascending order, which decides ties in finish_from_daily, and a day exists only
// once it has a finite value, so its count is at least 1.
SeriesStats StatsAccumulator::finish() const {
  SeriesStats s;
  s.measurement_count = items_;
  s.first_utc = first_;
  s.last_utc = last_;
  s.daily.reserve(days_.size());
  for (const auto& [day, d] : days_) {
    s.daily.push_back(DailyStat{date_of_day(day), d.min, d.sum / static_cast<double>(d.count), d.max,
                                d.max - d.min, d.count});
    if (!s.extreme_min_c || d.min < *s.extreme_min_c) s.extreme_min_c = d.min;
    if (!s.extreme_max_c || d.max > *s.extreme_max_c) s.extreme_max_c = d.max;
  }
  // Weighted by measurement, not by day: one value of 10 on a day and three of 20 on the next give
  // 17.5, where averaging the two daily means would give 15.
  if (finite_ > 0) s.mean_c = sum_ / static_cast<double>(finite_);
  finish_from_daily(s);
  return s;
}

SeriesStats compute_series_stats_of_records(const std::vector<store::Measurement>& records) {
  StatsAccumulator acc;
  for (const auto& m : records) acc.add(m.temperature_celsius, m.timestamp_utc);
  return acc.finish();
}

SeriesStats compute_series_stats_of_samples(const std::vector<TemperatureSample>& samples) {
  StatsAccumulator acc;
  for (const auto& m : samples) acc.add(m.temperature_celsius, m.timestamp_utc);
  return acc.finish();
}

// The daily list keeps the order of the rows, so ascending input is what makes the earliest day
// win a tied date. first_utc and last_utc are compared row by row and don't depend on it.
SeriesStats series_stats_from_days(const std::vector<store::SeriesDay>& days) {
  SeriesStats s;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0;
  std::int64_t n = 0;
  for (const auto& row : days) {
    // Such a row would divide by zero for its mean, and its bounds must not reach the extremes.
    if (row.n == 0) continue;
    s.daily.push_back(DailyStat{date_of_day(row.day), row.t_min, row.t_sum / static_cast<double>(row.n),
                                row.t_max, row.t_max - row.t_min, static_cast<std::uint64_t>(row.n)});
    if (row.t_min < min) min = row.t_min;
    if (row.t_max > max) max = row.t_max;
    sum += row.t_sum;
    n += row.n;
    if (!s.first_utc || row.first_ts < *s.first_utc) s.first_utc = row.first_ts;
    if (!s.last_utc || row.last_ts > *s.last_utc) s.last_utc = row.last_ts;
  }
  // With no row kept, returning here keeps the starting infinities and a 0/0 mean out of the
  // result.
  if (s.daily.empty()) return SeriesStats{};
  s.measurement_count = static_cast<std::uint64_t>(n);
  s.extreme_min_c = min;
  s.extreme_max_c = max;
  s.mean_c = sum / static_cast<double>(n);
  finish_from_daily(s);
  return s;
}

std::optional<double> mean_of_daily_minima(const std::vector<DailyStat>& daily) {
  return mean_of_finite(daily, [](const DailyStat& d) { return d.min_c; });
}

std::optional<double> mean_of_daily_maxima(const std::vector<DailyStat>& daily) {
  return mean_of_finite(daily, [](const DailyStat& d) { return d.max_c; });
}

std::optional<double> mean_of_daily_amplitudes(const std::vector<DailyStat>& daily) {
  return mean_of_finite(daily, [](const DailyStat& d) { return d.amplitude_c; });
}

void serialize_daily_stats_entry(Json& object, const std::vector<DailyStat>& daily) {
  Json list = Json::array();
  for (const auto& d : daily) {
    Json j = Json::object();
    j["date"] = format_civil_date(d.date);
    j["min_c"] = store::json_number(d.min_c);
    j["mean_c"] = store::json_number(d.mean_c);
    j["max_c"] = store::json_number(d.max_c);
    j["amplitude_c"] = store::json_number(d.amplitude_c);
    j["measurement_count"] = d.measurement_count;
    list.push_back(std::move(j));
  }
  object["daily"] = std::move(list);
}

Json serialize_series_stats(const SeriesStats& s) {
  Json j = Json::object();
  j["measurement_count"] = s.measurement_count;
  j["day_count"] = s.day_count;
  j["first_utc"] = store::json_instant(s.first_utc);
  j["last_utc"] = store::json_instant(s.last_utc);
  j["extreme_min_c"] = store::json_number(s.extreme_min_c);
  j["extreme_max_c"] = store::json_number(s.extreme_max_c);
  j["mean_c"] = store::json_number(s.mean_c);
  j["mean_daily_min_c"] = store::json_number(s.mean_daily_min_c);
  j["mean_daily_max_c"] = store::json_number(s.mean_daily_max_c);
  j["mean_amplitude_c"] = store::json_number(s.mean_amplitude_c);
  j["max_amplitude_c"] = store::json_number(s.max_amplitude_c);
  j["max_amplitude_date"] = date_json(s.max_amplitude_date);
  j["extreme_min_date"] = date_json(s.extreme_min_date);
  serialize_daily_stats_entry(j, s.daily);
  return j;
}

void serialize_stats_entry(Json& object, const SeriesStats& stats) {
  object["stats"] = serialize_series_stats(stats);
}

// Replaces the whole of j, whereas serialize_stats_entry sets one member and leaves the others.
void to_json(Json& j, const SeriesStats& stats) { j = serialize_series_stats(stats); }

}  // namespace nvs::analysis
