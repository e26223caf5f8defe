#pragma once
// The maker's server origin and the API base under it. The build's default origin can be replaced
// by NVS_SERVER_ORIGIN: an https address, or plain http to a loopback host.

#include <optional>
#include <string>
#include <string_view>

namespace nvs::cloud {

inline constexpr std::string_view kServerOriginEnv = "NVS_SERVER_ORIGIN";
inline constexpr std::string_view kApiPath = "/nvs/api/v1";

// An accepted origin without its trailing '/', or none.
std::optional<std::string> accepted_origin(std::string_view text);
// The override when accepted (a refused one is reported once on stderr), else the build default.
std::string server_origin();
// server_origin() followed by "/nvs/api/v1".
std::string api_base();

}  // namespace nvs::cloud
