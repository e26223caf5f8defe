#pragma once
// The paths of the last files dropped on the window, process-wide, for the later read of a dropped file.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nvs::shell {

struct LastDrop {
  std::chrono::system_clock::time_point at;
  std::vector<std::string> paths;  // at most 200, in the order of the drop
};

inline constexpr std::size_t kMaxDroppedPaths = 200;

// Replaces the record with the current time and the first 200 paths.
void remember_dropped_paths(const std::vector<std::string>& paths,
                            std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// A copy of the record; nothing before the first drop.
std::optional<LastDrop> last_drop();

}  // namespace nvs::shell
