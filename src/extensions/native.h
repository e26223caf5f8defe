#pragma once
// Loading, calling and unloading an extension's library through the five functions of nvs_ext.h, the
// context handed to its init, the database copy made before loading an extension that may write, and
// the loader thread that loads the enabled extensions at start.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/stop_signal.h"
#include "extensions/registry.h"

namespace nvs::extensions {

// The library's file: `library` relative to the folder `dir`, without "..", inside the folder once
// links are resolved, and a regular file. Errors: "bibliothèque hors du dossier de l'extension : …",
// "bibliothèque absente : …".
Result<std::filesystem::path, std::string> resolve_library(const std::string& dir, const std::string& library);

// Loads and initialises one extension; every outcome is recorded as the entry's state (Active,
// Incompatible or Erreur with its reason). Does nothing when the entry is missing, already loaded,
// Incompatible, or has no library. An identifier that may not name a folder (it becomes the name of the
// extension's private folder) is refused before anything is made. Holds the extension's call lock throughout, so a load never overlaps
// another load, a call or an unload of the same extension.
void load_extension(ExtensionHost& host, const std::string& id);

// Waits for a call in progress, then shuts the library down and releases it; the state becomes
// Desactivee (Incompatible stays).
void unload_extension(ExtensionHost& host, const std::string& id);

// One call of the extension's `nvs_ext_call`. The answer is the reply's `ok` member (null when absent
// or when the reply is not an object); errors: the reply's `err` text (or "erreur"), "extension inconnue
// : {id}", "l'extension {id} n'est pas active", "réponse vide de l'extension", "réponse illisible : …".
Result<Json, std::string> call_extension(ExtensionHost& host, const std::string& id, std::string_view method,
                                         const Json& payload);

// The same call with its three log lines: before, after a success (with the whole milliseconds it took)
// and after a failure.
Result<Json, std::string> call_extension_logged(ExtensionHost& host, const std::string& id,
                                                std::string_view method, const Json& payload);

// A compacted copy of the database in `sauvegardes-extensions` ("%Y%m%d-%H%M%S-avant-{id}.sqlite3", local
// time), keeping the three newest copies. Answers the copy's path.
Result<std::string, std::string> backup_database_for_extension(ExtensionHost& host, const std::string& id);

// The SQLite URI of the database for an extension: "file:" + path ("%", "?" and "#" percent-encoded) +
// "?mode=rw" or "?mode=ro".
std::string database_uri(const std::filesystem::path& db_path, bool writable);

// The text given to nvs_ext_init: {"api_version":1,"host_version","db_path","db_uri","db_writable",
// "data_dir"}.
std::string extension_context_json(const ExtensionHost& host, const std::string& id, bool writable);

// Body of the loader thread: loads every enabled extension in registry order, then prints one line per
// enabled extension with its state. A stop asked meanwhile ends it before the next extension.
void load_enabled_extensions(ExtensionHost& host, const StopSignal& stop);

// The state as the loader's line writes it: "Active", "Erreur(\"texte\")".
std::string state_debug_text(const ExtensionState& state);

}  // namespace nvs::extensions
