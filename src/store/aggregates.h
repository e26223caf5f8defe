#pragma once
// Day and month aggregates of the measurements, kept by triggers; stale day rows are recomputed
// before day rows are read. Bulk writers switch the row triggers off and rebuild once.

#include <cstdint>
#include <functional>
#include <map>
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

// Reads on a connection whose day rows are all exact.
using ExactDaysRead = std::function<Result<void, DbError>(Conn& conn)>;

// Runs `read` under the lock after the stale days are recomputed. On a reader lent by
// `Db::read()`, the writer recomputes them when its lock is free; while it is busy, `read` runs
// inside one read transaction where a temporary exact copy stands in for `series_days`.
Result<void, DbError> read_exact_days(Db& db, const ExactDaysRead& read);

// `read_exact_days` of `query` (exactly one parameter, bound to `key`), its rows as day rows.
Result<std::vector<SeriesDay>, DbError> refresh_and_read_series_days(Db& db, std::string_view query,
                                                                     std::string_view key);

// On a held connection: rewrites every stale day that still has measurements exactly, deletes the rest.
Result<void, DbError> recompute_stale_days(Conn& conn);

// The end state the insert triggers give, built row by row in insertion order.
class AggregateBuilder {
 public:
  void add(std::int64_t ts, double t);
  // Inserts the month and day rows of the series (which must have none).
  Result<void, DbError> write(Conn& conn, std::string_view series_id) const;

 private:
  struct Day {
    std::int64_t n;
    double sum, min, max;
    std::int64_t first, last;
  };
  std::map<std::int64_t, Day> days_;
  std::map<std::int64_t, std::int64_t> months_;
  std::int64_t last_day_ = INT64_MIN;
  std::map<std::int64_t, Day>::iterator day_it_ = days_.end();
  std::map<std::int64_t, std::int64_t>::iterator month_it_;
};

// Switches the connection's row triggers off until destroyed, but only when the database's
// triggers are exactly the known six (`ok()` tells): any other would be skipped too.
class RowTriggersOff {
 public:
  explicit RowTriggersOff(Conn& conn);
  ~RowTriggersOff();
  RowTriggersOff(const RowTriggersOff&) = delete;
  RowTriggersOff& operator=(const RowTriggersOff&) = delete;
  bool ok() const { return ok_; }

 private:
  Conn* conn_;
  bool ok_ = false;
};

// From this many rows on, an edit of one series switches the row triggers off and rebuilds it.
inline constexpr std::size_t kBulkEditRows = 2000;

// True when the database's only triggers are the six that keep the aggregates.
Result<bool, DbError> only_known_row_triggers(Conn& conn);

// On a held connection, inside the caller's transaction: rewrites the day rows of the series from
// its measurements and its month counts, bumping the version of every month row it had.
Result<void, DbError> rebuild_series_aggregates(Conn& conn, std::string_view series_id);

// SQL of the aggregate tables' upkeep, used by the schema migration.
std::string_view month_triggers_sql();
std::string_view day_triggers_sql();
std::string_view month_fill_sql();   // series without any month row, found from logger_series
std::string_view day_rebuild_sql();  // all day rows from scratch
std::string_view day_fill_sql();     // series with measurements but no day row, from logger_series
std::string_view stale_recompute_sql();

}  // namespace nvs::store
