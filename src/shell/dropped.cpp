/*
 * Keeps one record of the latest drop behind a mutex: the writer builds the new record before
 * locking and replaces the old one whole, and readers get their own copy.
 */
#include "shell/dropped.h"

#include <mutex>

namespace nvs::shell {

namespace {
std::mutex g_mutex;
std::optional<LastDrop> g_last;
}  // namespace

void remember_dropped_paths(const std::vector<std::string>& paths, std::chrono::system_clock::time_point at) {
  LastDrop d;
  d.at = at;
  const std::size_t n = paths.size() < kMaxDroppedPaths ? paths.size() : kMaxDroppedPaths;
  d.paths.assign(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(n));
  std::lock_guard lock(g_mutex);
  g_last = std::move(d);
}

std::optional<LastDrop> last_drop() {
  std::lock_guard lock(g_mutex);
  return g_last;
}

}  // namespace nvs::shell
