#pragma once
// Day and month aggregates of the measurements, kept by triggers; stale day rows are recomputed
// before day rows are read.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/db.h"
#include "core/time_format.h"

namespace nvs::store {

// One UTC day of a series (or of a point's series summed), read from the first seven columns.
struct SeriesDay {
  std::int64_t day = 0;
  std::int64_t n = 0;
  double t_sum = 0;
  double t_min = 0;
  double t_max = 0;
  UtcInstant first_ts;
  UtcInstant last_ts;
};

// Day rows of one series, by day.
inline constexpr std::string_view kSeriesDaysQuery =
    "SELECT day, n, t_sum, t_min, t_max, first_ts, last_ts FROM series_days WHERE series_id = ?1 ORDER BY "
    "day";
// Day rows of all the series of a point, summed per day.
inline constexpr std::string_view kPointDaysQuery =
    "SELECT d.day, SUM(d.n), SUM(d.t_sum), MIN(d.t_min), MAX(d.t_max), MIN(d.first_ts), MAX(d.last_ts) "
    "FROM series_days d JOIN logger_series s ON s.id = d.series_id WHERE s.point_id = ?1 "
    "GROUP BY d.day ORDER BY d.day";

// Under the lock: recomputes stale days, then runs `query` (exactly one parameter, bound to `key`).
Result<std::vector<SeriesDay>, DbError> refresh_and_read_series_days(Db& db, std::string_view query,
                                                                     std::string_view key);

// On a held connection: rewrites every stale day that still has measurements exactly, deletes the rest.
Result<void, DbError> recompute_stale_days(Conn& conn);

// SQL of the aggregate tables' upkeep, used by the schema migration.
std::string_view month_triggers_sql();
std::string_view day_triggers_sql();
std::string_view month_fill_sql();   // series without any month row
std::string_view day_rebuild_sql();  // all day rows from scratch
std::string_view day_fill_sql();     // series with measurements but no day row
std::string_view stale_recompute_sql();

}  // namespace nvs::store
