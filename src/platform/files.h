#pragma once
// Folder platform/: the operating system behind small functions (files, folders, processes). Uses core/.
// File metadata and times.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/io_error.h"
#include "core/result.h"

namespace nvs::platform {

// True when the path's metadata can be read (links followed).
bool metadata_readable(const std::filesystem::path& path);

// Last-write time of a file (links followed); none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> file_mtime(const std::filesystem::path& path);

// Opens the existing file for writing (content untouched) and sets only its last-write time to
// now (utimensat). Every failure is ignored.
void touch_file_mtime(const std::filesystem::path& path);

// Writes `bytes` to `path` whole or not at all: a new temporary file in the same folder (never
// opened through a link, given `mode` whatever the umask) is flushed to disk, then renamed over
// `path`, so that a link found at `path` is replaced, never followed.
Result<void, IoError> write_file_replacing(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// A new name for the temporary file of a write to `path`, beside it: "<name>.tmp-<pid>-<n>".
std::filesystem::path replacement_temp_path(const std::filesystem::path& path);

// Removes from `folder` what a write cut short by the end of its process left there: the regular
// files of this user named as replacement_temp_path names them, whose process no longer runs.
// Failures are ignored.
void remove_replacement_leftovers(const std::filesystem::path& folder);

}  // namespace nvs::platform
