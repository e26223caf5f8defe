#pragma once
// Sealed boxes (AES-256-GCM: nonce, ciphertext, tag) and sealed records ("NVC1", a box whose
// plaintext is a form flag and the payload, gzip-compressed above 1024 bytes when that is shorter).

#include <cstddef>
#include <string>
#include <string_view>

#include "cloud/cloud_error.h"
#include "core/result.h"

namespace nvs::cloud {

inline constexpr std::string_view kRecordMagic = "NVC1";
inline constexpr std::size_t kBoxOverhead = 28;  // nonce and tag
inline constexpr std::size_t kCompressAbove = 1024;
inline constexpr std::size_t kInflateCap = 67108864;  // 64 MiB of payload at most

Result<std::string, CloudError> seal_box(std::string_view key, std::string_view plaintext);
Result<std::string, CloudError> open_box(std::string_view key, std::string_view box);
Result<std::string, CloudError> seal_record(std::string_view data_key, std::string_view payload);
Result<std::string, CloudError> open_record(std::string_view data_key, std::string_view record);

// A single-member gzip stream at the fastest level (no name, zero time), or none on failure.
bool gzip_fastest(std::string_view data, std::string& out);
// Inflates a gzip stream, stopping after `cap` bytes of output.
Result<std::string, std::string> gunzip_capped(std::string_view stream, std::size_t cap);

}  // namespace nvs::cloud
