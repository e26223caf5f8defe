/*
 * Compares the temperatures of several points over one window and produces their statistics,
 * curves and JSON text. gather_points first collects each point's fingerprint and whole-history
 * range, because the window is resolved against the combined range; finish_analysis then computes
 * the figures per point. Hourly curves come from raw samples and coarser ones from daily
 * aggregates, with raw samples filling in partly covered days. A shared CrossCache keeps
 * histories, recent windows and finished replies, guarded by its mutex and matched by data
 * fingerprints. Cache entries are replaced by changed copies, so a reader can go on using one
 * after releasing the lock.
 */
#include "analysis/crossing.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>

#include "core/helpers.h"
#include "store/queries.h"
#include "store/records.h"

namespace nvs::analysis {

namespace {

using store::DbError;
using store::SeriesDay;

// C++ division rounds toward zero, which would put times before 1970 in the wrong day. For -1 /
// 86400 the quotient is 0 with a remainder of -1, and the signs differ, so the result is lowered
// to -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// Whole-history figures of a point, read from exact day rows.
Result<PointHistory, DbError> read_point_history(store::Db& db, std::string_view point_id) {
  PointHistory h;
  const store::ExactDaysRead read = [&](store::Conn& conn) -> Result<void, DbError> {
    store::Stmt stmt;
    // An aggregate query without GROUP BY gives one row even when nothing matches, so a point
    // without days yields a count of 0 and null for the other columns.
    NVS_TRY_ASSIGN(stmt, conn.prepare("SELECT MIN(d.t_min), COALESCE(SUM(d.n), 0), MIN(d.first_ts), MAX(d.last_ts) "
                                      "FROM series_days d JOIN logger_series s ON s.id = d.series_id "
                                      "WHERE s.point_id = ?1"));
    NVS_TRY(stmt.bind(1, point_id));
    bool row = false;
    NVS_TRY_ASSIGN(row, stmt.step());
    if (!row) return {};
    NVS_TRY_ASSIGN(h.record_min_c, stmt.get_opt_real(0));
    std::int64_t total = 0;
    NVS_TRY_ASSIGN(total, stmt.get_int(1));
    // The count is brought to 0 if negative before the cast, which would otherwise turn it into a
    // huge unsigned number.
    h.total_measurement_count = total > 0 ? static_cast<std::uint64_t>(total) : 0;
    NVS_TRY_ASSIGN(h.history_first_utc, store::read_optional_instant(stmt, 2));
    NVS_TRY_ASSIGN(h.history_last_utc, store::read_optional_instant(stmt, 3));
    return {};
  };
  NVS_TRY(store::read_exact_days(db, read));
  return h;
}

// Expects samples in ascending time, as point_window_samples returns them; out of order, the same
// hour could open twice. Samples that are not finite are passed over, and an hour with no usable
// sample gets no bucket.
std::vector<CurveBucket> hourly_curve(const std::vector<TemperatureSample>& samples) {
  std::vector<CurveBucket> curve;
  std::int64_t current = 0;
  double sum = 0;
  for (const auto& s : samples) {
    if (!std::isfinite(s.temperature_celsius)) continue;
    const std::int64_t start = bucket_start(Granularity::Hour, s.timestamp_utc.seconds);
    if (curve.empty() || start != current) {
      // The mean of a bucket is set only once the next one opens. With 10 and 14 at 08h and then a
      // sample at 09h, the 09h sample closes the first bucket at 24 / 2 = 12.
      if (!curve.empty()) curve.back().mean_c = sum / static_cast<double>(curve.back().sample_count);
      curve.push_back(CurveBucket{UtcInstant{start, 0}, 0, s.temperature_celsius, s.temperature_celsius, 0});
      current = start;
      sum = 0;
    }
    CurveBucket& b = curve.back();
    sum += s.temperature_celsius;
    ++b.sample_count;
    if (s.temperature_celsius < b.min_c) b.min_c = s.temperature_celsius;
    if (s.temperature_celsius > b.max_c) b.max_c = s.temperature_celsius;
  }
  // No later sample closes the last bucket, so its mean is set here.
  if (!curve.empty()) curve.back().mean_c = sum / static_cast<double>(curve.back().sample_count);
  return curve;
}

// Adds up sums and counts and divides at the end, so days with more measurements weigh more: sums
// 10 and 0 with counts 1 and 3 give 2.5. Rows must be in day order, because only the last
// accumulator is compared with the new bucket.
std::vector<CurveBucket> day_rows_curve(const std::vector<SeriesDay>& rows, Granularity g) {
  struct Acc {
    std::int64_t start;
    double sum;
    std::int64_t n;
    double min, max;
  };
  std::vector<Acc> accs;
  for (const auto& r : rows) {
    // Skipping empty days also guarantees that the divisor below is not 0.
    if (r.n == 0) continue;
    const std::int64_t start = bucket_start(g, r.day * kSecondsPerDay);
    if (accs.empty() || accs.back().start != start) {
      accs.push_back(Acc{start, r.t_sum, r.n, r.t_min, r.t_max});
      continue;
    }
    Acc& a = accs.back();
    a.sum += r.t_sum;
    a.n += r.n;
    if (r.t_min < a.min) a.min = r.t_min;
    if (r.t_max > a.max) a.max = r.t_max;
  }
  std::vector<CurveBucket> curve;
  curve.reserve(accs.size());
  for (const auto& a : accs)
    curve.push_back(CurveBucket{UtcInstant{a.start, 0}, a.sum / static_cast<double>(a.n), a.min, a.max,
                                static_cast<std::uint64_t>(a.n)});
  return curve;
}

struct WindowFigures {
  SeriesStats stats;
  std::vector<CurveBucket> curve;
};

// Day rows cannot be split into hours, so only the hourly granularity reads the raw samples; the
// others work from the much shorter list of days.
Result<WindowFigures, DbError> window_figures(store::Db& db, std::string_view point_id, const ResolvedWindow& w) {
  WindowFigures f;
  if (w.granularity == Granularity::Hour) {
    std::vector<TemperatureSample> samples;
    NVS_TRY_ASSIGN(samples, point_window_samples(db, point_id, w.from_utc.seconds, w.to_utc.seconds));
    f.stats = compute_series_stats_of_samples(samples);
    f.curve = hourly_curve(samples);
  } else {
    std::vector<SeriesDay> rows;
    NVS_TRY_ASSIGN(rows, point_window_daily_rows(db, point_id, w.from_utc.seconds, w.to_utc.seconds));
    f.stats = series_stats_from_days(rows);
    f.curve = day_rows_curve(rows, w.granularity);
  }
  // The per-day detail is not written to the JSON, and the point goes into the cache, so its
  // memory is released here.
  f.stats.daily.clear();
  f.stats.daily.shrink_to_fit();
  return f;
}

Json date_or_null(const std::optional<CivilDate>& d) { return d ? Json(format_civil_date(*d)) : Json(nullptr); }

// What is known of a point before the window is resolved. The fingerprint travels with it so that
// later cache steps can check they concern the same data.
struct FirstPass {
  store::Point point;
  std::string fingerprint;
  PointHistory history;
  std::uint64_t manual_entry_series = 0;
};

// The returned pointer shares ownership, so the entry stays alive after the lock is released even
// if another caller replaces it in the map.
std::shared_ptr<const CrossCacheEntry> cache_lookup(CrossCache& cache, const std::string& point_id) {
  std::lock_guard lock(cache.mutex);
  auto it = cache.value.find(point_id);
  if (it == cache.value.end()) return nullptr;
  return it->second;
}

// On a hit, moves the window to the most recent place and answers its point.
std::shared_ptr<const CrossPoint> cache_take_window(CrossCache& cache, const std::string& point_id,
                                                    const std::string& fingerprint, std::int64_t start,
                                                    std::int64_t end, Granularity g) {
  std::lock_guard lock(cache.mutex);
  auto it = cache.value.find(point_id);
  // Windows computed on other data count as a miss.
  if (it == cache.value.end() || it->second->fingerprint != fingerprint) return nullptr;
  const auto& windows = it->second->windows;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    if (w.start != start || w.end != end || w.granularity != g) continue;
    // Copied before the entry is replaced below, since `w` and `windows` refer into the old one.
    auto point = w.point;
    // Windows are ordered from least to most recently used. One already at the back needs no move,
    // which spares the copy of the entry.
    if (i + 1 != windows.size()) {
      // The change is made on a copy because other callers may still be reading the old entry
      // without the lock.
      auto updated = std::make_shared<CrossCacheEntry>(*it->second);
      auto moved = updated->windows[i];
      updated->windows.erase(updated->windows.begin() + static_cast<std::ptrdiff_t>(i));
      updated->windows.push_back(std::move(moved));
      it->second = std::move(updated);
    }
    return point;
  }
  return nullptr;
}

void cache_store_window(CrossCache& cache, const std::string& point_id, const std::string& fingerprint,
                        CachedWindowResult result) {
  std::lock_guard lock(cache.mutex);
  auto it = cache.value.find(point_id);
  // The entry may have been replaced while the figures were being computed. A result that belongs
  // to another fingerprint is then dropped and not mixed with the newer data.
  if (it == cache.value.end() || it->second->fingerprint != fingerprint) return;
  auto updated = std::make_shared<CrossCacheEntry>(*it->second);
  // Two callers may have computed the same window at once; removing the earlier copy keeps one
  // result per window.
  std::erase_if(updated->windows, [&](const CachedWindowResult& w) {
    return w.start == result.start && w.end == result.end && w.granularity == result.granularity;
  });
  updated->windows.push_back(std::move(result));
  // The list grows by at most one per call, so removing a single window from the front, the least
  // recently used, restores the limit.
  if (updated->windows.size() > kCachedWindows) updated->windows.erase(updated->windows.begin());
  it->second = std::move(updated);
}

}  // namespace

