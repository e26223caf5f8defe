#pragma once
// Storing the ROMMA live readings into the points bound to each station, in one live series per
// point, and the persisted instant of the last call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "network/romma_live.h"
#include "store/db.h"
#include "store/records.h"

namespace nvs::network {

inline constexpr std::string_view kRommaLiveReference = "API ROMMA (en direct)";
inline constexpr std::string_view kRommaLiveLabel = "ROMMA en direct";
inline constexpr std::string_view kRommaLiveAttribution = "Source : ROMMA";
inline constexpr std::string_view kRommaLastCallSetting = "romma_live_last_call_utc";
inline constexpr std::string_view kRommaAutoSetting = "romma_live_auto";

struct RommaPointOutcome {
  std::string point_id;
  std::string point_name;
  std::string project_id;
  std::optional<std::string> series_id;
  std::string statut;  // ajoutee, mise_a_jour, deja_presente, deja_dans_archive, ignoree
  std::optional<std::string> detail;
};

struct RommaStationOutcome {
  RommaLiveStation station;
  std::vector<RommaPointOutcome> points;
};

struct RommaRefreshResult {
  std::int64_t fetched_at = 0;
  bool from_cache = false;
  std::vector<RommaStationOutcome> stations;
  std::uint64_t inserted = 0;
  std::uint64_t already_present = 0;
  std::uint64_t ignored = 0;
  std::vector<std::string> warnings;
};

// Keys in the page's order, with the attribution last.
Json to_json(const RommaRefreshResult& result);

// The measurement of a valid station that has an instant and a temperature.
std::optional<store::Measurement> romma_live_measurement(const RommaLiveStation& station, std::string_view series_id);

// Every station's reading into every point bound to it. A database error ends the run; what was
// stored before stays.
Result<RommaRefreshResult, AppError> store_romma_live_answer(store::Db& db, const RommaLiveAnswer& answer);

// The setting of the last real call: trimmed signed decimal seconds; unreadable counts as absent.
Result<std::optional<std::int64_t>, store::DbError> read_romma_last_call(store::Db& db);
Result<void, store::DbError> write_romma_last_call(store::Db& db, std::int64_t seconds);

}  // namespace nvs::network
