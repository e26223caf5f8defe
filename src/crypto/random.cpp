/*
 * Draws random bytes from OpenSSL; random_bytes allocates the buffer and fill_random fills it or
 * ends the process.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace nvs::crypto {

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("[nvs] source aléatoire du système indisponible\n", stderr);
    std::abort();
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  fill_random(out);
  return out;
}

}  // namespace nvs::crypto
