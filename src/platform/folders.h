#pragma once
// Per-user folders (XDG base directories).

#include <filesystem>
#include <optional>

namespace nvs::platform {

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share
// (the home folder from the user database when HOME is unset); none when no home is known.
std::optional<std::filesystem::path> user_data_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::optional<std::filesystem::path> user_config_dir();

}  // namespace nvs::platform
