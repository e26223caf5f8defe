#pragma once
// Folder update/: the update guardian, its marker files and heartbeat. Uses core/ and platform/.
// The update guardian: a process without window, started from the previous version's executable,
// that watches a freshly installed version and puts the previous one back when the new one fails
// to start (its heartbeat goes stale, it runs 180 s without confirming, or it dies unconfirmed).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "update/update_paths.h"

namespace nvs::update {

// Retries of the renames of a restore.
struct RetryPolicy {
  int tries = 40;
  std::chrono::milliseconds pause{250};
};

// Puts the previous executable back: moves the executable aside to the failed path, then the
// previous one to the executable path, then deletes the failed file and the pending marker.
// The error is the French failure text.
Result<void, std::string> restore_previous_version(const UpdatePaths& paths, RetryPolicy retry = {});

enum class GuardianOutcome {
  Confirmed,  // the pending marker disappeared
  Restored,   // the previous version was put back (relaunched or not)
};

struct GuardianTiming {
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds stale_after{20000};     // marker older than this: the heartbeat stopped
  std::chrono::milliseconds give_up_after{180000};  // no confirmation within this time
  RetryPolicy retry;
};

// Watches the marker until the start is confirmed or the watched process must be stopped and the
// previous version put back; after a restore, starts the executable again without arguments.
// `alive` tells whether the watched process still runs, `stop` ends it. The error is the text of
// the failure to put the previous version back.
Result<GuardianOutcome, std::string> run_update_guardian(const UpdatePaths& paths,
                                                         const std::function<bool()>& alive,
                                                         const std::function<void()>& stop,
                                                         const GuardianTiming& timing = {});

// A process number as the guardian invocation writes it: an optional single "+", then digits,
// at most 4294967295.
std::optional<std::uint32_t> parse_watched_pid(std::string_view text);

// Guardian mode: `args` is the whole command line, args[1] being "--gardien-maj", args[2] the
// process number and args[3] the watched executable. Answers the exit code: 0 when the update is
// confirmed or the previous version put back, 1 when putting it back failed, 2 for a bad
// invocation. The watched process is acted on only when its executable (/proc/<pid>/exe) is the
// watched executable when the guardian starts; otherwise the marker alone decides.
int run_guardian_mode(const std::vector<std::string>& args, const GuardianTiming& timing = {});

}  // namespace nvs::update
