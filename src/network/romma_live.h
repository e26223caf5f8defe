#pragma once
// The ROMMA live client: one call to the export endpoint for the latest reading of every station
// the key opens, at most once every 10 minutes (a process-wide cache answers in between), with
// Paris local times turned into UTC.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"

namespace nvs::network {

struct RommaApiError {
  enum class Kind { CleIntrouvable, CleRefusee, TypeInconnu, Api, Reseau, Http, Format, TropTot };
  Kind kind = Kind::Api;
  std::string detail;           // CleIntrouvable, Api, Reseau, Format
  std::uint16_t status = 0;     // Http
  std::string body;             // Http
  std::int64_t minutes = 0;     // TropTot

  std::string text() const;
  std::string debug() const;
};

AppError romma_api_app_error(const RommaApiError& error);

struct RommaLiveStation {
  std::string id_station;
  std::optional<std::string> nom;
  std::optional<std::string> departement;
  std::optional<double> altitude_m;
  std::optional<double> latitude;
  std::optional<double> longitude;
  bool valide = false;
  std::string date_locale;
  std::string heure_locale;
  std::optional<std::int64_t> timestamp_utc;  // Unix seconds
  std::optional<double> temperature_celsius;
  std::optional<double> humidity_percent;
  std::optional<double> pressure_hpa;
  std::optional<double> wind_avg_kmh;
  std::optional<double> wind_gust_kmh;
  std::optional<double> wind_direction_degrees;
  std::optional<double> solar_radiation;
  std::optional<double> pluie_jour_mm;
  std::optional<std::string> page_url;
};

// Members in the order above; instants in RFC 3339 UTC.
Json to_json(const RommaLiveStation& station);

struct RommaLiveAnswer {
  std::vector<RommaLiveStation> stations;
  std::vector<std::string> warnings;
  std::int64_t fetched_at = 0;  // Unix seconds of the call that produced the stations
  bool from_cache = false;
};

struct RommaLiveCache {
  std::optional<std::string> key_digest;  // 16 hex digits of the key's SHA-256, never the key
  std::optional<RommaLiveAnswer> snapshot;
  std::optional<std::int64_t> last_call;
};

// Exclusive access to the process-wide cache until the guard ends.
class RommaLiveCacheGuard {
 public:
  explicit RommaLiveCacheGuard(std::mutex& mutex, RommaLiveCache& cache) : lock_(mutex), cache_(cache) {}
  RommaLiveCache& operator*() { return cache_; }
  RommaLiveCache* operator->() { return &cache_; }

 private:
  std::unique_lock<std::mutex> lock_;
  RommaLiveCache& cache_;
};
RommaLiveCacheGuard lock_romma_live_cache();

// Where and when the client calls; tests point it at a local server and a clock of their own.
struct RommaLiveOptions {
  std::string base_url;                  // "https://www.romma.fr" unless overridden
  std::function<std::int64_t()> now;     // Unix seconds; the system clock when unset
  std::string ca_pem;                    // extra trusted certificates (tests)
};

// The default base address, `NVS_ROMMA_BASE_URL` when acceptable.
std::string romma_base_url();

inline constexpr std::int64_t kRommaCallIntervalSeconds = 600;

// One fetch with the key found by the key lookup (or the lookup's help text when none was found)
// and the last call persisted by an earlier run. Blocking; worker threads only.
Result<RommaLiveAnswer, RommaApiError> fetch_romma_live(const Result<std::string, std::string>& key,
                                                        std::optional<std::int64_t> persisted_last_call,
                                                        const RommaLiveOptions& options);

// The key masked out of a text: "apikey=" values, the key and its percent-encoded form become "***".
std::string mask_romma_key(std::string_view text, std::string_view key);
RommaApiError classify_romma_message(std::string_view text, std::string_view key);

// "…/station_24.php?id=" followed by a trimmed id of 1 to 9 ASCII digits; none otherwise.
std::optional<std::string> romma_station_page_url(std::string_view id);
std::string romma_station_page_prefix();

// A Paris local time read with the offset in seconds (7200 or 3600), when that offset is the one
// in force at the resulting instant; none otherwise.
std::optional<std::int64_t> paris_local_to_utc(NaiveDateTime local, std::int64_t offset_seconds);
// 01:00 UTC on the last Sunday of a 31-day month (March or October).
std::int64_t last_sunday_0100_utc(std::int32_t year, std::uint32_t month);

// The stations of a ROMMA array; bad elements and unusable dates add warnings.
void read_romma_stations(const Json& array, std::int64_t now, RommaLiveAnswer& out);

std::optional<std::string> station_text_field(const Json& element, const char* key);
std::optional<double> station_number_field(const Json& element, const char* key);

}  // namespace nvs::network
