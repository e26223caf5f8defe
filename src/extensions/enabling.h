#pragma once
// Switching an installed extension on or off (extensions.json, load or unload) and removing one that
// was installed from the catalogue.

#include <string>

#include "core/result.h"
#include "extensions/registry.h"

namespace nvs::extensions {

// Sets the flag, rewrites extensions.json with every enabled identifier (a write failure is ignored),
// then loads or unloads the library. Answers the entry after the change; a failed load is no error, its
// reason is in the state. Errors: "extension inconnue : {id}", "extension disparue", and, when switching on
// an identifier that may not name a folder, "activation refusée, identifiant d'extension invalide : …".
Result<ExtensionInfo, std::string> set_extension_enabled_blocking(ExtensionHost& host, const std::string& id,
                                                                  bool enabled);

// Disables, unloads and deletes an extension whose folder lies in the data folder's `extensions`, with
// its staged update. Errors: "extension inconnue : {id}", "cette extension n'a pas été installée depuis
// le catalogue", "suppression impossible : {system message}".
Result<void, std::string> uninstall_extension(ExtensionHost& host, const std::string& id);

}  // namespace nvs::extensions
