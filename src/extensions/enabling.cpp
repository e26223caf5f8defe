#include "extensions/enabling.h"

#include <system_error>

#include "extensions/native.h"
#include "platform/files.h"

namespace nvs::extensions {

namespace fs = std::filesystem;

namespace {

void write_enabled_list(const ExtensionHost& host, const std::vector<std::string>& ids) {
  // Through a new file renamed into place, so that a cut leaves the former list whole. A failure
  // leaves the flag changed in memory only.
  (void)platform::write_file_replacing(host.data_dir / std::string(kEnabledFile), enabled_list_text(ids),
                                       0644);
}

}  // namespace

Result<ExtensionInfo, std::string> set_extension_enabled_blocking(ExtensionHost& host, const std::string& id,
                                                                  bool enabled) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(host.registry_mutex);
    RegistryEntry* entry = find_extension(host, id);
    if (!entry) return err("extension inconnue : " + id);
    if (enabled) {
      if (auto invalid = invalid_folder_id_text(id)) return err("activation refusée, " + *invalid);
    }
    entry->info.enabled = enabled;
    for (const auto& [key, e] : host.registry)
      if (e.info.enabled) ids.push_back(key);
  }
  write_enabled_list(host, ids);
  if (enabled) {
    load_extension(host, id);
  } else {
    unload_extension(host, id);
    // Switched off, an identifier that may not name a folder keeps its reason in the listing.
    if (auto invalid = invalid_folder_id_text(id)) set_extension_state(host, id, ExtensionState::erreur(*invalid));
  }
  std::lock_guard lock(host.registry_mutex);
  const RegistryEntry* entry = find_extension(host, id);
  if (!entry) return err(std::string("extension disparue"));
  return entry->info;
}

Result<void, std::string> uninstall_extension(ExtensionHost& host, const std::string& id) {
  std::optional<ExtensionInfo> info;
  for (auto& i : snapshot_extensions(host))
    if (i.id == id) info = std::move(i);
  if (!info) return err("extension inconnue : " + id);

  std::error_code ec;
  const fs::path managed = fs::weakly_canonical(host.data_dir / std::string(kInstalledDir), ec);
  const fs::path dir = fs::weakly_canonical(fs::path(info->dir), ec);
  if (ec || !path_within(dir, managed) || dir == managed)
    return err(std::string("cette extension n'a pas été installée depuis le catalogue"));

  if (info->enabled) NVS_TRY(set_extension_enabled_blocking(host, id, false));
  unload_extension(host, id);

  if (auto removed = remove_extension_dir(fs::path(info->dir)); !removed)
    return err("suppression impossible : " + removed.error());
  // The identifier comes from the manifest: only a plain folder name may lead to a deletion.
  const fs::path staged = host.data_dir / std::string(kStagedDir) / id;
  std::error_code ignored;
  if (valid_folder_id(id) && fs::exists(fs::symlink_status(staged, ignored)))
    (void)remove_extension_dir(staged);

  // Under the call lock, so that a library still recorded is never released during a call.
  const auto call_lock = extension_call_lock(host, id);
  std::lock_guard serial(*call_lock);
  std::optional<LoadedLibrary> leftover;
  {
    std::lock_guard lock(host.registry_mutex);
    if (auto it = host.registry.find(id); it != host.registry.end()) {
      leftover = std::move(it->second.library);
      host.registry.erase(it);
    }
  }
  return {};
}

}  // namespace nvs::extensions