std::string_view category_label(store::PointCategory category) {
  switch (category) {
    case store::PointCategory::Cat1: return "Fond de vallée / plateau plat ouvert";
    case store::PointCategory::Cat2: return "Dépression ouverte";
    case store::PointCategory::Cat3: return "Dépression fermée";
    case store::PointCategory::Cat4: return "Cuvette de haute montagne";
    case store::PointCategory::Col: return "Col";
    case store::PointCategory::Versants: return "Versants";
  }
  // A value that none of the cases covers gets an empty label.
  return "";
}

// Gives the start of the UTC hour, day, week or month holding `t`, in epoch seconds. All steps use
// floor division, so instants before 1970 fall in the right bucket as well.
std::int64_t bucket_start(Granularity g, std::int64_t t) {
  const std::int64_t day = floor_div(t, kSecondsPerDay);
  switch (g) {
    case Granularity::Hour: return floor_div(t, 3600) * 3600;
    case Granularity::Day: return day * kSecondsPerDay;
    case Granularity::Week: {
      // 1970-01-01 was a Thursday: day + 3 counts from a Monday.
      const std::int64_t since_monday = (day + 3) - floor_div(day + 3, 7) * 7;
      // For day 0 the distance is 3 - 0 = 3, which gives Monday 1969-12-29. For day 4, a Monday,
      // it is 7 - 7 = 0, so that day starts its own week.
      return (day - since_monday) * kSecondsPerDay;
    }
    case Granularity::Month: {
      CivilDate d = civil_from_days(day);
      d.day = 1;
      return days_from_civil(d) * kSecondsPerDay;
    }
  }
  return t;
}

