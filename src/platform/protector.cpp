/*
 * Encrypts secrets with a key kept in a per-user file and turns them into prefixed base64 text.
 * Protecting reads the key, creating it on first use, then seals; unprotecting checks the prefix,
 * decodes, reads the key and opens, without ever creating one. Each operation reads the key file
 * afresh and wipes its copy after use. Errors are French texts, the inner helpers giving reasons
 * that the callers complete into sentences.
 */
#include "platform/protector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/io_error.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace nvs::platform {

namespace {

// The size message in read_key spells this number out, so the two must change together.
constexpr std::size_t kKeySize = 32;

std::string sys_text(int code) { return io_error_from_errno(code).message; }

// Serves both for a key file that does not exist and for a key that fails to open a stored value.
// It has no capital or full stop because it is placed inside a sentence.
std::string other_key_reason(const std::filesystem::path& key_file) {
  return "la clé locale de protection (" + key_file.string() +
         ") est absente ou a été remplacée (autre poste ou autre compte)";
}

std::string unreadable_text(const SecretName& name, const std::string& reason) {
  return "Impossible de relire " + std::string(name.what) + " : " + reason + ". " + std::string(name.remedy);
}

// Reads exactly the key; none with `missing` set when the file does not exist. The error is the
// reason, to be completed by the caller.
Result<crypto::Bytes, std::string> read_key(const std::filesystem::path& path, bool& missing) {
  missing = false;
  // A link in place of the key file is refused, and is reported as unreadable, not as missing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int e = errno;
    // Only this case lets protect create a key. Replacing a key that exists but cannot be read
    // would make the values already sealed with it unreadable for good.
    if (e == ENOENT) {
      missing = true;
      return err(other_key_reason(path));
    }
    return err("la clé locale de protection (" + path.string() + ") est illisible : " + sys_text(e));
  }
  // The spare byte reveals a file that is too long: one of 40 bytes yields 33 and is rejected, as
  // is one of 31.
  crypto::Bytes key(kKeySize + 1);
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here; the length test below catches what is
    // incomplete.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kKeySize) {
    crypto::wipe(key);
    return err("la clé locale de protection (" + path.string() + ") est invalide : elle doit faire 32 octets");
  }
  key.resize(kKeySize);
  return key;
}

bool write_all(int fd, const crypto::Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the key file whole or not at all: written to a private temporary file (0600 from its
// creation), then linked into place, which fails when another process created it first. A copy that
// a kill left beside it is removed at the next start (remove_replacement_leftovers).
Result<void, std::string> create_key(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  if (auto made = create_private_dir(dir); !made) {
    if (is_disk_full(made.error())) return err(std::string(kDiskFullText));
    return err("Impossible de créer le dossier de la clé locale (" + dir.string() + ") : " + made.error().message +
               ".");
  }
  const auto tmp = replacement_temp_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int e = errno;
    if (is_disk_full_errno(e)) return err(std::string(kDiskFullText));
    return err("Impossible de créer la clé locale (" + path.string() + ") : " + sys_text(e) + ".");
  }
  ::fchmod(fd, 0600);  // the umask may have narrowed it; nothing is written yet
  crypto::Bytes key = crypto::random_bytes(kKeySize);
  // The key is flushed before it gets its final name, so a crash cannot leave a partial key there.
  const bool written = write_all(fd, key) && ::fsync(fd) == 0;
  // Saved at once, because the wipe, close and unlink that follow may change errno.
  const int write_errno = errno;
  crypto::wipe(key);
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    if (is_disk_full_errno(write_errno)) return err(std::string(kDiskFullText));
    return err("Impossible d'écrire la clé locale (" + path.string() + ") : " + sys_text(write_errno) + ".");
  }
  // A link, unlike a rename, does not replace an existing file. A key that another process has
  // just put there, perhaps already used to seal a value, therefore survives.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  // EEXIST is a success: a key is in place, even if it is not the one generated here.
  if (linked != 0 && link_errno != EEXIST) {
    if (is_disk_full_errno(link_errno)) return err(std::string(kDiskFullText));
    return err("Impossible de créer la clé locale (" + path.string() + ") : " + sys_text(link_errno) + ".");
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> default_protector_key_file() {
  auto config = user_config_dir();
  if (!config) return std::nullopt;
  return *config / "nivaloe" / "cle-locale";
}

bool is_protected_value(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

SecretProtector::SecretProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

SecretProtector SecretProtector::for_current_user() {
  // Without a configuration folder the path is empty; protect then fails, while unprotect still
  // returns values that carry no prefix.
  return SecretProtector(default_protector_key_file().value_or(std::filesystem::path()));
}

Result<std::string, std::string> SecretProtector::protect(std::string_view secret) const {
  if (key_file_.empty())
    return err(
        std::string("Aucun dossier personnel connu : la clé locale de protection ne peut pas être créée."));
  bool missing = false;
  auto key = read_key(key_file_, missing);
  if (!key && missing) {
    NVS_TRY(create_key(key_file_));
    // Read back from the file instead of taken from create_key, so that two processes racing on
    // first use both end up with the key that won.
    key = read_key(key_file_, missing);
  }
  if (!key) return err("Protection impossible : " + key.error() + ".");
  auto box = crypto::seal_box(*key, crypto::as_bytes(secret));
  // Wiped before the result is tested, so the key is gone on the failure path too.
  crypto::wipe(*key);
  if (!box) return err("Échec de la protection du secret : " + box.error().detail);
  std::string out = std::string(kProtectedPrefix) + crypto::base64_encode(*box);
  return out;
}

Result<std::string, std::string> SecretProtector::unprotect(std::string_view stored, const SecretName& name) const {
  // A value without the prefix was not sealed by protect and is handed back as it stands, with no
  // key needed.
  if (!is_protected_value(stored)) return std::string(stored);
  if (key_file_.empty()) return err(unreadable_text(name, other_key_reason("cle-locale")));
  auto box = crypto::base64_decode(stored.substr(kProtectedPrefix.size()));
  // Anything shorter than the fixed overhead cannot be a sealed box, so it is rejected before the
  // key is read.
  if (!box || box->size() < crypto::kBoxOverhead)
    return err(unreadable_text(name, "la valeur enregistrée est altérée"));
  bool missing = false;
  auto key = read_key(key_file_, missing);
  if (!key) return err(unreadable_text(name, key.error()));
  auto plain = crypto::open_box(*key, *box);
  crypto::wipe(*key);
  // Opening checks the authentication tag, which does not match under another key.
  if (!plain) return err(unreadable_text(name, other_key_reason(key_file_)));
  std::string out = crypto::to_string(*plain);
  // The caller's string is a separate copy, so the buffer can be wiped here.
  crypto::wipe(*plain);
  return out;
}

}  // namespace nvs::platform
