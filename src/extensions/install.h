#pragma once
// Installing an extension from the catalogue: download, size and digest checks, the guarded
// unpacking into a private folder, the manifest match, then the swap in place or the staging for the
// next start when the extension's library is loaded.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "extensions/catalogue.h"
#include "extensions/registry.h"

namespace nvs::extensions {

inline constexpr std::uint64_t kUnpackedMaxBytes = 268435456;

struct ExtensionInstallResult {
  std::string id;
  std::string version;
  bool restart_required = false;
};

// {"id","version","restart_required"}.
std::string install_result_json(const ExtensionInstallResult& result);

// Unpacks a ZIP archive held in memory into `dest` (created). Names are checked before anything is
// written: no zero byte, no "\", no drive prefix, no absolute name, no ".." above the root ("chemin
// refusé dans l'archive : {name}"), and no path may be both a file and a folder ("entrée en conflit dans
// l'archive : {name} ({path} y est à la fois un fichier et un dossier)"). Only folders and regular files are made (Unix modes and links are
// ignored; files opened with O_NOFOLLOW). Both the declared sizes and the bytes written count against
// `cap` ("archive trop volumineuse une fois décompressée"). Other errors: "archive illisible : …", the
// system's or the archive reader's text.
Result<void, std::string> unpack_archive(std::string_view archive, const std::filesystem::path& dest,
                                         std::uint64_t cap = kUnpackedMaxBytes);

// Installs or stages the catalogue's extension `id`. One installation of an identifier runs at a time
// (a second one waits). Errors: the catalogue's, "{id} n'est pas (ou plus) au catalogue", the API
// version text, the download's, "{id} : taille reçue différente de celle annoncée", "{id} : empreinte
// SHA-256 différente, archive refusée", the unpacking's, "manifest.json absent de l'archive",
// "manifest.json illisible : …", "le manifeste de l'archive ne correspond pas au catalogue",
// "bibliothèque {library} absente de l'archive", and those of replace_extension_dir. The unpacking
// folder is removed after every failure from the unpacking on.
Result<ExtensionInstallResult, std::string> install_extension(ExtensionHost& host, const std::string& id,
                                                              const CatalogueSource& source);

}  // namespace nvs::extensions