// An empty optional marks the end of the rows, which keeps it apart from a database error.
Result<std::optional<TemperatureSample>, DbError> next_timestamp_temperature_row(store::Stmt& stmt) {
  for (;;) {
    bool row = false;
    NVS_TRY_ASSIGN(row, stmt.step());
    if (!row) return std::optional<TemperatureSample>{};
    std::int64_t seconds = 0;
    NVS_TRY_ASSIGN(seconds, stmt.get_int(0));
    std::optional<double> temperature;
    NVS_TRY_ASSIGN(temperature, stmt.get_opt_real(1));
    auto instant = utc_from_epoch_seconds(seconds);
    // A time that cannot be made into an instant is passed over and the loop goes on to the next
    // row; returning empty here would look like the end.
    if (!instant) continue;
    // A null temperature becomes NaN, so the sample keeps its time; the curve and day-row builders
    // later leave it out with their isfinite tests.
    return std::optional<TemperatureSample>{
        TemperatureSample{temperature ? *temperature : std::nan(""), *instant}};
  }
}

Result<std::vector<TemperatureSample>, DbError> point_window_samples(store::Db& db, std::string_view point_id,
                                                                    std::optional<std::int64_t> start,
                                                                    std::optional<std::int64_t> end) {
  std::string sql =
      "SELECT m.timestamp_utc, m.temperature_celsius FROM measurements m JOIN logger_series s ON s.id = m.series_id "
      "WHERE s.point_id = ?1";
  // Both bounds are inclusive and optional. They are integers written as decimal text, while the
  // point id, which is free text, is bound as a parameter.
  if (start) sql += " AND m.timestamp_utc >= " + to_decimal(*start);
  if (end) sql += " AND m.timestamp_utc <= " + to_decimal(*end);
  // The curve builder depends on this order, since samples from several series of the point are
  // merged here.
  sql += " ORDER BY m.timestamp_utc";
  // Declared before the statement, the guard is destroyed after it, so the connection stays locked
  // until the statement is gone.
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare(sql));
  NVS_TRY(stmt.bind(1, point_id));
  std::vector<TemperatureSample> samples;
  for (;;) {
    std::optional<TemperatureSample> s;
    NVS_TRY_ASSIGN(s, next_timestamp_temperature_row(stmt));
    if (!s) break;
    samples.push_back(*s);
  }
  return samples;
}

