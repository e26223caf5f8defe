/*
 * Checks an update archive in two passes. Inspection reads the manifest, takes the executable's
 * size from the ZIP directory and verifies the signature over both, without inflating the
 * executable. Extraction then opens the same path again and returns the bytes only if their digest
 * and length equal the signed values, so an executable replaced between the passes is refused.
 * Both passes find the executable through one lookup and inflate entries through one size-capped
 * reader.
 */
#include "update/package.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/helpers.h"
#include "core/identity.h"
#include "core/io_error.h"
#include "core/json_read.h"
#include "core/json_strict.h"
#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "crypto/signature_maj.h"
#include "platform/files.h"
#include "store/records.h"
#include "update/update_check.h"
#include "update/version.h"

namespace nvs::update {

namespace {

constexpr std::string_view kRefused = "Mise à jour refusée : ";

struct ZipCloser {
  // Discarding frees the archive and closes its file without writing anything back, which suits
  // archives that are only read.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

std::string zip_text(int code) {
  if (code == ZIP_ER_CRC) return "Invalid checksum";
  // The error object exists only to obtain the text. That text can belong to the object, so it is
  // copied before the object is finished.
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// Opens the archive; `open_failed` and `zip_failed` prefix the two kinds of failure.
Result<ZipPtr, std::string> open_archive(const std::filesystem::path& path, std::string_view open_failed,
                                         std::string_view zip_failed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(std::string(open_failed) + io_error_from_errno(errno).message);
  int code = 0;
  // ZIP_CHECKCONS makes libzip refuse an archive whose local headers disagree with its directory.
  // On success the archive takes over the descriptor; on failure it is still ours to close.
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) {
    ::close(fd);
    return err(std::string(zip_failed) + zip_text(code));
  }
  return ZipPtr(z);
}

// The whole entry, CRC checked, of at most `cap` bytes: an entry whose directory says more is
// refused before anything is inflated, and the reading stops as soon as more arrives. The error is
// the reader's text.
Result<std::string, std::string> read_entry(zip_t* z, zip_int64_t index, std::uint64_t cap) {
  zip_stat_t st;
  zip_stat_init(&st);
  const char* name = zip_get_name(z, static_cast<zip_uint64_t>(index), 0);
  const std::string too_big = std::string(name ? name : "?") + " dépasse " + binary_size_text(cap) + " une fois décompressé";
  // The declared size may be absent, so this test only refuses early; the count kept in the loop
  // below is what enforces the cap.
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > cap)
    return err(too_big);
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
  if (!f) return err(zip_text(zip_error_code_zip(zip_get_error(z))));
  std::string out;
  char chunk[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(f, chunk, sizeof chunk);
    if (n < 0) {
      std::string text = zip_text(zip_error_code_zip(zip_file_get_error(f)));
      zip_fclose(f);
      return err(std::move(text));
    }
    if (n == 0) break;
    // Tested before the append, so the text never grows past the cap. With a cap of 65536, a first
    // chunk of 65536 bytes is accepted and one further byte is refused.
    if (out.size() + static_cast<std::uint64_t>(n) > cap) {
      zip_fclose(f);
      return err(too_big);
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  if (const int rc = zip_fclose(f); rc != 0) return err(zip_text(rc));
  return out;
}

// "nivaloe" at the root, else "payload/nivaloe".
std::optional<zip_int64_t> find_package_executable(zip_t* z) {
  // The order decides when an archive holds both names: the root entry wins. The copy into a
  // string gives libzip the terminated name it needs.
  for (auto name : {kExecutableEntry, kPayloadExecutableEntry}) {
    const zip_int64_t i = zip_name_locate(z, std::string(name).c_str(), 0);
    if (i >= 0) return i;
  }
  return std::nullopt;
}

std::string missing_executable_text() {
  return "L'archive ne contient pas l'exécutable '" + std::string(kExecutableEntry) + "'";
}

// An absent key and a null both give an empty optional, while an empty string stays a present
// value. Any other type is an error.
Result<std::optional<std::string>, std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return err(invalid_type_text(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// Unlike in optional_text, a null is an error here, reported as a wrong type.
Result<std::string, std::string> required_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return err("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return err(invalid_type_text(*it, "a string"));
  return it->get<std::string>();
}

}  // namespace

// The fields are read in a fixed order and the first bad one gives the error. Only presence and
// JSON type are checked here; the value of `type` is judged by inspect_package, the version by
// parse_version, and the checksum when the executable is read.
Result<PackageManifest, std::string> read_package_manifest(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return err(parsed.error());
  if (!parsed->is_object()) return err(invalid_type_text(*parsed, "struct PackageManifest"));
  PackageManifest m;
  auto type = required_text(*parsed, "type");
  if (!type) return err(type.error());
  m.type = *type;
  auto version = required_text(*parsed, "version");
  if (!version) return err(version.error());
  m.version = *version;
  // The two arrays run in parallel: names[i] fills optionals[i]. A new optional field needs an
  // entry at the same position in both, and a higher loop bound.
  std::optional<std::string>* optionals[] = {&m.min_compatible_version, &m.release_date, &m.title, &m.changelog};
  const char* names[] = {"min_compatible_version", "release_date", "title", "changelog"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = optional_text(*parsed, names[i]);
    if (!v) return err(v.error());
    *optionals[i] = *v;
  }
  auto checksum = required_text(*parsed, "checksum_sha256");
  if (!checksum) return err(checksum.error());
  m.checksum_sha256 = *checksum;
  return m;
}

Json package_manifest_json(const PackageManifest& m) {
  Json j = Json::object();
  j["type"] = m.type;
  j["version"] = m.version;
  j["min_compatible_version"] = store::json_text(m.min_compatible_version);
  j["release_date"] = store::json_text(m.release_date);
  j["title"] = store::json_text(m.title);
  j["changelog"] = store::json_text(m.changelog);
  j["checksum_sha256"] = m.checksum_sha256;
  return j;
}

// Any change to the order, the separators or the number format makes existing signatures fail. For
// version 1.2.0, no minimum version, checksum AB12 and size 1000, the context is followed by a
// zero byte, 1.2.0, two zero bytes, ab12, a zero byte and 1000.
std::string package_signed_message(const PackageManifest& m, std::uint64_t executable_size) {
  std::string msg(kPackageContext);
  msg.push_back('\0');
  msg += m.version;
  msg.push_back('\0');
  // A missing minimum version adds no text but its separator stays, so the later fields keep their
  // positions.
  if (m.min_compatible_version) msg += *m.min_compatible_version;
  msg.push_back('\0');
  // Only A to Z are changed, without regard to the locale, so a manifest with an upper-case
  // checksum gives the same message as one in lower case.
  for (char c : m.checksum_sha256) msg.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  msg.push_back('\0');
  msg += std::to_string(executable_size);
  return msg;
}

Result<void, std::string> verify_package_signature(const PackageManifest& m, std::uint64_t executable_size,
                                                   const std::optional<std::string>& signature,
                                                   crypto::SigningKeyTable keys) {
  const std::string refused(kRefused);
  if (!signature)
    return err(refused + "le paquet n'est pas signé. Téléchargez la mise à jour depuis " + update_server_origin() +
               "/nvs/.");
  // The signature text may begin with one or more UTF-8 byte order marks of three bytes each; they
  // are dropped before it is parsed.
  std::string_view text = *signature;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto sig = crypto::deserialize_signature_maj(text);
  if (!sig) return err(refused + "signature illisible (" + sig.error() + ").");
  if (sig->format != 1) return err(refused + "format de signature inconnu (" + std::to_string(sig->format) + ").");
  // The signature file only names a key. The key itself comes from the caller's table, so a
  // package cannot bring its own.
  const crypto::SigningKey* key = crypto::find_signing_key(sig->key_id, keys);
  if (!key) return err(refused + "signé par une clé inconnue (« " + sig->key_id + " »).");
  if (!crypto::ed25519_public_key_valid(key->key))
    return err(refused + "clé publique invalide (point hors de la courbe).");
  // Blanks around the Base64 text are trimmed. The cast matters because isspace is undefined for
  // negative values, which a plain char above 127 can have.
  std::string_view b64 = sig->signature;
  while (!b64.empty() && std::isspace(static_cast<unsigned char>(b64.front()))) b64.remove_prefix(1);
  while (!b64.empty() && std::isspace(static_cast<unsigned char>(b64.back()))) b64.remove_suffix(1);
  auto raw = crypto::base64_decode(b64);
  // An Ed25519 signature is exactly 64 bytes, so any other length is refused before the
  // verification.
  if (!raw || raw->size() != 64) return err(refused + "signature illisible.");
  const std::string message = package_signed_message(m, executable_size);
  if (!crypto::ed25519_verify(key->key, crypto::as_bytes(std::string_view(message)), *raw))
    return err(refused + "signature invalide, le paquet a été modifié ou ne provient pas de l'éditeur.");
  return {};
}

Json package_inspection_json(const PackageInspection& p) {
  Json j = Json::object();
  j["file_path"] = p.file_path;
  j["manifest"] = package_manifest_json(p.manifest);
  j["current_version"] = identity::kVersion;
  j["is_newer"] = p.is_newer;
  return j;
}

// The checks run from the file's presence to the signature, and the first failure gives the text.
// A PackageInspection is built only once all of them have passed; the archive is closed on each
// way out by its owning pointer.
Result<PackageInspection, AppError> inspect_package(const std::filesystem::path& path, crypto::SigningKeyTable keys) {
  auto fail = [](std::string text) { return err(AppError::other(std::move(text))); };
  if (!platform::metadata_readable(path)) return fail("Fichier de paquet introuvable : " + path.string());
  auto archive = open_archive(path, "Impossible d'ouvrir le fichier : ", "Archive .nvs illisible ou corrompue : ");
  if (!archive) return fail(archive.error());
  zip_t* z = archive->get();

  const zip_int64_t manifest_index = zip_name_locate(z, "manifest.json", 0);
  if (manifest_index < 0) return fail("Le paquet ne contient pas de fichier 'manifest.json'");
  auto manifest_text = read_entry(z, manifest_index, kPackageManifestMaxBytes);
  if (!manifest_text) return fail("Lecture du manifeste impossible : " + manifest_text.error());
  auto manifest = read_package_manifest(*manifest_text);
  if (!manifest) return fail("Manifeste JSON invalide : " + manifest.error());
  if (manifest->type != "nvs-update")
    return fail("Type de paquet inconnu : '" + manifest->type + "' (attendu: 'nvs-update')");

  const auto exe_index = find_package_executable(z);
  if (!exe_index) return fail(missing_executable_text());
  // The size is only what the directory declares, and a missing one is an error. It goes into the
  // signed message here and is compared with the real length in read_package_executable.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(*exe_index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return fail("Archive corrompue : " + zip_text(zip_error_code_zip(zip_get_error(z))));

  std::optional<std::string> signature;
  // A missing entry is not an error at this point: the optional stays empty and
  // verify_package_signature refuses it with its own text.
  if (const zip_int64_t sig_index = zip_name_locate(z, "manifest.sig", 0); sig_index >= 0) {
    auto text = read_entry(z, sig_index, kPackageSignatureMaxBytes);
    if (!text) return fail("Lecture de la signature impossible : " + text.error());
    signature = std::move(*text);
  }
  if (auto ok = verify_package_signature(*manifest, st.size, signature, keys); !ok) return fail(ok.error());

  PackageInspection p;
  p.file_path = path.string();
  p.manifest = std::move(*manifest);
  p.signed_size = st.size;
  // A version that cannot be parsed, is equal or is older gives false here and not an error.
  const auto v = parse_version(p.manifest.version);
  p.is_newer = v && compare_versions(*v, current_version()) > 0;
  return p;
}

Result<std::string, std::string> read_package_executable(const PackageInspection& inspection) {
  auto archive = open_archive(inspection.file_path, "Impossible de rouvrir le fichier : ", "Archive corrompue : ");
  if (!archive) return err(archive.error());
  const auto index = find_package_executable(archive->get());
  if (!index) return err(missing_executable_text());
  // Opened once just to tell an entry that cannot be opened from one that fails while being read;
  // read_entry opens it again.
  zip_file_t* probe = zip_fopen_index(archive->get(), static_cast<zip_uint64_t>(*index), 0);
  if (!probe)
    return err("Extraction impossible de l'exécutable : " +
               zip_text(zip_error_code_zip(zip_get_error(archive->get()))));
  zip_fclose(probe);
  // The signed size is the cap, so inflating stops beyond it: with 1000 signed, byte 1001 ends the
  // reading. A shorter executable is caught by the comparisons below.
  auto bytes = read_entry(archive->get(), *index, inspection.signed_size);
  if (!bytes) return err("Lecture de l'exécutable échouée : " + bytes.error());
  const std::string digest = crypto::sha256_hex(std::string_view(*bytes));
  // Only the expected side is put in lower case, so the comparison relies on sha256_hex giving
  // lower-case digits. The error text shows the manifest's own spelling.
  std::string expected_lower = inspection.manifest.checksum_sha256;
  for (char& c : expected_lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (expected_lower != digest)
    return err("Condensat SHA-256 invalide ! Attendu: " + inspection.manifest.checksum_sha256 + ", Calculé: " + digest);
  if (bytes->size() != inspection.signed_size) return err(std::string("Taille de l'exécutable différente de celle signée"));
  return std::move(*bytes);
}

}  // namespace nvs::update
