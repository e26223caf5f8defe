/*
 * Finds the user's base folders and creates folders with set permissions. Both lookups prefer
 * their XDG variable and fall back on the home folder. create_private_dir relies on create_folders
 * for missing parents, which get the ordinary mode, and keeps the restricted mode for the last
 * folder alone.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace nvs::platform {

namespace {

std::optional<std::filesystem::path> home_dir() {
  // An empty HOME counts as unset, and the user database is asked instead.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The strings of the entry found point into this buffer, so it must live until the path has been
  // built from them. The fixed size serves when sysconf gives no limit.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  // A relative value is ignored, as if the variable were unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

Result<void, IoError> create_folders(const std::filesystem::path& dir) {
  std::filesystem::path made;
  // Goes from the root down, so each parent exists before its child: "/a/b" tests "/a", then
  // "/a/b". A trailing slash yields an empty part, which is skipped.
  for (const auto& part : dir.lexically_normal()) {
    made /= part;
    if (part.empty() || made == made.root_path()) continue;
    struct stat st {};
    if (::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(made.c_str(), 0755) != 0) {
      const int code = errno;
      // Another process may have made the folder since the stat, which is fine. A plain file of
      // that name also gives EEXIST but fails the folder test.
      if (code == EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return err(io_error_from_errno(code));
    }
    ::chmod(made.c_str(), 0755);  // mkdir applied the umask
  }
  return {};
}

Result<void, IoError> create_private_dir(const std::filesystem::path& given) {
  std::filesystem::path dir = given;
  // "a/b/" names b: its parent is a, not "a/b".
  while (!dir.empty() && !dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) NVS_TRY(create_folders(parent));
    // Created narrow from the start, so that it is at no moment open to others.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      const int code = errno;
      if (code != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return err(io_error_from_errno(code));
    }
    // The first stat may have failed, and the ownership and mode test below needs the values of
    // the folder as it now is.
    if (::stat(dir.c_str(), &st) != 0) return err(io_error_from_errno(errno));
  }
  // Another user's folder (a shared one named on purpose) is left alone.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace nvs::platform
