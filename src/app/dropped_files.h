#pragma once
// The read of one file of the last drop on the window (recorded by the shell) for the page,
// which may read no other file.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace nvs {

inline constexpr std::chrono::seconds kDropMaxAge{600};
inline constexpr std::uint64_t kDropMaxBytes = 20'971'520;

using WallClock = std::chrono::system_clock;

// True when both paths name the same components ('/' separators; repeated and trailing
// separators and inner "." components make no difference).
bool same_dropped_path(std::string_view a, std::string_view b);

// The bytes of a file of the last drop, or the French refusal.
Result<std::vector<std::uint8_t>, std::string> read_dropped_file(
    std::string_view path, WallClock::time_point now = WallClock::now());

}  // namespace nvs
