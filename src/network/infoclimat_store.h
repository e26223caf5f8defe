#pragma once
// Storing Infoclimat hours into a point: into its existing Infoclimat series by upsert, or as a new
// `InfoclimatApi` series in one transaction after the fingerprint's duplicate check; and the small
// readers of the fetch command (series by station, minimal interval, last stored instant).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/result.h"
#include "core/time_format.h"
#include "import/types.h"
#include "network/infoclimat_reader.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/records.h"

namespace nvs::network {

inline constexpr std::string_view kInfoclimatRefreshSetting = "infoclimat_refresh_min_minutes";
inline constexpr std::int64_t kInfoclimatRefreshDefault = 60;
inline constexpr std::int64_t kInfoclimatRefreshMax = 10080;

// "Données Infoclimat (www.infoclimat.fr) — CC BY-NC, réutilisation non commerciale".
std::string infoclimat_attribution();

// The newest `InfoclimatApi` series of the point for exactly this station, with its count.
Result<std::optional<store::LoggerSeries>, store::DbError> find_infoclimat_series(store::Db& db,
                                                                                  std::string_view point_id,
                                                                                  std::string_view station_id);

// The setting, 60 when absent, unreadable or outside 1 to 10080.
Result<std::int64_t, store::DbError> load_infoclimat_refresh_minutes(store::Db& db);

Result<std::optional<UtcInstant>, store::DbError> last_measurement_utc(store::Db& db, std::string_view series_id);

Result<import::ImportOutcome, AppError> store_infoclimat_measurements(
    store::Db& db, const store::Point& point, store::SeriesRole role, const InfoclimatAnswer& answer,
    const std::optional<store::LoggerSeries>& existing, std::optional<std::string> raw_file_reference,
    std::optional<std::string> label, std::optional<UtcInstant> fetched_at, bool force_duplicate);

}  // namespace nvs::network