Result<std::vector<SeriesDay>, DbError> point_daily_aggregates(store::Db& db, std::string_view point_id,
                                                              std::optional<std::int64_t> first_day,
                                                              std::optional<std::int64_t> last_day) {
  // Merges the point's series into one row per day: counts and sums add up, and extremes and first
  // and last times are taken across the series. The columns follow the member order of SeriesDay.
  std::string sql =
      "SELECT d.day, SUM(d.n), SUM(d.t_sum), MIN(d.t_min), MAX(d.t_max), MIN(d.first_ts), MAX(d.last_ts) "
      "FROM series_days d JOIN logger_series s ON s.id = d.series_id WHERE s.point_id = ?1";
  if (first_day) sql += " AND d.day >= " + to_decimal(*first_day);
  if (last_day) sql += " AND d.day <= " + to_decimal(*last_day);
  sql += " GROUP BY d.day ORDER BY d.day";
  return store::refresh_and_read_series_days(db, sql, point_id);
}

// The map sorts by day, so the rows come out in ascending order whatever the order of the samples,
// and days without a finite temperature are absent.
std::vector<SeriesDay> day_rows_of_samples(const std::vector<TemperatureSample>& samples) {
  std::map<std::int64_t, SeriesDay> days;
  for (const auto& s : samples) {
    if (!std::isfinite(s.temperature_celsius)) continue;
    const std::int64_t day = day_number(s.timestamp_utc.seconds);
    auto [it, inserted] = days.try_emplace(day);
    SeriesDay& d = it->second;
    if (inserted) {
      // The first sample sets the extremes and times but leaves the count and sum at 0, because
      // the shared lines below add it like the others.
      d = SeriesDay{day, 0, 0, s.temperature_celsius, s.temperature_celsius, s.timestamp_utc, s.timestamp_utc};
    }
    ++d.n;
    d.t_sum += s.temperature_celsius;
    if (s.temperature_celsius < d.t_min) d.t_min = s.temperature_celsius;
    if (s.temperature_celsius > d.t_max) d.t_max = s.temperature_celsius;
    if (s.timestamp_utc < d.first_ts) d.first_ts = s.timestamp_utc;
    if (s.timestamp_utc > d.last_ts) d.last_ts = s.timestamp_utc;
  }
  std::vector<SeriesDay> rows;
  rows.reserve(days.size());
  for (auto& [day, row] : days) rows.push_back(row);
  return rows;
}

