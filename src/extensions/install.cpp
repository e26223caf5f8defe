/*
 * Installs one extension from the catalogue. The archive is downloaded whole into memory, compared
 * with the entry's size and hash, unpacked into a work folder and checked against its own
 * manifest; only then does that folder take its final place. If the extension's library is loaded,
 * the new version goes to the staging folder and the result asks for a restart; otherwise it goes
 * among the installed ones and the registry is rescanned. Unpacking plans all entry paths first,
 * then writes them under a cap on the total size.
 */
#include "extensions/install.h"

#include "core/json_strict.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/io_error.h"
#include "core/utf8.h"
#include "crypto/sha256.h"
#include "extensions/manifest.h"
#include "extensions/native.h"

namespace nvs::extensions {

namespace fs = std::filesystem;

namespace {

// The system's failure as the installation tells it; a full disk is said as such, with the way on.
std::string os_text(const IoError& e) { return is_disk_full(e) ? std::string(kDiskFullText) : e.message; }
std::string os_text(int code) { return os_text(io_error_from_errno(code)); }
std::string os_text(const std::error_code& ec) { return os_text(io_error_from(ec)); }

// The name as a path under the root, or none when it must be refused. `folder` tells whether it
// names a folder (trailing "/").
std::optional<fs::path> guarded_path(std::string_view name, bool& folder) {
  // A NUL would cut the name short in system calls, and a backslash could act as a separator that
  // the split below does not see.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return std::nullopt;
  if (name.front() == '/') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // drive prefix
  folder = name.back() == '/';
  // Resolves the name by text alone, as a stack of parts: "a/./b/../c" ends as "a/c", while
  // "a/../../b" is refused at its second "..", when the stack is empty. Empty parts from doubled
  // or trailing slashes are dropped.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  fs::path out;
  for (auto p : parts) out /= fs::path(std::string(p));
  // A name such as "./" leaves no parts and stands for the root itself, which is acceptable only
  // as a folder.
  if (out.empty() && !folder) return std::nullopt;
  return out;
}

// One entry's place under the root.
struct PlannedEntry {
  zip_uint64_t index = 0;
  fs::path rel;
  bool folder = false;
  std::uint64_t declared = 0;
};

// Every entry's place, checked before anything is written: a refused name ("chemin refusé dans
// l'archive : {name}"), or a path that would be both a file and a folder ("entrée en conflit dans
// l'archive : {name} ({path} y est à la fois un fichier et un dossier)").
Result<std::vector<PlannedEntry>, std::string> plan_entries(zip_t* za) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<PlannedEntry> plan;
  std::map<std::string, bool> is_folder;  // every path met, by its generic form
  const auto claim = [&](const std::string& path, bool folder) {
    // emplace keeps the kind recorded first, so a path already met passes only when it is claimed
    // again as the same kind.
    auto [it, added] = is_folder.emplace(path, folder);
    return added || it->second == folder;  // a file given twice is replaced
  };
  for (zip_int64_t i = 0; i < count; ++i) {
    PlannedEntry e;
    e.index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag asks for the name as stored, without conversion to another encoding.
    if (zip_stat_index(za, e.index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return err("archive illisible : " + std::string(zip_strerror(za)));
    const std::string_view name = st.name;
    auto rel = guarded_path(name, e.folder);
    if (!rel) return err("chemin refusé dans l'archive : " + std::string(name));
    e.rel = std::move(*rel);
    // A missing size counts as 0 here; copy_entry still counts the bytes really produced.
    e.declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    const auto conflict = [&](const fs::path& p) {
      return "entrée en conflit dans l'archive : " + std::string(name) + " (" + p.generic_string() +
             " y est à la fois un fichier et un dossier)";
    };
    // Each parent is claimed as a folder before the entry itself: "a/b/c.txt" claims "a" and "a/b"
    // as folders, then "a/b/c.txt" as a file. An archive holding a file "a" as well is thus
    // refused, whichever comes first.
    fs::path parent;
    for (auto part = e.rel.begin(); part != e.rel.end(); ++part) {
      parent /= *part;
      if (std::next(part) == e.rel.end()) break;
      if (!claim(parent.generic_string(), true)) return err(conflict(parent));
    }
    if (!e.rel.empty() && !claim(e.rel.generic_string(), e.folder)) return err(conflict(e.rel));
    plan.push_back(std::move(e));
  }
  return plan;
}

// The archive is only read, so it is discarded rather than closed, which would try to write
// changes back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Writes one entry as a regular file, whatever kind the archive gives it, so unpacking creates no
// links. `written` is the running total over the whole archive, not this entry's size. On failure
// a partial file may remain.
Result<void, std::string> copy_entry(zip_t* za, zip_uint64_t index, const fs::path& target, std::uint64_t& written,
                                     std::uint64_t cap) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return err(std::string(zip_strerror(za)));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, since closing the entry may change errno.
    const int code = errno;
    zip_fclose(zf);
    return err(os_text(code));
  }
  std::string failure;
  char buffer[8192];
  for (;;) {
    const zip_int64_t n = zip_fread(zf, buffer, sizeof buffer);
    if (n < 0) {
      failure = zip_file_strerror(zf);
      break;
    }
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    // Tested before the block is written, so the files never receive more than `cap` bytes in
    // total, even if the declared sizes are too low.
    if (written > cap) {
      failure = "archive trop volumineuse une fois décompressée";
      break;
    }
    // write may take only part of the block: if 5000 of 8192 bytes go out, the next turn sends the
    // remaining 3192.
    for (zip_int64_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buffer + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = os_text(errno);
        break;
      }
      off += w;
    }
    if (!failure.empty()) break;
  }
  // Closing can report a late write error, so it counts as a failure, but an earlier reason is
  // kept.
  if (::close(fd) != 0 && failure.empty()) failure = os_text(errno);
  if (zip_fclose(zf) != 0 && failure.empty()) failure = "archive illisible : somme de contrôle incorrecte";
  if (!failure.empty()) return err(std::move(failure));
  return {};
}

