#pragma once
// The shared daily Infoclimat quota: the collector's day counter and the relay's call journal read
// in one SSH command, counted per origin over the current day in Paris, with a 60 s cache.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"
#include "relay/appareil_identite.h"
#include "relay/relay_settings.h"
#include "store/db.h"

namespace nvs::relay {

inline constexpr std::uint32_t kQuotaPlafond = 4999;

struct QuotaAppareil {
  std::string id;
  std::string nom;
  std::uint8_t couleur = 0;
  std::uint32_t requetes = 0;
  bool moi = false;
};

struct QuotaPartage {
  std::uint32_t plafond = kQuotaPlafond;
  std::string jour;
  std::uint32_t automatiques = 0;
  std::uint32_t manuelles = 0;
  std::vector<QuotaAppareil> appareils;
  std::uint32_t total = 0;
  std::string lu_le;
};

void to_json(Json& j, const QuotaAppareil& a);
void to_json(Json& j, const QuotaPartage& q);

// Reads at most 4096 bytes of the collector's file, the marker, then the journal's tail.
extern const std::string_view kQuotaReadCommand;

// 7200 between 01:00 UTC on the last Sundays of March and of October, else 3600.
std::int64_t paris_utc_offset(std::int64_t utc_seconds);
// Month of 31 days.
CivilDate last_sunday_of_month(std::int32_t year, std::uint32_t month);

struct ParisWindow {
  CivilDate jour;
  std::int64_t start = 0;  // Paris midnight, Unix seconds
  std::int64_t end = 0;    // now + 300 s
};
ParisWindow paris_window(std::int64_t utc_seconds);

// The answer built from the read command's output at `now` for this device.
QuotaPartage count_quota_partage(std::string_view output, const AppareilIdentite& moi, UtcInstant now);

// Null when the relay is not configured or not enabled. Unless `forcer`, a reading less than 60 s
// old is answered again.
Result<std::optional<QuotaPartage>, AppError> quota_partage(store::Db& db, bool forcer);

// Empties the cache (a new device name or colour shows at the next reading).
void clear_quota_partage_cache();

}  // namespace nvs::relay
