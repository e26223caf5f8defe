/*
 * Reads and sets file times, and replaces files through a temporary file beside the target. The
 * temporary name carries the process number, which lets the cleanup later tell an abandoned file
 * from one still being written. A write creates, fills, flushes and renames in that order, and the
 * first failure stops the remaining steps and removes the temporary file.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace nvs::platform {

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::chrono::system_clock::time_point> file_mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

void touch_file_mtime(const std::filesystem::path& path) {
  // The file must exist and be writable; its content is left alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  // The first entry is the access time, left as it is; the second is the modification time.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  ::close(fd);
}

namespace {

constexpr std::string_view kTempMark = ".tmp-";

// The process number of a name made by replacement_temp_path; none for any other name.
std::optional<pid_t> temp_owner(std::string_view name) {
  // The last mark counts, because the target's own name may contain one too.
  const auto mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kTempMark.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  const auto digits = [](std::string_view d) {
    return d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // At most nine digits are accepted, so neither stol nor pid_t can overflow. "a.tmp-4321-0" gives
  // 4321, while "a.tmp-4321" and "a.tmp-x-0" give none.
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)) || dash > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
}

// Signal 0 delivers nothing and only tests for existence. EPERM means that the process exists but
// belongs to another user, so it counts as running.
bool process_runs(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::filesystem::path replacement_temp_path(const std::filesystem::path& path) {
  // The process number separates processes, and this counter separates the threads and successive
  // writes of one process.
  static std::atomic<unsigned> serial{0};
  std::filesystem::path temp = path;
  temp += std::string(kTempMark) + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  return temp;
}

void remove_replacement_leftovers(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto owner = temp_owner(it->path().filename().native());
    // A running owner may still be writing its file. If its number has been reused by another
    // process, the file simply stays until a later call.
    if (!owner || process_runs(*owner)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    ::unlink(it->path().c_str());
  }
}

Result<void, IoError> write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                                           mode_t mode) {
  const std::filesystem::path temp = replacement_temp_path(path);
  // O_EXCL fails if the name exists, so past this point the temporary file is this call's own and
  // may be unlinked on failure.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return err(io_error_from_errno(errno));
  int failure = ::fchmod(fd, mode) == 0 ? 0 : errno;
  while (failure == 0 && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    if (n < 0) failure = errno;
    else bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temp.c_str());
    return err(io_error_from_errno(failure));
  }
  // The rename itself is made durable with the folder.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A failure here is not reported, since the new content is already in place.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace nvs::platform
