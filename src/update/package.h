#pragma once
// Update packages (.nvs): a ZIP holding manifest.json, manifest.sig and the new executable; their
// inspection, the signed message and the signature check against the publisher's keys.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "crypto/ed25519.h"

namespace nvs::update {

inline constexpr std::string_view kPackageContext = "nvs-update-v1";
inline constexpr std::string_view kExecutableEntry = "nivaloe";
inline constexpr std::string_view kPayloadExecutableEntry = "payload/nivaloe";
// The manifest and the signature are read whole: larger entries are refused before they are inflated.
inline constexpr std::uint64_t kPackageManifestMaxBytes = 1 << 20;
inline constexpr std::uint64_t kPackageSignatureMaxBytes = 64 << 10;

struct PackageManifest {
  std::string type;
  std::string version;
  std::optional<std::string> min_compatible_version;
  std::optional<std::string> release_date;
  std::optional<std::string> title;
  std::optional<std::string> changelog;
  std::string checksum_sha256;
};

// The manifest from its JSON text; the error is the JSON reader's message.
Result<PackageManifest, std::string> read_package_manifest(std::string_view text);
Json package_manifest_json(const PackageManifest& m);

// The exact bytes the publisher signs: context, then version, minimum version, lower-case checksum
// and the executable's size, each after one zero byte.
std::string package_signed_message(const PackageManifest& m, std::uint64_t executable_size);

// Checks manifest.sig (none: the package is unsigned). The error is the French refusal.
Result<void, std::string> verify_package_signature(const PackageManifest& m, std::uint64_t executable_size,
                                                   const std::optional<std::string>& signature,
                                                   crypto::SigningKeyTable keys = crypto::builtin_signing_keys());

struct PackageInspection {
  std::string file_path;
  PackageManifest manifest;
  bool is_newer = false;
  std::uint64_t signed_size = 0;  // never sent to the page
};
Json package_inspection_json(const PackageInspection& p);

// Every check of a package, signature included; the error (kind Other) is the French text.
Result<PackageInspection, AppError> inspect_package(const std::filesystem::path& path,
                                                    crypto::SigningKeyTable keys = crypto::builtin_signing_keys());

// The executable's bytes of an inspected package, read again with their CRC checked and compared
// with the signed digest and size. The error is the French text.
Result<std::string, std::string> read_package_executable(const PackageInspection& inspection);

}  // namespace nvs::update
