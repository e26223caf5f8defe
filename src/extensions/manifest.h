#pragma once
// Folder extensions/: native extensions with their own web panels (registry, loading, calls, panel
// content). Uses the folders below it.
// An extension's manifest.json and the list of enabled extensions (extensions.json).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace nvs::extensions {

struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::uint32_t api_version = 0;
  std::string library;  // file of the library, relative to the extension's folder
  std::optional<std::string> ui_entry;
  std::string description;
  std::optional<std::string> hook;
  std::vector<std::string> permissions;
};

// The interface version this host provides.
inline constexpr std::uint32_t kHostApiVersion = 1;

// Reads a manifest. Unknown keys are ignored; the error is the JSON reader's complaint: "missing field
// `id`" (required keys tested in the order id, name, version, api_version, library), "duplicate field
// `name`", "invalid type: …", or the parser's own message.
Result<Manifest, std::string> parse_manifest(std::string_view text);

// A manifest.json (or extensions.json) is read whole, so a larger file is refused.
inline constexpr std::size_t kManifestMaxBytes = 1 << 20;
// The file's text; the error is the system's message, or "fichier de plus de 1 Mio" without reading
// more than that.
Result<std::string, std::string> read_manifest_file(const std::filesystem::path& path);

// Whether the manifest's permissions contain `permission`.
bool declares(const std::vector<std::string>& permissions, std::string_view permission);

// The identifiers of extensions.json: any JSON array of strings; anything else is an empty list.
std::vector<std::string> parse_enabled_list(std::string_view text);

// extensions.json for these identifiers (already in ascending byte order): "[]" when empty, else
// "[\n  \"a\",\n  \"b\"\n]".
std::string enabled_list_text(const std::vector<std::string>& ids);


// An identifier that may name a folder: 1 to 64 bytes of a-z, 0-9, '_' and '-'.
bool valid_folder_id(std::string_view id);

// Why an identifier may not name a folder, none when it may: "identifiant d'extension invalide :
// {id} ({reason} ; a-z, 0-9, _ et - seulement, 1 à 64 caractères)".
std::optional<std::string> invalid_folder_id_text(std::string_view id);

}  // namespace nvs::extensions