// Uses stored aggregates for whole days and raw samples for the partly covered ends. From 06:00 on
// day 10 to noon on day 12, day 11 comes from the aggregates, while day 10 from 06:00 and day 12
// up to noon are built from samples. Both bounds are inclusive, and a window whose end precedes
// its start gives no rows.
Result<std::vector<SeriesDay>, DbError> point_window_daily_rows(store::Db& db, std::string_view point_id,
                                                               std::int64_t start, std::int64_t end) {
  std::vector<SeriesDay> rows;
  if (end < start) return rows;
  const std::int64_t d0 = floor_div(start, kSecondsPerDay);
  const std::int64_t d1 = floor_div(end, kSecondsPerDay);
  const bool starts_at_midnight = start == d0 * kSecondsPerDay;
  // Since the end is inclusive, a full last day ends at second 86399 of that day, not at the next
  // midnight.
  const bool ends_at_day_end = end == d1 * kSecondsPerDay + kSecondsPerDay - 1;
  const std::int64_t first_whole = starts_at_midnight ? d0 : d0 + 1;
  const std::int64_t last_whole = ends_at_day_end ? d1 : d1 - 1;
  auto raw_days = [&](std::int64_t from, std::int64_t to) -> Result<std::vector<SeriesDay>, DbError> {
    std::vector<TemperatureSample> samples;
    NVS_TRY_ASSIGN(samples, point_window_samples(db, point_id, from, to));
    return day_rows_of_samples(samples);
  };
  // No day is wholly covered. From 18:00 on day 10 to 06:00 on day 11, first_whole is 11 and
  // last_whole is 10, so everything is read from samples.
  if (last_whole < first_whole) return raw_days(start, end);
  // Head, whole days and tail cover separate days and are appended in that order, so the result
  // stays sorted with one row per day.
  if (!starts_at_midnight) NVS_TRY_ASSIGN(rows, raw_days(start, first_whole * kSecondsPerDay - 1));
  std::vector<SeriesDay> whole;
  NVS_TRY_ASSIGN(whole, point_daily_aggregates(db, point_id, first_whole, last_whole));
  rows.insert(rows.end(), whole.begin(), whole.end());
  if (!ends_at_day_end) {
    std::vector<SeriesDay> tail;
    NVS_TRY_ASSIGN(tail, raw_days((last_whole + 1) * kSecondsPerDay, end));
    rows.insert(rows.end(), tail.begin(), tail.end());
  }
  return rows;
}

// Builds a text that stands for the state of the point's data: its series with their source types,
// then the number of months, the measurement count and the sum of versions. Four months, 900
// measurements and versions adding up to 12 end the text with "|4|900|12". The ORDER BY keeps the
// series part the same from one call to the next.
Result<std::string, DbError> point_data_fingerprint(store::Db& db, std::string_view point_id) {
  auto guard = db.lock();
  store::Stmt series;
  NVS_TRY_ASSIGN(series, guard->prepare("SELECT id, source_type FROM logger_series WHERE point_id = ?1 ORDER BY id"));
  NVS_TRY(series.bind(1, point_id));
  std::string text;
  for (bool first = true;; first = false) {
    bool row = false;
    NVS_TRY_ASSIGN(row, series.step());
    if (!row) break;
    if (!first) text += ',';
    text += series.text_view(0);
    text += ':';
    text += series.text_view(1);
  }
  store::Stmt months;
  NVS_TRY_ASSIGN(months, guard->prepare("SELECT COUNT(sm.month), COALESCE(SUM(sm.n), 0), COALESCE(SUM(sm.version), 0) "
                                        "FROM logger_series s LEFT JOIN series_months sm ON sm.series_id = s.id "
                                        "WHERE s.point_id = ?1"));
  NVS_TRY(months.bind(1, point_id));
  bool row = false;
  NVS_TRY_ASSIGN(row, months.step());
  // Three numbers are written in all cases, 0 standing in when there is no row, so the text keeps
  // its shape.
  for (int i = 0; i < 3; ++i) {
    std::int64_t v = 0;
    if (row) NVS_TRY_ASSIGN(v, months.get_int(i));
    text += '|';
    text += to_decimal(v);
  }
  return text;
}

