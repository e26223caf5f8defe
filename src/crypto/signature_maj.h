#pragma once
// Detached publisher signatures ("SignatureMaj" files: format, key id, Base64 Ed25519 signature)
// read strictly and checked against the signing-key table; shared by the relay configuration and
// the update packages.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "crypto/ed25519.h"

namespace nvs::crypto {

struct SignatureMaj {
  std::uint32_t format = 0;
  std::string key_id;
  std::string signature;  // Base64 text as written
};

// The three members, each required and given once; other members ignored; nothing but white space
// after the object. The error text is the reader's and is not meant for the user.
Result<SignatureMaj, std::string> deserialize_signature_maj(std::string_view text);

// The table entry whose id equals `key_id` byte for byte, in table order; null when none.
const SigningKey* find_signing_key(std::string_view key_id, SigningKeyTable table = builtin_signing_keys());

// True when the 32 bytes decode to a point of the curve (RFC 8032 decoding).
bool ed25519_public_key_valid(const Ed25519PublicKey& key);

// The tag the publisher's tool signs the relay configuration under.
inline constexpr std::string_view kRelaisConfigTag = "NVS-RELAIS-CONFIG-V1";

// Tag, one zero byte, then the content bytes unchanged.
std::string relais_config_signed_message(std::string_view content);

// Checks a signature file over an already formed message; the matched key id, or the French
// reason of the first failing step.
Result<std::string, std::string> verify_detached_signature(std::string_view signature_bytes, std::string_view message,
                                                           SigningKeyTable table = builtin_signing_keys());

// The relay configuration's check: the signature over relais_config_signed_message(content).
Result<std::string, std::string> verify_signature_maj(std::string_view content, std::string_view signature_bytes,
                                                      SigningKeyTable table = builtin_signing_keys());

}  // namespace nvs::crypto
