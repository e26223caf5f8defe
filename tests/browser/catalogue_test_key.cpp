// Test-only: the catalogue key of nivaloe-host-testcle, derived from the seed the build generated
// (tests sign their catalogue with it). Linked before the core library, it takes the place of the
// publisher's key.

#include <openssl/evp.h>

#include <cstdlib>
#include <string_view>

#include "crypto/ed25519.h"

namespace nvs::crypto {

namespace {

Ed25519PublicKey from_seed() {
  constexpr std::string_view hex = NVS_TEST_CATALOGUE_SEED;
  unsigned char seed[32];
  for (std::size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
    seed[i] = static_cast<unsigned char>(nib(hex[2 * i]) * 16 + nib(hex[2 * i + 1]));
  }
  Ed25519PublicKey key{};
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  std::size_t len = key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey, key.data(), &len) != 1) std::abort();
  EVP_PKEY_free(pkey);
  return key;
}

}  // namespace

const Ed25519PublicKey& builtin_catalogue_key() {
  static const Ed25519PublicKey key = from_seed();
  return key;
}

}  // namespace nvs::crypto