namespace {

// `first` and `last` span the histories of all the points together and are what resolve_window
// receives; they stay unset when no point has data.
struct Gathered {
  std::vector<FirstPass> kept;
  std::optional<UtcInstant> first, last;
};

// The points, their data fingerprints and whole-history figures (cached per point).
Result<Gathered, AppError> gather_points(store::Db& db, CrossCache& cache, const std::vector<std::string>& point_ids) {
  Gathered g;
  auto& kept = g.kept;
  auto& first = g.first;
  auto& last = g.last;
  kept.reserve(point_ids.size());
  for (const auto& id : point_ids) {
    FirstPass p;
    auto point = store::load_point(db, id);
    if (!point) return err(store::app_error_of(point.error()));
    p.point = std::move(*point);
    // The fingerprint is read before the figures. If the data changes in between, the entry is
    // stored under the older fingerprint, and the next call finds a mismatch and reads again.
    auto fingerprint = point_data_fingerprint(db, id);
    if (!fingerprint) return err(store::app_error_of(fingerprint.error()));
    p.fingerprint = std::move(*fingerprint);
    auto entry = cache_lookup(cache, id);
    if (entry && entry->fingerprint == p.fingerprint) {
      p.history = entry->point_history;
      p.manual_entry_series = entry->manual_entry_series;
    } else {
      auto history = read_point_history(db, id);
      if (!history) return err(store::app_error_of(history.error()));
      p.history = *history;
      auto series = store::list_point_series(db, id);
      if (!series) return err(store::app_error_of(series.error()));
      for (const auto& s : *series)
        if (s.source_type == store::SourceType::ManualEntry) ++p.manual_entry_series;
      // A fresh entry has no windows, so replacing the old one also discards the windows computed
      // on the earlier data.
      auto fresh = std::make_shared<CrossCacheEntry>();
      fresh->fingerprint = p.fingerprint;
      fresh->point_history = p.history;
      fresh->manual_entry_series = p.manual_entry_series;
      // The lock covers only this insertion; the queries above run without holding it.
      std::lock_guard lock(cache.mutex);
      cache.value[id] = std::move(fresh);
    }
    // A point without history leaves the common range as it is.
    if (p.history.history_first_utc && p.history.history_last_utc) {
      if (!first || *p.history.history_first_utc < *first) first = p.history.history_first_utc;
      if (!last || *p.history.history_last_utc > *last) last = p.history.history_last_utc;
    }
    kept.push_back(std::move(p));
  }
  return g;
}

// Computes or fetches the figures of each point, in the order of `kept`. On a database error it
// fills `failure` and returns what it has so far, so the caller must test `failure` before using
// the result.
CrossAnalysis finish_analysis(store::Db& db, CrossCache& cache, std::vector<FirstPass>& kept,
                              std::optional<ResolvedWindow> window, std::chrono::steady_clock::time_point started,
                              std::optional<AppError>& failure) {
  CrossAnalysis result;
  result.window = std::move(window);
  for (auto& p : kept) {
    CrossPoint cp;
    if (result.window) {
      const auto& w = *result.window;
      auto cached = cache_take_window(cache, p.point.id, p.fingerprint, w.from_utc.seconds, w.to_utc.seconds,
                                      w.granularity);
      if (cached) {
        cp = *cached;
      } else {
        auto figures = window_figures(db, p.point.id, w);
        if (!figures) {
          failure = store::app_error_of(figures.error());
          return result;
        }
        cp.stats = std::move(figures->stats);
        cp.curve = std::move(figures->curve);
        cp.history = p.history;
        cp.manual_entry_series = p.manual_entry_series;
        // Stored before the name, category, size and altitude are filled in. Those are set below
        // from the freshly loaded point on hits and misses alike, so a renamed point shows its new
        // name even when its figures come from the cache.
        cache_store_window(cache, p.point.id, p.fingerprint,
                           CachedWindowResult{w.from_utc.seconds, w.to_utc.seconds, w.granularity,
                                              std::make_shared<const CrossPoint>(cp)});
      }
    } else {
      // Without a window there are no statistics or curve, only the history figures.
      cp.history = p.history;
      cp.manual_entry_series = p.manual_entry_series;
    }
    cp.point_id = p.point.id;
    cp.name = p.point.name;
    cp.category = p.point.category;
    cp.size = p.point.size;
    cp.altitude_m = p.point.altitude_m;
    // Counts points with no measurement in their whole history; a point that is merely empty
    // within this window is not included.
    if (cp.history.total_measurement_count == 0) ++result.points_without_data;
    result.points.push_back(std::move(cp));
  }
  if (result.points.size() > kReadablePoints)
    result.readability_warning = to_decimal(result.points.size()) +
                                 " courbes superposées : au-delà de " + to_decimal(kReadablePoints) +
                                 ", les couleurs se répètent et les tracés se recouvrent. Le graphique reste "
                                 "utilisable, sa lecture non.";
  result.elapsed_ms = elapsed_ms_since(started);
  return result;
}

// Changes to the database since the connection opened: its own (rows written, triggers included)
// and other connections' (the data version). Equal stamps mean equal data. Both counts belong to
// one connection and the analysis reads on any of several: the connection is part of the stamp.
Result<std::string, DbError> unchanged_data_stamp(store::Db& db) {
  auto guard = db.lock();
  store::Stmt version;
  NVS_TRY_ASSIGN(version, guard->prepare("PRAGMA data_version"));
  bool row = false;
  NVS_TRY_ASSIGN(row, version.step());
  std::int64_t other = 0;
  if (row) NVS_TRY_ASSIGN(other, version.get_int(0));
  return to_decimal(guard->serial()) + ":" + to_decimal(sqlite3_total_changes64(guard->raw())) + ":" +
         to_decimal(other);
}

// What a reply depends on: the points as shown, their data and the resolved window.
std::string reply_key(const std::vector<FirstPass>& kept, const std::optional<ResolvedWindow>& window) {
  std::string key;
  // Separators are written even for an absent size or altitude, so each value keeps its place and
  // neighbouring fields cannot run together: without them, "ab" and "c" would read the same as "a"
  // and "bc".
  for (const auto& p : kept) {
    key += p.point.id;
    key += '\x1f';
    key += p.fingerprint;
    key += '\x1f';
    key += p.point.name;
    key += '\x1f';
    key += store::to_text(p.point.category);
    key += '\x1f';
    if (p.point.size) key += store::to_text(*p.point.size);
    key += '\x1f';
    if (p.point.altitude_m) key += Json(*p.point.altitude_m).dump();
    key += '\x1e';
  }
  if (window) key += resolved_window_json(*window).dump();
  return key;
}

}  // namespace

