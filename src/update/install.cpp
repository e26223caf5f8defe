/*
 * Swaps the running executable for a packaged one by renames. The package is checked and its
 * executable held in memory before a file is touched; then the old executable moves aside, the new
 * one is written in its place and started, and the old one is launched to watch it. Until that
 * start succeeds, a failed write or start tries to put the old executable back. A marker or
 * guardian that fails is only logged, and the install still succeeds.
 */
#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/io_error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update/guardian.h"
#include "update/package.h"

namespace nvs::update {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The link itself is looked at, so a dangling symbolic link counts as existing.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write can take only part of the bytes: of 10 with 4 written, the next turn sends the other
    // 6. EINTR means that nothing was written, so the same bytes are tried again.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error_from_errno(errno).message);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, std::string> write_marker(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err(io_error_from_errno(errno).message);
  auto written = write_all(fd, kPendingMarkerText);
  // Closing can report a late write error; it is kept only when no earlier error is there to
  // report.
  if (::close(fd) != 0 && written) written = err(io_error_from_errno(errno).message);
  return written;
}

}  // namespace

Result<void, std::string> write_executable_atomically(const fs::path& target, std::string_view bytes) {
  if (auto written = platform::write_file_replacing(target, bytes, 0755); !written)
    return err(std::move(written.error().message));
  return {};
}

Result<void, std::string> install_update_package(const fs::path& package, crypto::SigningKeyTable keys,
                                                 std::optional<UpdatePaths> paths) {
  auto inspection = inspect_package(package, keys);
  if (!inspection) return err(inspection.error().display());
  auto bytes = read_package_executable(*inspection);
  if (!bytes) return err(bytes.error());

  if (!paths) {
    paths = current_update_paths();
    if (!paths) return err(std::string("Impossible de déterminer l'exécutable courant : /proc/self/exe illisible"));
  }
  remove_quietly(paths->previous);
  remove_quietly(paths->failed);
  remove_quietly(paths->pending_marker);
  // The rename below would silently replace a file left at this path, so a failed deletion stops
  // the install while the executable is still in its place.
  if (exists_quietly(paths->previous))
    return err("Un ancien exécutable (" + paths->previous.string() +
               ") n'a pas pu être supprimé : une mise à jour est peut-être encore en cours. Réessayez dans une "
               "minute.");
  if (::rename(paths->executable.c_str(), paths->previous.c_str()) != 0)
    return err("Impossible de préparer le remplacement de l'exécutable : " +
               io_error_from_errno(errno).message);
  if (auto written = write_executable_atomically(paths->executable, *bytes); !written) {
    remove_quietly(paths->executable);
    ::rename(paths->previous.c_str(), paths->executable.c_str());
    return err("Écriture de la nouvelle version échouée : " + written.error());
  }
  bytes->clear();
  bytes->shrink_to_fit();

  // The marker is written before the start so that the new version can find it when it comes up.
  if (auto marker = write_marker(paths->pending_marker); !marker)
    std::fprintf(stderr, "[nvs] marqueur de mise à jour non écrit : %s\n", marker.error().c_str());

  auto started = platform::spawn_program(paths->executable, {"--apres-maj"});
  if (!started) {
    auto restored = restore_previous_version(*paths);
    return err("Impossible de démarrer la nouvelle version : " + started.error().message + "." +
               (restored ? std::string(" L'ancienne version a été conservée.")
                         : " Restauration impossible : " + restored.error()));
  }
  auto guardian = platform::spawn_detached(paths->previous,
                                           {"--gardien-maj", std::to_string(*started), paths->executable.string()});
  if (!guardian) {
    std::fprintf(stderr, "[nvs] gardien de mise à jour non lancé : %s\n", guardian.error().message.c_str());
    // With no guardian to watch it, the marker is withdrawn; the new version keeps running.
    remove_quietly(paths->pending_marker);
  }
  return {};
}

}  // namespace nvs::update
