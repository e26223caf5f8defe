#pragma once
// Folder crypto/: hashing, ciphers, signatures, key derivation and encodings on OpenSSL and libargon2. Uses core/.
// Byte strings shared by the crypto helpers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nvs::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string to_string(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
inline Bytes to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Lower-case hexadecimal digits of the bytes; and back (none on an odd length or a non-hex digit).
std::string hex_encode(ByteView bytes);
bool hex_decode(std::string_view hex, Bytes& out);

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe(Bytes& bytes);
void wipe(std::string& text);

}  // namespace nvs::crypto
