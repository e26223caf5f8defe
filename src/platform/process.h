#pragma once
// Processes: watching another process through a pidfd, the executable of a process, and
// starting a detached program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/io_error.h"
#include "core/result.h"

namespace nvs::platform {

// A process held through a pidfd, so that a later reuse of its number cannot be confused with it.
// Move-only; closes the pidfd when destroyed.
class WatchedProcess {
 public:
  WatchedProcess(int pidfd, std::uint32_t pid) : fd_(pidfd), pid_(pid) {}
  WatchedProcess(WatchedProcess&& other) noexcept;
  WatchedProcess& operator=(WatchedProcess&& other) noexcept;
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;
  ~WatchedProcess();

  int fd() const { return fd_; }
  std::uint32_t pid() const { return pid_; }

 private:
  int fd_;
  std::uint32_t pid_;
};

// Opens the process with that number (pidfd_open); none when it does not exist or cannot be opened.
std::optional<WatchedProcess> open_watched_process(std::uint32_t pid);

// True while the process runs (a poll of 0 ms on its pidfd times out).
bool watched_process_alive(const WatchedProcess& process);

// Kills the process (SIGKILL through its pidfd), then waits up to `wait` for it to end.
void terminate_watched_process(const WatchedProcess& process,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

// The executable of a running process (/proc/<pid>/exe); none when it cannot be read.
std::optional<std::filesystem::path> process_exe_path(std::uint32_t pid);

// The executable of this process; none when it cannot be determined.
std::optional<std::filesystem::path> current_exe_path();

// Starts `program` with `args` (argument 0 excluded) in a new session, its standard input, output
// and error connected to /dev/null and no other descriptor open, without waiting for it. Answers
// its process number.
Result<std::uint32_t, IoError> spawn_detached(const std::filesystem::path& program,
                                              const std::vector<std::string>& args);

// Starts `program` with `args` (argument 0 excluded), inheriting the standard input, output and
// error (no other descriptor), without waiting for it. Answers its process number.
Result<std::uint32_t, IoError> spawn_program(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

}  // namespace nvs::platform
