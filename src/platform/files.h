#pragma once
// Folder platform/: the operating system behind small functions (files, folders, processes). Uses core/.
// File metadata and times.

#include <chrono>
#include <filesystem>
#include <optional>

namespace nvs::platform {

// True when the path's metadata can be read (links followed).
bool metadata_readable(const std::filesystem::path& path);

// Last-write time of a file (links followed); none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> file_mtime(const std::filesystem::path& path);

// Opens the existing file for writing (content untouched) and sets only its last-write time to
// now (utimensat). Every failure is ignored.
void touch_file_mtime(const std::filesystem::path& path);

}  // namespace nvs::platform
