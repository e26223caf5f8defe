/*
 * Watches, kills and starts processes, and finds their executables. A number is turned once into a
 * pidfd, and the liveness test and the kill then go through that descriptor, both using
 * wait_for_exit. Both ways of starting a program share spawn_with, which differs only in the
 * session and the standard streams.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "core/helpers.h"

extern char** environ;

// The pidfd wrappers of glibc 2.36 are declared without C linkage, so the calls go
// through syscall(2).

namespace nvs::platform {

// Only the descriptor marks the source as empty; its process number stays readable.
WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
  other.fd_ = -1;
}

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, as overwriting it would leak it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

WatchedProcess::~WatchedProcess() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<WatchedProcess> open_watched_process(std::uint32_t pid) {
  // Zero names no single process, and a number above INT_MAX would not fit the signed pid_t.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
  if (fd < 0) return std::nullopt;
  return WatchedProcess(fd, pid);
}

namespace {

// Waits up to `timeout_ms` for the process to end; true when it has ended.
bool wait_for_exit(int fd, int timeout_ms) {
  // A pidfd becomes readable when its process ends.
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    // An interrupted poll starts again with the full timeout, so signals can lengthen the wait.
    if (r < 0 && errno == EINTR) continue;
    // A timeout and a poll error both give false, so a failed poll counts as still running.
    return r > 0;
  }
}

}  // namespace

bool watched_process_alive(const WatchedProcess& process) { return !wait_for_exit(process.fd(), 0); }

void terminate_watched_process(const WatchedProcess& process, std::chrono::milliseconds wait) {
  ::syscall(SYS_pidfd_send_signal, process.fd(), SIGKILL, nullptr, 0u);
  // The result is dropped, so a return does not prove that the process has ended;
  // watched_process_alive tells. A negative wait would block without limit.
  wait_for_exit(process.fd(), static_cast<int>(wait.count()));
}

std::optional<std::filesystem::path> process_exe_path(std::uint32_t pid) {
  std::error_code ec;
  // When the executable has been deleted or replaced on disk, Linux appends " (deleted)" to this
  // target.
  auto target = std::filesystem::read_symlink("/proc/" + to_decimal(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return target;
}

std::optional<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

namespace {

// posix_spawn of `program` with `args` (argument 0 excluded), every descriptor above 2 closed;
// `detached` also gives it a session of its own and /dev/null for its standard streams.
Result<std::uint32_t, IoError> spawn_with(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          bool detached) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once the list is complete, because adding strings could move the
  // earlier ones. posix_spawn wants writable char pointers and a null at the end.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // File actions run in the order added: the three standard streams are opened first, then
  // everything from 3 up is closed.
  if (detached) {
    for (int fd = 0; fd <= 2; ++fd) {
      ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, owned.front().c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) return err(io_error_from_errno(rc));
  // A session of its own does not change the parent: the child still belongs to this process.
  return static_cast<std::uint32_t>(pid);
}

}  // namespace

Result<std::uint32_t, IoError> spawn_detached(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
  return spawn_with(program, args, true);
}

Result<std::uint32_t, IoError> spawn_program(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
  return spawn_with(program, args, false);
}

}  // namespace nvs::platform
