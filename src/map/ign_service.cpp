/*
 * Picks the base address for map requests and strips all trailing slashes, since the endpoint
 * paths appended to it begin with one.
 */
#include "map/ign_service.h"

#include "net/http_client.h"

namespace nvs::map {

std::string resolve_ign_base_url(std::optional<std::string_view> explicit_base) {
  std::string base;
  if (explicit_base && !explicit_base->empty()) {
    base = std::string(*explicit_base);
  } else {
    base = net::service_base_url(kIgnDefaultBaseUrl, std::string(kIgnBaseUrlEnv).c_str());
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace nvs::map
