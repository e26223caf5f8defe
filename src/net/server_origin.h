#pragma once
// The maker's server origin and the API base under it. The build's default origin can be replaced
// by NVS_SERVER_ORIGIN: an https address, or plain http to a loopback host.

#include <string>
#include <string_view>

namespace nvs::net {

inline constexpr const char* kServerOriginEnv = "NVS_SERVER_ORIGIN";
inline constexpr std::string_view kApiPath = "/nvs/api/v1";

// The accepted override (a refused one is reported on stderr), else the build's default.
std::string server_origin();
// server_origin() followed by "/nvs/api/v1".
std::string api_base();

}  // namespace nvs::net
