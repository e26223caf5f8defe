/*
 * Computes SHA-256 with OpenSSL's one-shot function; the hexadecimal form encodes the same 32-byte
 * digest.
 */
#include "crypto/sha256.h"

#include <openssl/sha.h>

namespace nvs::crypto {

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

}  // namespace nvs::crypto
