#pragma once
// The Infoclimat open-data client: the hourly history of one station over calendar days, one
// request per window of at most seven days, 1.01 s apart, direct over HTTPS or through the SSH
// relay, each request counted; the windows' records merged in time order, one per instant. Blocking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"
#include "network/infoclimat_reader.h"
#include "relay/relay_settings.h"

namespace nvs::network {

inline constexpr std::string_view kInfoclimatDomain = "www.infoclimat.fr";
inline constexpr std::int64_t kInfoclimatWindowDays = 7;
inline constexpr std::chrono::nanoseconds kInfoclimatPause{1'010'000'000};

// The base address (NVS_INFOCLIMAT_BASE_URL or https://www.infoclimat.fr).
std::string infoclimat_base_url();

struct InfoclimatWindow {
  CivilDate first;
  CivilDate last;
};

// Windows of at most seven days from `start` to `end`, both included.
std::vector<InfoclimatWindow> infoclimat_windows(CivilDate start, CivilDate end);

struct InfoclimatHours {
  std::optional<std::int64_t> sample_interval_seconds;
  std::optional<InfoclimatStationInfo> station;
  std::string station_id;
  std::vector<InfoclimatWindow> windows;
  std::vector<InfoclimatRecord> records;
  std::vector<ImportWarning> warnings;
  std::uint64_t duplicates_removed = 0;
  std::uint64_t unreadable_complements = 0;
};

struct InfoclimatFetchOptions {
  // The key lookup's outcome: the key, or the lookup's French help text.
  Result<std::string, std::string> key = err(std::string());
  std::filesystem::path quota_path;
  std::optional<relay::SshRelaySettings> relay;
  // Receives "infoclimat-fetch-progress" payloads; may be empty.
  std::function<void(const Json&)> progress;
  std::string base_url;  // empty: infoclimat_base_url()
  std::string ca_pem;    // tests only
};

Result<InfoclimatHours, InfoclimatError> fetch_infoclimat_hours(const std::string& station_id, CivilDate start,
                                                                CivilDate end, const InfoclimatFetchOptions& options);

}  // namespace nvs::network
