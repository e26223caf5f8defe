/*
 * Converts bytes to and from hexadecimal text and erases buffers through OpenSSL.
 */
#include "crypto/bytes.h"

#include <openssl/crypto.h>

namespace nvs::crypto {

std::string hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

bool hex_decode(std::string_view hex, Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  // Both letter cases are accepted here, although hex_encode writes lower case only.
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes result;
  result.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]);
    const int lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "7f" gives 7 * 16 + 15 = 127.
    result.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  // Assigned only after every digit has been read, so a failed call leaves `out` as it was.
  out = std::move(result);
  return true;
}

void wipe(Bytes& bytes) {
  // Only the contents are overwritten; the size stays, and the buffer is full of zeros afterwards.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace nvs::crypto
