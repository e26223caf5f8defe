#pragma once
// Installing a verified update package in place of the running executable: the previous version
// kept beside it, the pending marker, the new version started with "--apres-maj" and the guardian
// started from the previous executable.

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "crypto/ed25519.h"
#include "update/update_paths.h"

namespace nvs::update {

// Runs every step up to the start of the guardian; on success the caller must end the process
// at once with exit code 0. `paths` defaults to the running executable's. The error is the French
// text; the running version is then still in place.
Result<void, std::string> install_update_package(const std::filesystem::path& package,
                                                 crypto::SigningKeyTable keys = crypto::builtin_signing_keys(),
                                                 std::optional<UpdatePaths> paths = std::nullopt);

// Writes `bytes` to `target` through a temporary file in the same folder (mode 0755, fsync,
// rename). The error is the system's text.
Result<void, std::string> write_executable_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace nvs::update
