#pragma once
// Files dropped on the window: the record of the last drop, and the read of one of its files
// for the page, which may read no other file.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"

namespace nvs {

inline constexpr std::size_t kDropMaxPaths = 200;
inline constexpr std::chrono::seconds kDropMaxAge{600};
inline constexpr std::uint64_t kDropMaxBytes = 20'971'520;

using WallClock = std::chrono::system_clock;

// Replaces the process-wide record of the last drop with `at` and the first 200 paths.
void remember_dropped_paths(const std::vector<std::string>& paths,
                            WallClock::time_point at = WallClock::now());

// True when both paths name the same components ('/' separators; repeated and trailing
// separators and inner "." components make no difference).
bool same_dropped_path(std::string_view a, std::string_view b);

// The bytes of a file of the last drop, or the French refusal.
Result<std::vector<std::uint8_t>, std::string> read_dropped_file(
    std::string_view path, WallClock::time_point now = WallClock::now());

}  // namespace nvs
