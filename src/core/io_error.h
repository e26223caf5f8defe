#pragma once
// A file-system or operating-system failure, described in French.

#include <string>
#include <string_view>
#include <system_error>

namespace nvs {

struct IoError {
  // For a failure the system reported, its French description followed by " (erreur système N)";
  // a plain description otherwise.
  std::string message;
  int os_code = 0;  // 0 when the failure did not come from the system
};

// The French description of an errno value, without its number: "le dossier ou le fichier n'existe
// pas" for ENOENT; a generic sentence for the values it does not name.
std::string_view errno_description(int code);

// From an errno value: "le dossier ou le fichier n'existe pas (erreur système 2)".
IoError io_error_from_errno(int code);

// From a std::error_code of the generic or system category; other categories keep their message.
IoError io_error_from(const std::error_code& ec);

// An I/O failure described by a text of its own, without an OS error number.
IoError io_error_text(std::string message);

// A write refused because the disk (or the user's quota on it) is full: ENOSPC, EDQUOT.
bool is_disk_full_errno(int code);
bool is_disk_full(const IoError& e);

// What the user reads when a full disk refused a write: what happened, the way on, and that the
// refused write left nothing behind.
inline constexpr std::string_view kDiskFullText =
    "Le disque est plein : libérez de la place puis recommencez (rien n'a été enregistré).";

}  // namespace nvs
