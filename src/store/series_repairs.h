#pragma once
// Reading one series page by page and its gaps; re-timing a series with a new clock offset and
// swapping the day and month of its raw dates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/records.h"

namespace nvs::store {

inline constexpr std::uint64_t kPageMaxRows = 500;
inline constexpr std::size_t kMaxGaps = 50;

// Newest first; `limit` is cut to 500 and `offset` to the largest signed 64-bit value.
Result<std::vector<Measurement>, DbError> series_measurements_page(Db& db, std::string_view series_id,
                                                                   std::uint64_t offset, std::uint64_t limit);

// Pairs of consecutive instants (seconds) further apart than 3 x the median step (at least 3600 s),
// longest first, at most 50.
std::vector<std::pair<std::int64_t, std::int64_t>> gaps_of_instants(
    const std::vector<std::int64_t>& ascending);
Result<std::vector<std::pair<std::int64_t, std::int64_t>>, DbError> series_gaps(Db& db,
                                                                                std::string_view series_id);

// Re-times every measurement as raw time + offset and stores the offset, in one transaction.
// An offset that takes any instant out of years 0001 to 9999 is refused before the transaction.
// Answers the number of measurements re-timed.
Result<std::int64_t, StoreError> recalibrate_series(Db& db, std::string_view series_id, std::int64_t offset);

// Clears the doubtful-order flag; not found when no series has this identifier.
Result<void, StoreError> confirm_series_date_order(Db& db, std::string_view series_id);
// A raw instant with the day and month of its date swapped, the time of day kept; none when the
// day exceeds 12 (the swapped date would not exist).
std::optional<std::int64_t> raw_with_day_and_month_swapped(std::int64_t raw);
// Swaps day and month of every raw date, re-times the rows and flips the stored order, in one
// transaction; answers the rows rewritten. Refused, changing nothing, when a day exceeds 12.
Result<std::int64_t, StoreError> swap_series_date_order(Db& db, std::string_view series_id);

}  // namespace nvs::store
