/*
 * Small inline helpers over OpenSSL: random bytes, Base64 text, and a prefixed text form with its
 * test. The prefixed form is built from the Base64 helper, and the reverse call answers with an
 * error for any input.
 */
#pragma once
// Temporary: stands for the shared crypto and protector modules until they land.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace nvs::stand_in {

inline std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

inline std::string base64_encode(std::string_view bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and `EVP_EncodeBlock` adds a
  // terminating zero, hence the extra byte: 4 input bytes need 8 + 1. The resize then drops that
  // zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct ProtectError {
  std::string text;
};
inline bool is_protected_secret(std::string_view v) { return v.starts_with("nvsprot1:"); }
inline Result<std::string, ProtectError> protect_secret(std::string_view v) { return "nvsprot1:" + base64_encode(v); }
inline Result<std::string, ProtectError> unprotect_secret(std::string_view v) {
  (void)v;
  return err(ProtectError{"stand-in"});
}

}  // namespace nvs::stand_in
