/*
 * Derives key bytes with one call to libargon2's raw Argon2id function, passing its error text
 * back on failure.
 */
#include "crypto/argon2id.h"

#include <argon2.h>

namespace nvs::crypto {

Result<Bytes, std::string> argon2id_derive(ByteView password, ByteView salt, const Argon2Params& params) {
  // The buffer's size is also the output length requested.
  Bytes out(params.output_length);
  const int rc = argon2id_hash_raw(params.passes, params.memory_kib, params.parallelism, password.data(),
                                   password.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return err(std::string(argon2_error_message(rc)));
  return out;
}

}  // namespace nvs::crypto
