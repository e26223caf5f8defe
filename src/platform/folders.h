#pragma once
// Per-user folders (XDG base directories).

#include <filesystem>
#include <optional>

#include "core/io_error.h"
#include "core/result.h"

namespace nvs::platform {

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share
// (the home folder from the user database when HOME is unset); none when no home is known.
std::optional<std::filesystem::path> user_data_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::optional<std::filesystem::path> user_config_dir();
// Creates the folder and any missing parent with the usual mode 0755, whatever the umask; folders
// that exist are left as they are.
Result<void, IoError> create_folders(const std::filesystem::path& dir);

// Makes the folder its owner's alone: created with mode 0700 (missing parents as create_folders),
// or, when it exists and belongs to this user, set back to 0700.
Result<void, IoError> create_private_dir(const std::filesystem::path& dir);

}  // namespace nvs::platform
