#pragma once
// The sealed box: AES-256-GCM under a 32-byte key, laid out as nonce (12) ‖ ciphertext ‖ tag (16),
// no associated data.

#include <array>
#include <string>

#include "core/result.h"
#include "crypto/bytes.h"

namespace nvs::crypto {

inline constexpr std::size_t kBoxKeySize = 32;
inline constexpr std::size_t kBoxNonceSize = 12;
inline constexpr std::size_t kBoxTagSize = 16;
inline constexpr std::size_t kBoxOverhead = kBoxNonceSize + kBoxTagSize;

using BoxNonce = std::array<std::uint8_t, kBoxNonceSize>;

enum class BoxErrorKind {
  BadKey,    // the key is not 32 bytes
  TooShort,  // fewer bytes than nonce and tag
  Auth,      // the tag does not verify: wrong key or altered bytes
  Cipher,    // the cipher library failed
};

struct BoxError {
  BoxErrorKind kind;
  std::string detail;  // the cipher library's description, for Cipher and BadKey
};

// Seals under a fresh nonce from the random source.
Result<Bytes, BoxError> seal_box(ByteView key, ByteView plaintext);
// Seals under the given nonce: for test vectors only, never with a nonce used before.
Result<Bytes, BoxError> seal_box_with_nonce(ByteView key, const BoxNonce& nonce, ByteView plaintext);

Result<Bytes, BoxError> open_box(ByteView key, ByteView box);

}  // namespace nvs::crypto
