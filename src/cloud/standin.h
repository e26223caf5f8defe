#pragma once
// Temporary stand-ins for the shared hashing, cipher, random, Base64 and strict JSON reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace nvs::cloud::standin {

std::string sha256(std::string_view data);  // 32 raw bytes
// nonce (12) and key (32) given; answers ciphertext followed by the 16-byte tag.
Result<std::string, std::string> aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain);
std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed);
std::string random_bytes(std::size_t n);
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);
// One JSON value, only white space after it; a key twice in an object is refused.
Result<Json, std::string> parse_json_strict(std::string_view text);
void wipe(std::string& s);

}  // namespace nvs::cloud::standin

namespace nvs::cloud::standin {
// Argon2id, version 0x13, memory 65,536 KiB, 3 passes, parallelism 1, 64 bytes out.
Result<std::string, std::string> argon2id_64(std::string_view password, std::string_view salt);
// Secrets at rest.
Result<std::string, std::string> protect(std::string_view secret);
Result<std::string, std::string> unprotect(std::string_view stored);
}  // namespace nvs::cloud::standin
