#pragma once
// The heartbeat of a freshly installed version: while its start is not confirmed, it keeps the
// pending marker's last-write time fresh so that the guardian lets it live.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/stop_signal.h"
#include "update/update_paths.h"

namespace nvs::update {

// True while an installed update waits for the confirmation of its start. False at process start;
// set by the start-up when the pending marker exists; cleared at the end of setup and by the
// start confirmation. Read and written with sequentially consistent operations only.
extern std::atomic<bool> update_pending;

// Body of the heartbeat thread: while `update_pending` is true and the marker exists, touches the
// marker's last-write time, then waits `interval`; a stop asked ends the wait and the thread.
void run_update_heartbeat(std::filesystem::path marker,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(2000),
                          const StopSignal& stop = StopSignal{});

// End of the heartbeat at the end of setup: clears `update_pending`; when it was set, touches the
// running executable's pending marker once more (from then on the page has 20 s to confirm).
void end_update_heartbeat();

// The page confirmed that the new version started: clears `update_pending`, deletes the pending
// marker (the guardian then ends with nothing to do) and starts a detached thread that deletes the
// failed and previous executables.
void confirm_update_start();

// The same on given paths (none: only the flag is cleared). Answers true when the marker was
// deleted and the clean-up thread started.
bool confirm_update_start_for(const std::optional<UpdatePaths>& paths);

// Body of the clean-up thread: deletes the failed executable, then tries up to `passes` times,
// `interval` apart, to delete the previous one (which may still run as the guardian).
void clean_up_after_confirmation(const UpdatePaths& paths, int passes = 60,
                                 std::chrono::milliseconds interval = std::chrono::milliseconds(1000));

}  // namespace nvs::update
