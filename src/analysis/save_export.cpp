/*
 * Turns the answer of a save dialog into a file on disk. save_export_file runs the dialog, has
 * local_path_of_choice reduce the answer to a plain local path, then gives that path and the
 * content to replace_file_contents, which fills a temporary file and renames it over the target. A
 * failure along the way ends the chain and comes back as an error value; a cancelled dialog ends
 * it before the disk is touched.
 */
#include "analysis/save_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "core/helpers.h"

namespace nvs::analysis {

namespace {

bool has_url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return text.substr(colon + 1).starts_with("//") || text.substr(0, colon) == "file";
}

}  // namespace

Result<std::string, std::string> local_path_of_choice(std::string_view chosen) {
  if (chosen.starts_with("/") || !has_url_scheme(chosen)) return std::string(chosen);
  const auto colon = chosen.find(':');
  std::string scheme(chosen.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "file") return err(std::string("cannot use a URL to load files on desktop and iOS"));
  std::string_view rest = chosen.substr(colon + 1);
  if (!rest.starts_with("//")) return err(std::string("invalid file URL"));
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return err(std::string("invalid file URL"));
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return err(std::string("invalid file URL"));
  rest = rest.substr(slash);
  // A raw "?" or "#" begins the query or fragment, which is no part of the path. Cutting before
  // decoding lets an encoded "%3F" stay in the file name as "?".
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      if (i + 2 >= rest.size() || hex_digit_value(rest[i + 1]) < 0 || hex_digit_value(rest[i + 2]) < 0)
        return err(std::string("invalid file URL"));
      const char c = static_cast<char>(hex_digit_value(rest[i + 1]) * 16 + hex_digit_value(rest[i + 2]));
      // A NUL would end the path early once c_str() hands it to the system.
      if (c == '\0') return err(std::string("invalid file URL"));
      path += c;
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

Result<void, IoError> replace_file_contents(const std::string& path, std::string_view content) {
  std::filesystem::path target(path);
  std::error_code ec;
  // Keep a link in place: write where it points.
  if (std::filesystem::is_symlink(target, ec)) {
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // Staying in the target's folder lets rename replace the target in one step. For "report.csv"
  // the name is "./.report.csv.", eight characters of the UUID and ".tmp".
  const auto temp = folder / ("." + target.filename().string() + "." + new_uuid_v4().substr(0, 8) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return err(io_error_from_errno(errno));
  struct stat existing {};
  // A replaced file passes on its permission bits; a new one gets 0666 less the umask.
  if (::stat(target.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may change errno.
      const int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return err(io_error_from_errno(e));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return err(io_error_from_errno(e));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return err(io_error_from_errno(e));
  }
  return {};
}

Result<std::optional<std::string>, AppError> save_export_file(std::string_view content,
                                                              const std::string& suggested_name,
                                                              const SaveDialogFn& dialog) {
  auto chosen = dialog(suggested_name);
  if (!chosen) return err(AppError::other("Enregistrement interrompu : " + chosen.error()));
  if (!*chosen) return std::optional<std::string>{};
  const std::string& shown = **chosen;
  auto fail = [&](const std::string& why) {
    return AppError::other("L'export n'a pas pu être écrit dans « " + shown + " » : " + why);
  };
  auto path = local_path_of_choice(shown);
  if (!path) return err(fail(path.error()));
  if (auto written = replace_file_contents(*path, content); !written) {
    if (is_disk_full(written.error())) return err(AppError::io(std::move(written).error()));
    return err(fail(written.error().message));
  }
  // Answers the dialog's own text, which for a file URL differs from the local path written.
  return std::optional<std::string>{shown};
}

}  // namespace nvs::analysis