Result<CrossAnalysis, AppError> build(store::Db& db, CrossCache& cache, const std::vector<std::string>& point_ids,
                                      const TimeWindow& window) {
  const auto started = std::chrono::steady_clock::now();
  Gathered g;
  NVS_TRY_ASSIGN(g, gather_points(db, cache, point_ids));
  std::optional<AppError> failure;
  // The window can be resolved only after gather_points has seen all the points, because it
  // depends on their combined first and last instants.
  auto result = finish_analysis(db, cache, g.kept, resolve_window(window, g.first, g.last), started, failure);
  if (failure) return err(std::move(*failure));
  return result;
}

// Looks for a finished reply under two keys before computing anything. The first needs only the
// database stamp and the request; the second needs each point's fingerprint and the resolved
// window, and so can still match after a change that concerns other points. A kept reply is
// returned word for word, including the elapsed_ms of the run that produced it.
Result<std::shared_ptr<const std::string>, AppError> build_serialized(store::Db& db, CrossCache& cache,
                                                                      const std::vector<std::string>& point_ids,
                                                                      const TimeWindow& window,
                                                                      const JsonTextWriter& write) {
  const auto started = std::chrono::steady_clock::now();
  // A window that does not move with the clock, over a database nobody changed since: the reply
  // kept for the same points and window stands, with no query at all.
  std::string still_key;
  if (window.kind == TimeWindow::Kind::All || window.kind == TimeWindow::Kind::Custom) {
    // The stamp is taken before the data is read. If rows are written while the analysis runs, the
    // next call gets a different stamp and does not find the text stored under this one.
    auto stamp = unchanged_data_stamp(db);
    if (!stamp) return err(store::app_error_of(stamp.error()));
    still_key = "S" + *stamp + time_window_json(window).dump();
    // The ids are added in the order given, so the same points in another order make another key,
    // as the order of the points in the reply would differ too.
    for (const auto& id : point_ids) (still_key += '\x1e') += id;
    std::lock_guard lock(cache.mutex);
    for (const auto& [k, text] : cache.replies)
      if (k == still_key) return text;
  }
  Gathered g;
  NVS_TRY_ASSIGN(g, gather_points(db, cache, point_ids));
  auto resolved = resolve_window(window, g.first, g.last);
  std::string key = reply_key(g.kept, resolved);
  {
    std::lock_guard lock(cache.mutex);
    for (const auto& [k, text] : cache.replies) {
      if (k != key) continue;
      // `text` refers to an element of the list, which the trimming below may remove, so the
      // pointer is copied first. The function returns right after changing the list and does not
      // continue the loop over it.
      auto found = text;
      // Files the reply under the current stamp as well, so that the next identical request can
      // skip the queries.
      if (!still_key.empty()) {
        cache.replies.emplace_back(std::move(still_key), found);
        while (cache.replies.size() > kCachedReplies) cache.replies.pop_front();
      }
      return found;
    }
  }
  std::optional<AppError> failure;
  // The cache is not locked as a whole during this step, so two callers may compute the same
  // reply; both get a valid text.
  auto result = finish_analysis(db, cache, g.kept, std::move(resolved), started, failure);
  if (failure) return err(std::move(*failure));
  auto text = write(serialize_cross_analysis(result));
  if (!text) return err(AppError::other(text.error()));
  // Callers share this text with the cache, so a reply pushed out of the list remains valid for
  // whoever still holds it.
  auto shared = std::make_shared<const std::string>(std::move(*text));
  std::lock_guard lock(cache.mutex);
  cache.replies.emplace_back(std::move(key), shared);
  // One reply can take two places in the list, one per key, and both count toward kCachedReplies.
  // The oldest entries leave first.
  if (!still_key.empty()) cache.replies.emplace_back(std::move(still_key), shared);
  while (cache.replies.size() > kCachedReplies) cache.replies.pop_front();
  return shared;
}

