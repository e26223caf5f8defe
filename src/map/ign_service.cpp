#include "map/ign_service.h"

#include <cstdlib>

namespace nvs::map {

std::string resolve_ign_base_url(std::optional<std::string_view> explicit_base) {
  std::string base;
  if (explicit_base && !explicit_base->empty()) {
    base = std::string(*explicit_base);
  } else if (const char* env = std::getenv(std::string(kIgnBaseUrlEnv).c_str()); env && *env) {
    base = env;
  } else {
    base = std::string(kIgnDefaultBaseUrl);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace nvs::map
