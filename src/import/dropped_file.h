#pragma once
// The read of a file of the last drop on the window for the page, which may read no other file.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"
#include "shell/dropped.h"

namespace nvs::import {

inline constexpr std::chrono::seconds kDropMaxAge{600};
inline constexpr std::uint64_t kDropMaxBytes = 20'971'520;

// True when both paths name the same components ('/' separators; repeated and trailing
// separators make no difference).
bool same_dropped_path(std::string_view a, std::string_view b);

// True for the extensions the importers read (csv, txt, xlsx, png, ...), in any ASCII case.
bool accepted_drop_extension(std::string_view path);

// The bytes of a file of `drop`, or the French refusal.
Result<std::vector<std::uint8_t>, std::string> read_dropped_file_of(const std::optional<shell::LastDrop>& drop,
                                                                    std::string_view path,
                                                                    std::chrono::system_clock::time_point now);

// The same against the process-wide record of the last drop, now.
Result<std::vector<std::uint8_t>, std::string> read_dropped_file(std::string_view path);

}  // namespace nvs::import
