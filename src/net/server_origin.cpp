/*
 * Resolves the server's address without trailing slashes, so that kApiPath, which begins with a
 * slash, can be appended without doubling it.
 */
#include "net/server_origin.h"

#include "net/http_client.h"

#ifndef NVS_SERVER_ORIGIN_DEFAULT
#define NVS_SERVER_ORIGIN_DEFAULT "https://nivaloe.invalid"
#endif

namespace nvs::net {

std::string server_origin() {
  std::string_view fallback = NVS_SERVER_ORIGIN_DEFAULT;
  while (fallback.ends_with('/')) fallback.remove_suffix(1);
  std::string origin = net::service_base_url(fallback, kServerOriginEnv);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

std::string api_base() { return server_origin() + std::string(kApiPath); }

}  // namespace nvs::net
