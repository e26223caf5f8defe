/*
 * Builds I/O failures whose message is ready to show and whose number stays available for
 * decisions. A system failure goes through errno_description to get its sentence, and the number
 * is kept in os_code as well as in the text. The disk-full test reads that number, never the
 * wording, so sentences can change freely.
 */
#include "core/io_error.h"

#include <cerrno>

#include "core/helpers.h"

namespace nvs {

// The views point to string literals and stay valid for the whole run.
std::string_view errno_description(int code) {
  switch (code) {
    case ENOENT:
      return "le dossier ou le fichier n'existe pas";
    case EACCES:
    case EPERM:
      return "accès refusé : vos droits ne permettent pas d'ouvrir ou de modifier ce fichier ou ce dossier";
    case ENOSPC:
      return "le disque est plein";
    case EDQUOT:
      return "votre quota d'espace disque est atteint";
    case EROFS:
      return "le disque est en lecture seule";
    case EEXIST:
      return "un fichier ou un dossier de ce nom existe déjà";
    case ENOTDIR:
      return "un élément du chemin n'est pas un dossier";
    case EISDIR:
      return "c'est un dossier, pas un fichier";
    case ENOTEMPTY:
      return "le dossier n'est pas vide";
    case ENAMETOOLONG:
      return "le nom ou le chemin est trop long";
    case ELOOP:
      return "le chemin passe par trop de liens symboliques";
    case EBUSY:
    case ETXTBSY:
      return "le fichier est occupé par un autre programme";
    case EFBIG:
      return "le fichier dépasse la taille permise";
    case EMFILE:
    case ENFILE:
      return "trop de fichiers sont ouverts";
    case EIO:
      return "erreur de lecture ou d'écriture sur le disque";
    case EXDEV:
      return "le déplacement entre deux disques n'est pas possible ici";
    case ENOMEM:
      return "la mémoire est insuffisante";
    // On Linux EWOULDBLOCK has the same value, so a separate case for it would not compile.
    case EAGAIN:
      return "la ressource est momentanément indisponible";
    case EINTR:
      return "l'opération a été interrompue";
    case EINVAL:
      return "l'opération demandée n'est pas valide";
    case ENODEV:
    case ENXIO:
      return "le périphérique est absent";
    // EOPNOTSUPP shares this value on Linux and is covered here.
    case ENOTSUP:
      return "l'opération n'est pas prise en charge par ce système de fichiers";
    case ESTALE:
      return "le fichier réseau n'est plus accessible";
    case ETIMEDOUT:
      return "le délai d'attente est dépassé";
    case ENOTTY:
      return "ce fichier n'est pas un terminal ni un port série";
    case EBADF:
      return "le fichier n'est pas ouvert";
    default:
      return "le système a refusé l'opération";
  }
}

IoError io_error_from_errno(int code) {
  return IoError{std::string(errno_description(code)) + " (erreur système " + to_decimal(code) + ")", code};
}

// Values of the system and generic categories are read as errno numbers. Another category numbers
// its errors its own way, so its value is not kept: one that happened to equal ENOSPC would pass
// for a full disk.
IoError io_error_from(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_error_from_errno(ec.value());
  }
  return IoError{ec.message(), 0};
}

IoError io_error_text(std::string message) { return IoError{std::move(message), 0}; }

// A reached quota counts as a full disk, although errno_description words the two differently.
bool is_disk_full_errno(int code) { return code == ENOSPC || code == EDQUOT; }

bool is_disk_full(const IoError& e) { return is_disk_full_errno(e.os_code); }

}  // namespace nvs
