#pragma once
// An Ed25519 key pair generated for the test, signing any message.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"

namespace nvs::testing {

struct TestSigner {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  crypto::Ed25519PublicKey public_key{};

  TestSigner();
  // The 64-byte signature of `message`.
  std::string sign(std::string_view message) const;
};

}  // namespace nvs::testing