// The map's mutex is held only for the lookup, so a long installation of one identifier does not
// hold up another. The slot stays in the map, so later callers get the same mutex.
std::shared_ptr<std::mutex> install_lock(ExtensionHost& host, const std::string& id) {
  std::lock_guard lock(host.install_locks_mutex);
  auto& slot = host.install_locks[id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Steps from the unpacking to the manifest checks; the caller removes the folder on failure.
Result<Manifest, std::string> unpack_and_check(std::string_view body, const fs::path& work,
                                               const CatalogueEntry& entry) {
  NVS_TRY(unpack_archive(body, work));
  std::error_code ec;
  if (!fs::is_regular_file(work / "manifest.json", ec)) return err(std::string("manifest.json absent de l'archive"));
  auto text = read_manifest_file(work / "manifest.json");
  if (!text) return err("manifest.json illisible : " + text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return err("manifest.json illisible : " + manifest.error());
  // Ties the archive's content to the catalogue entry: all three fields must match exactly.
  if (manifest->id != entry.id || manifest->version != entry.version || manifest->api_version != entry.api_version)
    return err(std::string("le manifeste de l'archive ne correspond pas au catalogue"));
  // Only a file unpacked from the archive will do: no absolute path, no way out of the folder.
  if (!resolve_library(path_text(work), manifest->library))
    return err("bibliothèque " + manifest->library + " absente de l'archive");
  return std::move(*manifest);
}

}  // namespace

std::string install_result_json(const ExtensionInstallResult& r) {
  std::string out = "{\"id\":";
  write_json_string(out, r.id);
  out += ",\"version\":";
  write_json_string(out, r.version);
  out += std::string(",\"restart_required\":") + (r.restart_required ? "true" : "false") + "}";
  return out;
}

Result<void, std::string> unpack_archive(std::string_view archive, const fs::path& dest, std::uint64_t cap) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 leaves the buffer with the caller: libzip reads straight from `archive`, which must
  // outlive the opened archive.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
  if (!source) {
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return err("archive illisible : " + why);
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(source, ZIP_RDONLY, &ze));
  if (!za) {
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    // A successful open takes over the source; after a failed one it is still ours to free.
    zip_source_free(source);
    return err("archive illisible : " + why);
  }
  zip_error_fini(&ze);
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return err(os_text(ec));
  std::vector<PlannedEntry> plan;
  NVS_TRY_ASSIGN(plan, plan_entries(za.get()));
  std::uint64_t declared = 0;
  std::uint64_t written = 0;
  for (const PlannedEntry& e : plan) {
    const fs::path target = dest / e.rel;
    if (e.folder) {
      fs::create_directories(target, ec);
      if (ec) return err(os_text(ec));
      continue;
    }
    // An early stop on the declared sizes: with a cap of 100, entries of 60 and 50 fail at the
    // second, before it is opened.
    declared += e.declared;
    if (declared > cap) return err(std::string("archive trop volumineuse une fois décompressée"));
    fs::create_directories(target.parent_path(), ec);
    if (ec) return err(os_text(ec));
    NVS_TRY(copy_entry(za.get(), e.index, target, written, cap));
  }
  return {};
}

Result<ExtensionInstallResult, std::string> install_extension(ExtensionHost& host, const std::string& id,
                                                              const CatalogueSource& source) {
  // Held to the end, download included, because installations of one identifier share the same
  // work folder.
  const auto lock_of_id = install_lock(host, id);
  std::lock_guard one_at_a_time(*lock_of_id);

  auto listings = fetch_extension_catalogue(host, source);
  if (!listings) return err(std::move(listings).error());
  // Points into `listings`, which must stay alive and unchanged while the entry is in use.
  const CatalogueListing* found = nullptr;
  for (const auto& l : *listings)
    if (l.entry.id == id) found = &l;
  if (!found) return err(id + " n'est pas (ou plus) au catalogue");
  const CatalogueEntry& entry = found->entry;
  if (!found->compatible)
    return err(id + " " + entry.version + " demande l'API v" + std::to_string(entry.api_version) +
               ", cette version de l'application fournit la v" + std::to_string(kHostApiVersion) +
               " : mettez l'application à jour");

  auto body = fetch_capped(source, entry.url, kArchiveMaxBytes);
  if (!body) return err(std::move(body).error());
  if (body->size() != entry.size) return err(id + " : taille reçue différente de celle annoncée");
  // The catalogue may write the hash in capitals, so it is lowered before the comparison.
  if (crypto::sha256_hex(*body) != utf8::ascii_lowercase(entry.sha256))
    return err(id + " : empreinte SHA-256 différente, archive refusée");

  const fs::path installed = host.data_dir / std::string(kInstalledDir);
  std::error_code ec;
  fs::create_directories(installed, ec);
  if (ec) return err(os_text(ec));
  const fs::path work = installed / (std::string(kUnpackPrefix) + id);
  // Clears what an interrupted installation left, which would otherwise mix with the new files.
  fs::remove_all(work, ec);

  auto manifest = unpack_and_check(*body, work, entry);
  if (!manifest) {
    fs::remove_all(work, ec);
    return err(std::move(manifest).error());
  }

  bool staged = false;
  {
    std::lock_guard lock(host.registry_mutex);
    const RegistryEntry* current = find_extension(host, id);
    staged = current && current->loaded();
  }
  fs::path destination = installed / id;
  if (staged) {
    const fs::path staging = host.data_dir / std::string(kStagedDir);
    fs::create_directories(staging, ec);
    if (ec) return err(os_text(ec));
    destination = staging / id;
  }
  NVS_TRY(replace_extension_dir(work, destination));
  // A staged version is not rescanned: the registry goes on describing the loaded one.
  if (!staged) rescan_extensions(host);
  return ExtensionInstallResult{id, entry.version, staged};
}

}  // namespace nvs::extensions
