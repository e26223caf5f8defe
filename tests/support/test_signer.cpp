/*
 * Generates a fresh Ed25519 key pair through OpenSSL on construction and signs messages with its
 * private half; a failing OpenSSL call is recorded as a test failure without ending the test.
 */
#include "support/test_signer.h"

#include <gtest/gtest.h>

namespace nvs::testing {

TestSigner::TestSigner() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
  // Ownership passes to `key` here; `raw` stays usable as a borrowed pointer for the export below.
  key.reset(raw);
  std::size_t len = public_key.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(raw, public_key.data(), &len), 1);
}

std::string TestSigner::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // The digest is null because Ed25519 hashes the message itself, which is also why it is signed
  // in one call.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  return sig;
}

}  // namespace nvs::testing
