#pragma once
// Ed25519 signature checks against a table of trusted public keys. The built-in table holds the
// publisher's keys; tests hand their own table, nothing adds a key at run time.

#include <array>
#include <span>
#include <string_view>

#include "crypto/bytes.h"

namespace nvs::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

struct SigningKey {
  std::string_view id;
  Ed25519PublicKey key;
};

using SigningKeyTable = std::span<const SigningKey>;

// The two keys that sign update packages and the relay configuration ("nvs-key-01", "nvs-backup-01").
SigningKeyTable builtin_signing_keys();
// The key that signs the extension catalogue.
const Ed25519PublicKey& builtin_catalogue_key();

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` under `key`.
bool ed25519_verify(const Ed25519PublicKey& key, ByteView message, ByteView signature);

enum class SignatureCheck { Valid, UnknownKey, Invalid };

// Looks the key up by exact identifier in the table, then checks the signature.
SignatureCheck verify_with_key_table(std::string_view key_id, ByteView message, ByteView signature,
                                     SigningKeyTable table = builtin_signing_keys());

}  // namespace nvs::crypto
