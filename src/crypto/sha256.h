#pragma once
// SHA-256 digests: raw and as 64 lower-case hexadecimal digits (content hashes, month keys).

#include <array>

#include "crypto/bytes.h"

namespace nvs::crypto {

std::array<std::uint8_t, 32> sha256(ByteView data);
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }

}  // namespace nvs::crypto
