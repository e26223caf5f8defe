/*
 * Checks Ed25519 signatures with OpenSSL, either under a given key or under one picked by
 * identifier from a table. verify_with_key_table finds the entry and leaves the cryptography to
 * ed25519_verify. The built-in table is a compile-time constant.
 */
#include "crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace nvs::crypto {

namespace {

// Expects a lower-case hexadecimal digit and checks nothing: 'A' would give 17.
constexpr std::uint8_t hex_nibble(char c) {
  return static_cast<std::uint8_t>(c >= 'a' ? c - 'a' + 10 : c - '0');
}

constexpr Ed25519PublicKey key_from_hex(std::string_view hex) {
  Ed25519PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(hex_nibble(hex[2 * i]) * 16 + hex_nibble(hex[2 * i + 1]));
  }
  return key;
}

// Converted at compile time from 64 digits per key. Static storage keeps the span from
// builtin_signing_keys valid for the whole run.
constexpr SigningKey kBuiltinKeys[] = {
    {"nvs-key-01", key_from_hex("e4f5ef4f00df73d124dcdf91233156008214fc4346f8fdd3aff9b1aac5182904")},
    {"nvs-backup-01", key_from_hex("59f623b82b4472dac40b2d6c901a2e418cdb9d60605cef60cadb469a77fc07a3")},
};

}  // namespace

SigningKeyTable builtin_signing_keys() { return kBuiltinKeys; }

bool ed25519_verify(const Ed25519PublicKey& key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; it also needs the one-shot
  // EVP_DigestVerify call.
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A refused signature can leave entries in OpenSSL's error queue, which would otherwise surface
  // in an unrelated later call.
  ERR_clear_error();
  return ok;
}

SignatureCheck verify_with_key_table(std::string_view key_id, ByteView message, ByteView signature,
                                     SigningKeyTable table) {
  for (const SigningKey& entry : table) {
    // The first entry with this identifier decides; a failed check does not go on to other keys.
    if (entry.id == key_id) {
      return ed25519_verify(entry.key, message, signature) ? SignatureCheck::Valid : SignatureCheck::Invalid;
    }
  }
  return SignatureCheck::UnknownKey;
}

}  // namespace nvs::crypto
