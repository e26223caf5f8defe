/*
 * Reads the measurements of one series by page, finds its gaps, and repairs its times when the
 * logger clock or the day/month order was wrong. `raw_timestamp` is the source and `timestamp_utc`
 * is derived from it as raw plus the series offset: recalibrate_series changes the offset,
 * swap_series_date_order changes the raw times, and both then recompute the derived column. As
 * instants are unique within a series, both first move its rows out of the way with park_below and
 * then call retime. Each takes the Db lock and does its writes in one transaction, with the
 * aggregates rebuilt before the commit.
 */
#include "store/series_repairs.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/helpers.h"
#include "store/aggregates.h"
#include "store/queries.h"
#include "store/series_writes.h"

namespace nvs::store {
namespace {

// Evaluates `expr` once, returns its error from the calling function, or else moves the value into
// a new variable `var`. It expands to several statements, so it cannot be the body of an unbraced
// `if`, and a name can be used once per scope; that is why many statements below sit in their own
// braces.
#define REPAIR_LET(var, expr)                                    \
  auto var##_r_ = (expr);                                        \
  if (!var##_r_) return ::nvs::err(std::move(var##_r_.error())); \
  auto var = std::move(*var##_r_)

Result<bool, DbError> series_exists(Conn& conn, std::string_view series_id) {
  REPAIR_LET(stmt, conn.prepare("SELECT 1 FROM logger_series WHERE id = ?1"));
  NVS_TRY(stmt.bind(1, series_id));
  return stmt.step();
}

// Moves every instant of the series below both `new_minimum` and its current minimum, each row to
// (that bound - its id), so that no re-timed instant can meet a parked one.
Result<void, DbError> park_below(Conn& conn, std::string_view series_id, std::int64_t new_minimum) {
  // The unique index is checked row by row, so moving rows directly could hit a neighbour. Take
  // ids 1 and 2 at 1000 and 4600, to be moved by 3600: the first would land on 4600, still taken.
  // Here new_minimum is 4600 and the bound MIN(4600, 1000) = 1000, so they are parked at 999 and
  // 998, and retime then sets 4600 and 8200. Distinct ids keep the parked instants distinct.
  REPAIR_LET(stmt,
             conn.prepare("UPDATE measurements SET timestamp_utc = "
                          "MIN(?2, (SELECT MIN(timestamp_utc) FROM measurements WHERE series_id = ?1)) - id "
                          "WHERE series_id = ?1"));
  NVS_TRY(stmt.bind(1, series_id));
  NVS_TRY(stmt.bind(2, new_minimum));
  return stmt.run();
}

Result<std::int64_t, DbError> retime(Conn& conn, std::string_view series_id, std::int64_t offset) {
  // Starts from the raw time and not from the current instant, so offsets do not add up: 3600
  // followed by 7200 gives raw + 7200. This is also why the parked values need not be remembered.
  // Raw times must be distinct within the series, or the unique index refuses the update.
  REPAIR_LET(stmt,
             conn.prepare("UPDATE measurements SET timestamp_utc = raw_timestamp + ?2 WHERE series_id = ?1"));
  NVS_TRY(stmt.bind(1, series_id));
  NVS_TRY(stmt.bind(2, offset));
  NVS_TRY(stmt.run());
  return conn.changes();
}

StoreError out_of_range(std::int64_t raw, std::int64_t offset) {
  // Shows the raw instant and the offset separately, as their sum may not be a date that can be
  // written, or may not fit in 64 bits.
  return OtherError{"L'instant " + format_naive_datetime(NaiveDateTime{raw, 0}) + " décalé de " +
                    to_decimal(offset) +
                    " s sort des dates prises en charge (années 0001 à 9999) : rien n'a été modifié. "
                    "Vérifiez le décalage d'horloge."};
}

}  // namespace

Result<std::vector<Measurement>, DbError> series_measurements_page(Db& db, std::string_view series_id,
                                                                   std::uint64_t offset,
                                                                   std::uint64_t limit) {
  // A larger offset would become negative in the cast, and SQLite reads a negative OFFSET as 0,
  // returning the first page again. Capped, it gives an empty page past the end.
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto guard = db.lock();
  // Newest first. Instants are unique within a series, so this order has no ties and successive
  // pages neither repeat nor skip rows while the data stays unchanged.
  REPAIR_LET(stmt,
             guard->prepare("SELECT id, series_id, timestamp_utc, raw_timestamp, temperature_celsius, "
                            "humidity_percent, rssi_dbm, battery, pressure_hpa, wind_avg_kmh, wind_gust_kmh, "
                            "wind_direction_degrees, rain_mm, solar_radiation FROM measurements "
                            "WHERE series_id = ?1 ORDER BY timestamp_utc DESC LIMIT ?2 OFFSET ?3"));
  NVS_TRY(stmt.bind(1, series_id));
  // The cap bounds the size of a page and also keeps the cast from giving a negative LIMIT, which
  // SQLite takes as no limit.
  NVS_TRY(stmt.bind(2, static_cast<std::int64_t>(std::min(limit, kPageMaxRows))));
  NVS_TRY(stmt.bind(3, static_cast<std::int64_t>(std::min(offset, kMaxOffset))));
  return collect_measurement_rows(stmt);
}

// Expects instants in ascending order and returns (last before, first after) pairs, longest gap
// first. A step is a gap when it exceeds a threshold drawn from the usual step of the series.
std::vector<std::pair<std::int64_t, std::int64_t>> gaps_of_instants(const std::vector<std::int64_t>& ts) {
  std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
  // Two instants make a single step, which has nothing to be compared with.
  if (ts.size() <= 2) return gaps;
  std::vector<std::int64_t> steps;
  steps.reserve(ts.size() - 1);
  for (std::size_t i = 1; i < ts.size(); ++i)
    if (ts[i] > ts[i - 1]) steps.push_back(ts[i] - ts[i - 1]);
  if (steps.empty()) return gaps;
  std::sort(steps.begin(), steps.end());
  // For an even count this is the upper of the two middle values: steps 600, 600, 3600, 7200 give
  // 3600.
  const std::int64_t median = steps[steps.size() / 2];
  // The threshold is three times the median but at least an hour; the two rules meet at 1200,
  // where both give 3600. A median of 600 keeps 3600; a median of 3600 gives 10800, and a step of
  // exactly 10800 is not a gap. The division guards the multiplication against overflow.
  std::int64_t threshold = 3600;
  if (median > 1200)
    threshold = median > std::numeric_limits<std::int64_t>::max() / 3
                    ? std::numeric_limits<std::int64_t>::max()
                    : 3 * median;
  for (std::size_t i = 1; i < ts.size(); ++i)
    if (ts[i] > ts[i - 1] && ts[i] - ts[i - 1] > threshold) gaps.emplace_back(ts[i - 1], ts[i]);
  // The sort is stable, so gaps of equal length stay in time order; cutting the list afterwards
  // drops the shortest ones.
  std::stable_sort(gaps.begin(), gaps.end(),
                   [](const auto& a, const auto& b) { return a.second - a.first > b.second - b.first; });
  if (gaps.size() > kMaxGaps) gaps.resize(kMaxGaps);
  return gaps;
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>, DbError> series_gaps(Db& db,
                                                                                std::string_view series_id) {
  std::vector<std::int64_t> instants;
  {
    // The lock covers the reading only; the sorting works on the copied instants once it is
    // released. An unknown series yields no instants and so an empty list, not an error.
    auto guard = db.lock();
    REPAIR_LET(stmt, guard->prepare("SELECT timestamp_utc, temperature_celsius FROM measurements "
                                    "WHERE series_id = ?1 ORDER BY timestamp_utc"));
    NVS_TRY(stmt.bind(1, series_id));
    for (;;) {
      REPAIR_LET(row, stmt.step());
      if (!row) break;
      REPAIR_LET(ts, stmt.get_int(0));
      instants.push_back(ts);
    }
  }
  return gaps_of_instants(instants);
}

Result<std::int64_t, StoreError> recalibrate_series(Db& db, std::string_view series_id, std::int64_t offset) {
  auto guard = db.lock();
  Conn& conn = guard.conn();
  REPAIR_LET(exists, series_exists(conn, series_id));
  if (!exists) return err(not_found("Série", std::string(series_id)));

  // Every re-timed instant must stay in the supported range: checked on the raw extremes.
  std::optional<std::int64_t> raw_min, raw_max;
  {
    REPAIR_LET(stmt, conn.prepare("SELECT MIN(raw_timestamp), MAX(raw_timestamp) FROM measurements "
                                  "WHERE series_id = ?1"));
    NVS_TRY(stmt.bind(1, series_id));
    REPAIR_LET(row, stmt.step());
    if (row) {
      // MIN and MAX over no rows still return one row, holding NULLs, so a series without
      // measurements leaves both values empty.
      NVS_TRY_ASSIGN(raw_min, stmt.get_opt_int(0));
      NVS_TRY_ASSIGN(raw_max, stmt.get_opt_int(1));
    }
  }
  std::int64_t new_minimum = 0;
  if (raw_min && raw_max) {
    // Adding one offset to all rows keeps their order, so if the smallest and largest raw times
    // stay in range, those between do too. The overflow test comes first because `shifted` is
    // meaningful only without overflow.
    for (const std::int64_t raw : {*raw_min, *raw_max}) {
      std::int64_t shifted = 0;
      if (__builtin_add_overflow(raw, offset, &shifted) || !in_supported_date_range(shifted))
        return err(out_of_range(raw, offset));
    }
    new_minimum = *raw_min + offset;
  }

  REPAIR_LET(tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  // The first check ran before the write lock was held, so another process could have deleted the
  // series since.
  REPAIR_LET(still, series_exists(conn, series_id));
  if (!still) return err(not_found("Série", std::string(series_id)));
  std::int64_t count = 0;
  if (raw_min) {
    // The row triggers would update the aggregates for each row twice, once parked and once at its
    // final instant. With them off, one rebuild at the end does the work; when ok() is false that
    // rebuild is skipped.
    RowTriggersOff triggers_off(conn);
    NVS_TRY(park_below(conn, series_id, new_minimum));
    NVS_TRY_ASSIGN(count, retime(conn, series_id, offset));
    if (triggers_off.ok()) NVS_TRY(rebuild_series_aggregates(conn, series_id));
  }
  {
    // Written in the same transaction as the instants, and also for an empty series.
    // swap_series_date_order reads this offset back to recompute the instants, so the two must
    // agree.
    REPAIR_LET(stmt, conn.prepare("UPDATE logger_series SET clock_offset_seconds = ?2 WHERE id = ?1"));
    NVS_TRY(stmt.bind(1, series_id));
    NVS_TRY(stmt.bind(2, offset));
    NVS_TRY(stmt.run());
  }
  NVS_TRY(tx.commit());
  return count;
}

std::optional<std::int64_t> raw_with_day_and_month_swapped(std::int64_t raw) {
  const std::int64_t days = day_number(raw);
  const CivilDate date = civil_from_days(days);
  // A day above 12 cannot become a month: 13 March gives nothing, while 5 March 14:00 becomes 3
  // May 14:00. Otherwise the result is a valid date, as the old month is at most 12 and fits as a
  // day in any month. Applying the swap twice gives back the original.
  if (date.day > 12) return std::nullopt;
  return days_from_civil(CivilDate{date.year, date.day, date.month}) * kSecondsPerDay + (raw - days * kSecondsPerDay);
}

Result<void, StoreError> confirm_series_date_order(Db& db, std::string_view series_id) {
  auto guard = db.lock();
  REPAIR_LET(stmt, guard->prepare("UPDATE logger_series SET date_format_uncertain = 0 WHERE id = ?1"));
  NVS_TRY(stmt.bind(1, series_id));
  NVS_TRY(stmt.run());
  // SQLite counts the rows matched, even if the flag was already 0, so confirming twice succeeds
  // and 0 means that the series does not exist.
  if (guard->changes() == 0) return err(not_found("Série", std::string(series_id)));
  return {};
}

Result<std::int64_t, StoreError> swap_series_date_order(Db& db, std::string_view series_id) {
  auto guard = db.lock();
  Conn& conn = guard.conn();
  // Begun before the first read, so the order, the offset and the rows checked below cannot change
  // before they are written.
  REPAIR_LET(tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  std::int64_t offset = 0;
  std::string order_text;
  std::int64_t unambiguous = 0;
  {
    REPAIR_LET(stmt,
               conn.prepare("SELECT clock_offset_seconds, date_order, dates_unambiguous FROM logger_series "
                            "WHERE id = ?1"));
    NVS_TRY(stmt.bind(1, series_id));
    REPAIR_LET(row, stmt.step());
    if (!row) return err(not_found("Série", std::string(series_id)));
    NVS_TRY_ASSIGN(offset, stmt.get_int(0));
    NVS_TRY_ASSIGN(order_text, stmt.get_text(1));
    NVS_TRY_ASSIGN(unambiguous, stmt.get_int(2));
  }
  // Swapping would move every measurement of a series whose dates were never in question.
  if (unambiguous != 0)
    return err(OtherError{
        "Permutation impossible : les dates de cette série sont écrites année en premier (ou "
        "données par le logger), l'ordre jour/mois n'y est pas en question. Rien n'a été modifié."});
  const auto order = parse_date_order(order_text);
  // Converting back to text also rejects a stored value that parses but is not spelled exactly as
  // to_text writes it.
  if (!order || to_text(*order) != order_text)
    return err(OtherError{"Ordre de date illisible : " + order_text});

  // Every row is checked before anything is written.
  std::vector<std::pair<std::int64_t, std::int64_t>> rewritten;  // (id, new raw time)
  std::int64_t refused = 0;
  std::string first_refused;
  std::optional<std::int64_t> new_raw_min;
  {
    REPAIR_LET(stmt, conn.prepare("SELECT id, raw_timestamp FROM measurements WHERE series_id = ?1"));
    NVS_TRY(stmt.bind(1, series_id));
    for (;;) {
      REPAIR_LET(row, stmt.step());
      if (!row) break;
      REPAIR_LET(id, stmt.get_int(0));
      REPAIR_LET(raw, stmt.get_int(1));
      const auto new_raw = raw_with_day_and_month_swapped(raw);
      if (!new_raw) {
        // Only the first refused date is kept for the message, but the loop goes on so that the
        // total is exact. One refused row blocks the whole series.
        if (refused++ == 0) first_refused = format_civil_date(civil_from_days(day_number(raw)));
        continue;
      }
      if (!new_raw_min || *new_raw < *new_raw_min) new_raw_min = *new_raw;
      rewritten.emplace_back(id, *new_raw);
    }
  }
  if (refused > 0) {
    const std::string which = refused == 1 ? "1 mesure a un jour supérieur à 12 (le " + first_refused + ")"
                                           : to_decimal(refused) + " mesures ont un jour supérieur à 12 (la première le " +
                                                 first_refused + ")";
    const std::string proven = *order == DateOrder::MonthFirst ? "mois en premier (mm/jj)" : "jour en premier (jj/mm)";
    return err(OtherError{"Permutation impossible : " + which + ", l'ordre " + proven +
                          " est donc prouvé par le fichier ; inverser jour et mois donnerait des dates qui "
                          "n'existent pas. Rien n'a été modifié."});
  }
  RowTriggersOff triggers_off(conn);
  {
    // `raw_timestamp` is not in the unique index, so the raw times can be replaced in any order
    // without parking. The instants still hold their old values until retime.
    REPAIR_LET(stmt, conn.prepare("UPDATE measurements SET raw_timestamp = ?2 WHERE id = ?1"));
    for (const auto& [id, raw] : rewritten) {
      NVS_TRY(stmt.bind(1, id));
      NVS_TRY(stmt.bind(2, raw));
      NVS_TRY(stmt.run());
      NVS_TRY(stmt.reset());
    }
  }
  // Empty for a series without measurements, which still has its order flipped below.
  if (new_raw_min) {
    std::int64_t new_minimum = 0;
    if (__builtin_add_overflow(*new_raw_min, offset, &new_minimum)) new_minimum = *new_raw_min;
    // The bound is the lower of the new minimum with and without the offset: with a raw minimum of
    // 10000, offset -3600 gives 6400 and offset 3600 gives 10000. The raw times must already be
    // rewritten here, as retime reads them.
    NVS_TRY(park_below(conn, series_id, std::min(new_minimum, *new_raw_min)));
    NVS_TRY(retime(conn, series_id, offset));
  }
  if (triggers_off.ok()) NVS_TRY(rebuild_series_aggregates(conn, series_id));
  {
    // The order flips with the data, so a second call restores both: after a swap the days are
    // former months, hence at most 12.
    const DateOrder other = *order == DateOrder::DayFirst ? DateOrder::MonthFirst : DateOrder::DayFirst;
    REPAIR_LET(
        stmt,
        conn.prepare("UPDATE logger_series SET date_order = ?2, date_format_uncertain = 0 WHERE id = ?1"));
    NVS_TRY(stmt.bind(1, series_id));
    NVS_TRY(stmt.bind(2, to_text(other)));
    NVS_TRY(stmt.run());
  }
  NVS_TRY(tx.commit());
  return static_cast<std::int64_t>(rewritten.size());
}

}  // namespace nvs::store
