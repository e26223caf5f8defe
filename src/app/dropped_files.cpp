/*
 * Reads one file for the page once its path is found in the shell's last drop and that drop is
 * recent enough. The extension, the file type and the size are then checked in that order, each
 * with its own refusal text, before the file is opened. The size limit is applied a second time to
 * the bytes really read.
 */
#include "app/dropped_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/io_error.h"
#include "core/utf8.h"
#include "shell/dropped.h"

namespace nvs {

namespace {

// Kept in lower case, because the extension is lower-cased before the comparison.
constexpr std::string_view kAccepted[] = {"csv", "tsv", "json", "txt",  "dat", "log",
                                          "png", "jpg", "jpeg", "webp", "xls", "xlsx"};

// "/a//b/./c/" gives a, b, c, while "./a" keeps its first "." and so differs from "a". A ".." is
// kept as an ordinary component, not resolved. The views point into the argument.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t next = p.find('/', i);
    const std::size_t end = next == std::string_view::npos ? p.size() : next;
    const std::string_view part = p.substr(i, end - i);
    // "." counts only as the first component of a relative path.
    if (!part.empty() && !(part == "." && (i > 0 || !out.empty()))) out.push_back(part);
    i = end + 1;
  }
  return out;
}

bool accepted_extension(std::string_view path) {
  std::string_view name = path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name without a dot, or whose only dot comes first such as ".csv", has no extension and is
  // refused.
  if (dot == std::string_view::npos || dot == 0) return false;
  if (!utf8::is_valid(name)) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (auto ok : kAccepted)
    if (ext == ok) return true;
  return false;
}

std::string unreadable(const std::string& why, std::string_view path) {
  return "Fichier illisible (" + why + ") : " + std::string(path);
}

}  // namespace

bool same_dropped_path(std::string_view a, std::string_view b) {
  // The split drops the leading '/', so without this test "/a/b" and "a/b" would compare equal.
  const bool a_root = !a.empty() && a.front() == '/';
  const bool b_root = !b.empty() && b.front() == '/';
  return a_root == b_root && components(a) == components(b);
}

Result<std::vector<std::uint8_t>, std::string> read_dropped_file(std::string_view path,
                                                                 WallClock::time_point now) {
  {
    const auto drop = shell::last_drop();
    bool listed = false;
    if (drop) {
      // The wall clock can be set back after the drop; a drop that then lies in the future counts
      // as brand new.
      const auto age = now > drop->at ? now - drop->at : WallClock::duration::zero();
      if (age <= kDropMaxAge) {
        for (const auto& p : drop->paths)
          if (same_dropped_path(p, path)) listed = true;
      }
    }
    if (!listed) return err(std::string("Ce fichier ne fait pas partie du dernier dépôt."));
  }
  if (!accepted_extension(path)) return err("Format non pris en charge : " + std::string(path));
  const std::filesystem::path fs_path{std::string(path)};
  std::error_code ec;
  const auto status = std::filesystem::status(fs_path, ec);
  if (ec) return err(unreadable(io_error_from(ec).message, path));
  if (!std::filesystem::is_regular_file(status)) return err("Ce n'est pas un fichier : " + std::string(path));
  const auto size = std::filesystem::file_size(fs_path, ec);
  if (ec) return err(unreadable(io_error_from(ec).message, path));
  const std::string too_big = "Fichier trop volumineux (plus de 20 Mo) : " + std::string(path);
  if (size > kDropMaxBytes) return err(too_big);

  // The file may grow between the size check and the read: read at most one byte past the limit.
  const int fd = ::open(fs_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(unreadable(io_error_from_errno(errno).message, path));
  // The spare byte leaves room for the read that reports the end of the file: 100 bytes use a
  // buffer of 101, and the next read returns 0. It also keeps the buffer of an empty file from
  // having size zero, which doubling could not enlarge.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    // A full buffer means that the file grew. It doubles up to 20,971,521 bytes, one past the
    // limit; once that is full the file is known to be too big and reading stops.
    if (filled == bytes.size()) {
      if (bytes.size() > kDropMaxBytes) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kDropMaxBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int code = errno;
      ::close(fd);
      return err(unreadable(io_error_from_errno(code).message, path));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Exactly 20,971,520 bytes pass; one more is refused.
  if (filled > kDropMaxBytes) return err(too_big);
  bytes.resize(filled);
  return bytes;
}

}  // namespace nvs
