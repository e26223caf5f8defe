#pragma once
// Where the IGN Géoplateforme services are reached.
// Default: the public address below; NVS_IGN_BASE_URL overrides it when the address policy of
// every base address accepts it, and an explicit address (a setting) overrides both. Endpoints are paths under that one base address.

#include <optional>
#include <string>
#include <string_view>

namespace nvs::map {

inline constexpr std::string_view kIgnDefaultBaseUrl = "https://data.geopf.fr";
inline constexpr std::string_view kIgnBaseUrlEnv = "NVS_IGN_BASE_URL";

inline constexpr std::string_view kWmtsPublicPath = "/wmts";
inline constexpr std::string_view kWmtsPrivatePath = "/private/wmts";
inline constexpr std::string_view kAltitudePath = "/altimetrie/1.0/calcul/alti/rest/elevation.json";

// The explicit address when given and not empty, else the environment variable when set and
// acceptable (net::service_base_url), else the public address. A trailing "/" is removed.
std::string resolve_ign_base_url(std::optional<std::string_view> explicit_base = std::nullopt);

// What the map routines need to reach the service.
struct IgnService {
  std::string base_url = std::string(kIgnDefaultBaseUrl);
  // Access key of the scan25 layer (never logged, never stored by these routines).
  std::optional<std::string> scan25_key;
};

}  // namespace nvs::map
