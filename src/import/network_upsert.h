#pragma once
// Merging fetched network measurements into an existing series: new instants are added, known
// instants are overwritten only when a value differs and the user did not correct it by hand.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/result.h"
#include "store/db.h"
#include "store/records.h"

namespace nvs::import {

struct ApiUpsertCounts {
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t kept_corrections = 0;  // rows corrected by hand that the merge left as they were
};

// One transaction; an unknown series fails with NotFound "Série" and writes nothing.
Result<ApiUpsertCounts, AppError> upsert_api_measurements(store::Db& db, std::string_view series_id,
                                                          const std::vector<store::Measurement>& rows);
Result<void, AppError> set_series_last_api_fetch(store::Db& db, std::string_view series_id,
                                                 UtcInstant fetched_at);

}  // namespace nvs::import
