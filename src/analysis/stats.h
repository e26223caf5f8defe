#pragma once
// Summary statistics of temperature measurements: counts, extremes, means and per-UTC-day figures.
// Computed either from the measurements (`StatsAccumulator`) or from the stored day aggregates
// (`series_stats_from_days`); both give the same figures for the same data.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/json.h"
#include "store/aggregates.h"
#include "store/records.h"
#include "core/time_format.h"

namespace nvs::analysis {

struct DailyStat {
  CivilDate date;
  double min_c = 0;
  double mean_c = 0;
  double max_c = 0;
  double amplitude_c = 0;
  std::uint64_t measurement_count = 0;
};

struct SeriesStats {
  std::uint64_t measurement_count = 0;
  std::uint64_t day_count = 0;
  std::optional<UtcInstant> first_utc;
  std::optional<UtcInstant> last_utc;
  std::optional<double> extreme_min_c;
  std::optional<double> extreme_max_c;
  std::optional<double> mean_c;
  std::optional<double> mean_daily_min_c;
  std::optional<double> mean_daily_max_c;
  std::optional<double> mean_amplitude_c;
  std::optional<double> max_amplitude_c;
  std::optional<CivilDate> max_amplitude_date;
  std::optional<CivilDate> extreme_min_date;
  std::vector<DailyStat> daily;
};

// A temperature at a UTC instant.
struct TemperatureSample {
  double temperature_celsius = 0;
  UtcInstant timestamp_utc;
};

// Statistics from measurements, fed one item at a time in any order.
class StatsAccumulator {
 public:
  void add(double temperature_celsius, UtcInstant timestamp_utc);
  SeriesStats finish() const;

 private:
  struct Day {
    double min = 0;
    double max = 0;
    double sum = 0;
    std::uint64_t count = 0;
  };
  std::map<std::int64_t, Day> days_;
  std::uint64_t items_ = 0;
  std::optional<UtcInstant> first_;
  std::optional<UtcInstant> last_;
  double sum_ = 0;
  std::uint64_t finite_ = 0;
};

SeriesStats compute_series_stats_of_records(const std::vector<store::Measurement>& records);
SeriesStats compute_series_stats_of_samples(const std::vector<TemperatureSample>& samples);
// From day aggregate rows in ascending day order; rows with n = 0 are skipped.
SeriesStats series_stats_from_days(const std::vector<store::SeriesDay>& days);

// Means over the days of the finite values; none when no value is finite.
std::optional<double> mean_of_daily_minima(const std::vector<DailyStat>& daily);
std::optional<double> mean_of_daily_maxima(const std::vector<DailyStat>& daily);
std::optional<double> mean_of_daily_amplitudes(const std::vector<DailyStat>& daily);

// The statistics object; non-finite numbers and absent values as null.
Json serialize_series_stats(const SeriesStats& stats);
// Adds the member "stats" to an object.
void serialize_stats_entry(Json& object, const SeriesStats& stats);
// Adds the member "daily" to an object.
void serialize_daily_stats_entry(Json& object, const std::vector<DailyStat>& daily);
void to_json(Json& j, const SeriesStats& stats);

}  // namespace nvs::analysis