void serialize_curve_entry(Json& object, const std::vector<CurveBucket>& curve) {
  Json list = Json::array();
  for (const auto& b : curve) {
    Json j = Json::object();
    j["bucket_start_utc"] = format_utc_rfc3339(b.bucket_start_utc);
    j["mean_c"] = store::json_number(b.mean_c);
    j["min_c"] = store::json_number(b.min_c);
    j["max_c"] = store::json_number(b.max_c);
    j["sample_count"] = b.sample_count;
    list.push_back(std::move(j));
  }
  object["curve"] = std::move(list);
}

Json serialize_cross_point(const CrossPoint& p) {
  Json j = Json::object();
  j["point_id"] = p.point_id;
  j["name"] = p.name;
  j["category"] = std::string(store::to_text(p.category));
  j["category_label"] = std::string(category_label(p.category));
  j["size"] = p.size ? Json(std::string(store::to_text(*p.size))) : Json(nullptr);
  j["altitude_m"] = store::json_number(p.altitude_m);
  // The figures from here to max_amplitude_date concern the window; those from record_min_c to
  // history_last_utc concern the point's whole history. extreme_min_c and record_min_c can
  // therefore differ.
  j["measurement_count"] = p.stats.measurement_count;
  j["day_count"] = p.stats.day_count;
  j["first_utc"] = store::json_instant(p.stats.first_utc);
  j["last_utc"] = store::json_instant(p.stats.last_utc);
  j["extreme_min_c"] = store::json_number(p.stats.extreme_min_c);
  j["extreme_min_date"] = date_or_null(p.stats.extreme_min_date);
  j["mean_daily_min_c"] = store::json_number(p.stats.mean_daily_min_c);
  j["mean_amplitude_c"] = store::json_number(p.stats.mean_amplitude_c);
  j["max_amplitude_c"] = store::json_number(p.stats.max_amplitude_c);
  j["max_amplitude_date"] = date_or_null(p.stats.max_amplitude_date);
  j["record_min_c"] = store::json_number(p.history.record_min_c);
  j["total_measurement_count"] = p.history.total_measurement_count;
  j["history_first_utc"] = store::json_instant(p.history.history_first_utc);
  j["history_last_utc"] = store::json_instant(p.history.history_last_utc);
  j["manual_entry_series"] = p.manual_entry_series;
  serialize_curve_entry(j, p.curve);
  return j;
}

Json serialize_cross_analysis(const CrossAnalysis& a) {
  Json j = Json::object();
  // A null window tells the reader that no period was resolved, in which case the points carry
  // empty curves.
  j["window"] = a.window ? resolved_window_json(*a.window) : Json(nullptr);
  Json points = Json::array();
  for (const auto& p : a.points) points.push_back(serialize_cross_point(p));
  j["points"] = std::move(points);
  j["points_without_data"] = a.points_without_data;
  j["readability_warning"] = a.readability_warning ? Json(*a.readability_warning) : Json(nullptr);
  j["elapsed_ms"] = a.elapsed_ms;
  return j;
}

}  // namespace nvs::analysis
