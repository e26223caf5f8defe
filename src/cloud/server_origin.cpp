/*
 * Chooses the server address for API requests. The environment is read again at each call, and an
 * override passes through the same acceptance test as the build default.
 */
#include "cloud/server_origin.h"

#include <cstdlib>
#include <iostream>
#include <mutex>

#ifndef NVS_SERVER_ORIGIN_DEFAULT
#define NVS_SERVER_ORIGIN_DEFAULT "https://nivaloe.invalid"
#endif

namespace nvs::cloud {

namespace {
bool is_loopback_host(std::string_view rest) {
  // rest: what follows "http://", up to the path.
  const auto end = rest.find('/');
  std::string_view host = rest.substr(0, end);
  // "[::1]" is five characters long, so only the end of the host or a port may follow it.
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  const auto colon = host.find(':');
  host = host.substr(0, colon);
  return host == "127.0.0.1" || host == "localhost";
}
}  // namespace

std::optional<std::string> accepted_origin(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.starts_with("https://") && text.size() > 8) return std::string(text);
  if (text.starts_with("http://") && is_loopback_host(text.substr(7))) return std::string(text);
  return std::nullopt;
}

std::string server_origin() {
  // The build default must itself pass accepted_origin, because the optional is dereferenced
  // untested.
  const std::string fallback = *accepted_origin(NVS_SERVER_ORIGIN_DEFAULT);
  const char* env = std::getenv(std::string(kServerOriginEnv).c_str());
  if (!env || !*env) return fallback;
  if (auto ok = accepted_origin(env)) return *ok;
  static std::once_flag reported;
  std::call_once(reported, [] {
    std::cerr << "[nvs] NVS_SERVER_ORIGIN refusé (https, ou http vers 127.0.0.1, ::1 ou localhost) : "
                 "adresse par défaut conservée\n";
  });
  return fallback;
}

std::string api_base() { return server_origin() + std::string(kApiPath); }

}  // namespace nvs::cloud
