/*
 * Refreshes a marker file's time in a loop for as long as one shared atomic flag stays true. The
 * end of setup and the confirmation both clear that flag, so the loop leaves at its next test, at
 * most one wait later. Confirming also deletes the marker and leaves the retried deletions to a
 * detached thread.
 */
#include "update/heartbeat.h"

#include <system_error>
#include <thread>

#include "platform/files.h"

namespace nvs::update {

std::atomic<bool> update_pending{false};

void run_update_heartbeat(std::filesystem::path marker, std::chrono::milliseconds interval,
                          const StopSignal& stop) {
  while (update_pending.load()) {
    if (!platform::metadata_readable(marker)) return;
    platform::touch_file_mtime(marker);
    if (stop.wait_for(interval)) return;
  }
}

void end_update_heartbeat() {
  // The exchange tests and clears in one step: if a confirmation came first, the marker is not
  // touched again.
  if (!update_pending.exchange(false)) return;
  if (auto paths = current_update_paths()) platform::touch_file_mtime(paths->pending_marker);
}

void confirm_update_start() { confirm_update_start_for(current_update_paths()); }

bool confirm_update_start_for(const std::optional<UpdatePaths>& paths) {
  update_pending.exchange(false);
  if (!paths) return false;
  // Either file shows that an update took place.
  if (!platform::metadata_readable(paths->pending_marker) && !platform::metadata_readable(paths->previous)) {
    return false;
  }
  std::error_code ec;
  std::filesystem::remove(paths->pending_marker, ec);
  try {
    // The paths are copied because the detached thread can outlive the caller's reference.
    std::thread([p = *paths] { clean_up_after_confirmation(p); }).detach();
  } catch (const std::system_error&) {
    // Without the thread the next start deletes the leftovers.
  }
  return true;
}

void clean_up_after_confirmation(const UpdatePaths& paths, int passes, std::chrono::milliseconds interval) {
  std::error_code ec;
  std::filesystem::remove(paths.failed, ec);
  for (int pass = 0; pass < passes; ++pass) {
    if (!platform::metadata_readable(paths.previous)) return;
    if (std::filesystem::remove(paths.previous, ec) && !ec) return;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace nvs::update
