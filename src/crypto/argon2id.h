#pragma once
// Argon2id key derivation (RFC 9106, version 0x13), no secret and no associated data.

#include <cstdint>
#include <string>

#include "core/result.h"
#include "crypto/bytes.h"

namespace nvs::crypto {

struct Argon2Params {
  std::uint32_t memory_kib = 65536;
  std::uint32_t passes = 3;
  std::uint32_t parallelism = 1;
  std::size_t output_length = 64;
};

// The derived bytes, or Argon2's own description of why it refused (a salt under 8 bytes, …).
Result<Bytes, std::string> argon2id_derive(ByteView password, ByteView salt, const Argon2Params& params = {});

}  // namespace nvs::crypto
