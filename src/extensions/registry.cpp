/*
 * Keeps the registry of extensions found on disk and manages their folders: scanning, replacing,
 * removing, and clearing up after interrupted work. A scan builds entries from the manifests
 * without a lock, then merges them under registry_mutex, leaving loaded ones alone. Folder changes
 * go through renames, so that an interruption leaves a recognisable transient name which the scans
 * skip and settle_cut_extension_work later deletes or moves back. Staged updates are applied only
 * after that settling. The call locks have their own mutex, apart from the registry's.
 */
#include "extensions/registry.h"

#include <cstdio>
#include <system_error>

#include "core/helpers.h"
#include "core/identity.h"
#include "core/io_error.h"
#include "core/json.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace nvs::extensions {

namespace fs = std::filesystem;

namespace {

bool is_real_dir(const fs::path& p) {
  // The status is that of the entry itself, so a link to a folder does not count as one.
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// The entry of one extension folder, from its manifest.
RegistryEntry entry_from_folder(const fs::path& folder, const std::vector<std::string>& enabled) {
  const std::string folder_name = utf8::lossy(folder.filename().native());
  ExtensionInfo info;
  auto text = read_manifest_file(folder / "manifest.json");
  Result<Manifest, std::string> manifest = text ? parse_manifest(*text) : err(text.error());
  // A folder with an unusable manifest is still listed, under its own name, so that the reason can
  // be shown.
  if (!manifest) {
    info.id = folder_name;
    info.name = folder_name;
    info.version = "?";
    info.state = ExtensionState::erreur("manifest.json illisible : " + manifest.error());
  } else {
    Manifest& m = *manifest;
    info.id = std::move(m.id);
    info.name = std::move(m.name);
    info.version = std::move(m.version);
    info.description = std::move(m.description);
    info.api_version = m.api_version;
    info.library = std::move(m.library);
    info.ui_entry = std::move(m.ui_entry);
    info.hook = std::move(m.hook);
    info.permissions = std::move(m.permissions);
    if (m.api_version != kHostApiVersion)
      info.state = ExtensionState::incompatible("l'extension cible l'API v" + to_decimal(m.api_version) +
                                                ", l'application fournit la v1");
  }
  // An identifier that may not name its data folder never loads: it is listed with the reason, off.
  const auto invalid = invalid_folder_id_text(info.id);
  // An unreadable manifest keeps its own reason, while an incompatible version gives way to the
  // identifier's fault.
  if (invalid && info.state.kind != ExtensionState::Kind::Erreur) info.state = ExtensionState::erreur(*invalid);
  for (const auto& id : enabled)
    if (id == info.id && !invalid) info.enabled = true;
  info.dir = path_text(folder);
  // The entry starts without a library; load_extension is what fills it.
  return RegistryEntry{std::move(info), std::nullopt};
}

}  // namespace

std::string_view state_name(ExtensionState::Kind kind) {
  switch (kind) {
    case ExtensionState::Kind::Desactivee:
      return "Desactivee";
    case ExtensionState::Kind::Chargement:
      return "Chargement";
    case ExtensionState::Kind::Active:
      return "Active";
    case ExtensionState::Kind::Incompatible:
      return "Incompatible";
    case ExtensionState::Kind::Erreur:
      break;
  }
  return "Erreur";
}

namespace {

// Absent optional values are written as null, so those keys are present in each object. `detail`
// is the exception: it appears only for the two states that have a reason.
Json info_to_json(const ExtensionInfo& info) {
  Json state = Json::object();
  state["kind"] = state_name(info.state.kind);
  if (info.state.kind == ExtensionState::Kind::Incompatible ||
      info.state.kind == ExtensionState::Kind::Erreur)
    state["detail"] = info.state.detail;
  Json j = Json::object();
  j["id"] = info.id;
  j["name"] = info.name;
  j["version"] = info.version;
  j["description"] = info.description;
  j["api_version"] = info.api_version;
  j["library"] = info.library;
  j["ui_entry"] = info.ui_entry ? Json(*info.ui_entry) : Json(nullptr);
  j["hook"] = info.hook ? Json(*info.hook) : Json(nullptr);
  j["permissions"] = info.permissions;
  j["dir"] = info.dir;
  j["enabled"] = info.enabled;
  j["state"] = std::move(state);
  j["last_backup"] = info.last_backup ? Json(*info.last_backup) : Json(nullptr);
  return j;
}

std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string extension_info_json(const ExtensionInfo& info) { return compact(info_to_json(info)); }

std::string extension_list_json(const std::vector<ExtensionInfo>& infos) {
  Json list = Json::array();
  for (const auto& info : infos) list.push_back(info_to_json(info));
  return compact(list);
}

void ExtensionHost::print(std::string_view line) const { write_line(out, stdout, line); }
void ExtensionHost::print_error(std::string_view line) const { write_line(err, stderr, line); }

std::shared_ptr<ExtensionHost> create_extension_host(const fs::path& data_dir, const fs::path& db_path,
                                                     const std::optional<fs::path>& exe_dir) {
  auto host = std::make_shared<ExtensionHost>();
  host->data_dir = data_dir;
  host->db_path = db_path;
  // The order matters: rescan_extensions lets a later root win, so an extension in the data folder
  // replaces one with the same identifier beside the program.
  if (exe_dir) host->roots.push_back(*exe_dir / std::string(kInstalledDir));
  host->roots.push_back(data_dir / std::string(kInstalledDir));
  host->host_version = std::string(identity::kVersion);
  return host;
}

void rescan_extensions(ExtensionHost& host) {
  std::vector<std::string> enabled;
  // If the list cannot be read, the scan goes on with nothing enabled.
  if (auto text = read_manifest_file(host.data_dir / std::string(kEnabledFile))) enabled = parse_enabled_list(*text);

  std::map<std::string, RegistryEntry> found;
  for (const auto& root : host.roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code st;
      // Unlike is_real_dir, this follows links, so a linked extension folder is listed too.
      if (!it->is_directory(st) || st) continue;
      if (is_transient_folder_name(it->path().filename().native())) continue;
      RegistryEntry entry = entry_from_folder(it->path(), enabled);
      std::string key = entry.info.id;
      // The key is the manifest's identifier, not the folder's name. Two folders declaring the
      // same identifier leave one entry, the last one read.
      found.insert_or_assign(std::move(key), std::move(entry));
    }
  }

  std::lock_guard lock(host.registry_mutex);
  // Entries are added or replaced but not removed, so an identifier whose folder has gone stays in
  // the registry.
  for (auto& [id, entry] : found) {
    auto current = host.registry.find(id);
    // A loaded entry owns its library; overwriting it would drop that library without a shutdown,
    // and lose its state.
    if (current != host.registry.end() && current->second.loaded()) continue;
    host.registry.insert_or_assign(id, std::move(entry));
  }
}

std::vector<ExtensionInfo> snapshot_extensions(ExtensionHost& host) {
  std::lock_guard lock(host.registry_mutex);
  std::vector<ExtensionInfo> infos;
  infos.reserve(host.registry.size());
  // Copies are handed out, so the caller can read them without holding the mutex.
  for (const auto& [id, entry] : host.registry) infos.push_back(entry.info);
  return infos;
}

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

// Compares whole components, so "/a/bc" is not within "/a/b", while a path is within itself. Links
// and ".." are not resolved here, which is why resolve_library passes canonical paths.
bool path_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Does not lock: the caller holds registry_mutex, and uses the pointer only while holding it.
RegistryEntry* find_extension(ExtensionHost& host, std::string_view id) {
  auto it = host.registry.find(std::string(id));
  return it == host.registry.end() ? nullptr : &it->second;
}

void set_extension_state(ExtensionHost& host, std::string_view id, ExtensionState state) {
  std::lock_guard lock(host.registry_mutex);
  // An extension removed in the meantime is silently skipped.
  if (auto* entry = find_extension(host, id)) entry->info.state = std::move(state);
}

// The mutex is created at the first request and then shared by all users of that identifier. The
// caller must keep the returned pointer for as long as it holds the lock.
std::shared_ptr<std::mutex> extension_call_lock(ExtensionHost& host, const std::string& id) {
  std::lock_guard lock(host.call_locks_mutex);
  auto& slot = host.call_locks[id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<void, std::string> replace_extension_dir(const fs::path& new_dir, const fs::path& target) {
  fs::path old_dir = target;
  // A valid folder identifier has no dot, so "abc" simply becomes "abc.ancien", next to the
  // target.
  old_dir.replace_extension("ancien");
  std::error_code ec;
  // A copy left from an earlier replacement would make the rename below fail, as a folder cannot
  // be renamed over one that has content.
  fs::remove_all(old_dir, ec);
  ec.clear();
  const bool had_target = fs::exists(fs::symlink_status(target, ec));
  if (had_target) {
    fs::rename(target, old_dir, ec);
    if (ec) return err("ancienne version verrouillée : " + io_error_from(ec).message);
  }
  // A rename does not cross file systems, so the new folder has to be on the same one as the
  // target.
  fs::rename(new_dir, target, ec);
  if (ec) {
    const std::string why = io_error_from(ec).message;
    // A separate error code for putting the old version back, so that the failure reported is the
    // one that caused it.
    std::error_code back;
    if (fs::exists(fs::symlink_status(old_dir, back))) fs::rename(old_dir, target, back);
    return err("mise en place impossible : " + why);
  }
  // The new version is already in place, so a failed deletion here does not turn the replacement
  // into an error.
  fs::remove_all(old_dir, ec);
  return {};
}

bool is_transient_folder_name(std::string_view name) {
  // The name must be longer than the suffix: the suffix alone would leave an empty name for the
  // folder to move back to.
  return name.starts_with('.') || (name.size() > kAsideSuffix.size() && name.ends_with(kAsideSuffix));
}

Result<void, std::string> remove_extension_dir(const fs::path& dir) {
  // The folder is renamed within its parent before it is deleted, so the extension disappears in
  // one step and a deletion cut halfway cannot leave part of it under its real name.
  const fs::path doomed = dir.parent_path() / (std::string(kRemovalPrefix) + dir.filename().native());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};  // already gone
  fs::remove_all(doomed, ec);
  fs::rename(dir, doomed, ec);
  if (ec) return err(io_error_from(ec).message);
  fs::remove_all(doomed, ec);
  // What could not be deleted is hidden from the scans already, and tried again at the next start.
  return {};
}

namespace {

// One transient folder left by a cut: deleted, or moved back in place of its successor.
void settle_transient_folder(const fs::path& folder, const LineSink& out, const LineSink& err) {
  const std::string name = folder.filename().native();
  const auto say = [&](const std::string& id, const std::string& what) {
    write_line(out, stdout, "[nvs] extension " + id + " : " + what);
  };
  const auto remove = [&](const std::string& id, const std::string& what) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec)
      write_line(err, stderr,
                 "[nvs] extension " + id + " : suppression de " + path_text(folder) +
                     " impossible : " + io_error_from(ec).message);
    else
      say(id, what);
  };
  // Prefixes are tested before the suffix, so a folder having both is deleted and not moved back.
  for (std::string_view prefix : {kUnpackPrefix, kRemovalPrefix}) {
    if (!name.starts_with(prefix)) continue;
    const std::string id = utf8::lossy(name.substr(prefix.size()));
    remove(id, std::string(prefix == kUnpackPrefix ? "installation interrompue" : "suppression interrompue") +
                   ", " + path_text(folder) + " supprimé");
    return;
  }
  // A name that merely begins with a dot, with none of the known prefixes or the suffix, is left
  // untouched.
  if (name.size() <= kAsideSuffix.size() || !name.ends_with(kAsideSuffix)) return;
  const fs::path successor = folder.parent_path() / name.substr(0, name.size() - kAsideSuffix.size());
  const std::string id = utf8::lossy(successor.filename().native());
  std::error_code ec;
  const auto there = fs::symlink_status(successor, ec);
  // If the successor exists, the replacement got past its second rename and the old version is
  // superfluous. If not, the cut fell between the two renames and the old version is the one to
  // bring back.
  if (fs::exists(there)) {
    remove(id, "version précédente " + path_text(folder) + " supprimée");
    return;
  }
  fs::rename(folder, successor, ec);
  if (ec)
    write_line(
        err, stderr,
        "[nvs] extension " + id + " : version précédente non remise en place : " + io_error_from(ec).message);
  else
    say(id, "mise à jour interrompue, version précédente remise en place");
}

}  // namespace

void settle_cut_extension_work(const fs::path& data_dir, const LineSink& out, const LineSink& err) {
  for (std::string_view parent : {kInstalledDir, kStagedDir}) {
    std::error_code ec;
    std::vector<fs::path> transient;
    for (fs::directory_iterator it(data_dir / std::string(parent), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (!is_real_dir(it->path()) || !is_transient_folder_name(it->path().filename().native())) continue;
      // Collected first and settled afterwards, because deleting or renaming while the directory
      // is being read may upset the iteration.
      transient.push_back(it->path());
    }
    for (const auto& folder : transient) settle_transient_folder(folder, out, err);
  }
  platform::remove_replacement_leftovers(data_dir);
}

void apply_staged_extension_updates(const fs::path& data_dir, const LineSink& out, const LineSink& err) {
  // Must come first: it clears half-unpacked folders from the staging area and puts back an old
  // version that a cut replacement had set aside.
  settle_cut_extension_work(data_dir, out, err);
  std::error_code ec;
  fs::directory_iterator it(data_dir / std::string(kStagedDir), ec);
  if (ec) return;
  const fs::path installed = data_dir / std::string(kInstalledDir);
  std::error_code ignored;
  fs::create_directories(installed, ignored);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st;
    const auto status = it->symlink_status(st);
    if (st) continue;
    const std::string name = it->path().filename().native();
    // The folder's name decides which extension is replaced, so it must be a valid identifier.
    // This also passes over transient names, since a dot is not permitted, and links are not
    // followed.
    if (!fs::is_directory(status) || !valid_folder_id(name)) continue;
    // After a failed replacement the staged folder normally stays where it is, so the next run
    // finds it again.
    auto done = replace_extension_dir(it->path(), installed / name);
    if (done)
      write_line(out, stdout, "[nvs] extension " + name + " : mise à jour appliquée");
    else
      write_line(err, stderr,
                 "[nvs] extension " + name + " : mise à jour en attente non appliquée : " + done.error());
  }
}

void remove_withdrawn_extensions(const fs::path& data_dir, const LineSink& out, const LineSink& err) {
  for (const auto& id : kWithdrawnExtensionIds) {
    // Both places are cleared; otherwise a staged update could bring a withdrawn extension back.
    for (std::string_view folder : {kInstalledDir, kStagedDir}) {
      const fs::path p = data_dir / std::string(folder) / id;
      if (!is_real_dir(p)) continue;
      std::error_code ec;
      fs::remove_all(p, ec);
      if (!ec)
        write_line(out, stdout,
                   "[nvs] extension " + id + " retirée du logiciel : " + path_text(p) + " supprimé");
      else
        write_line(err, stderr,
                   "[nvs] extension " + id + " : suppression de " + path_text(p) +
                       " impossible : " + io_error_from(ec).message);
    }
  }
}

}  // namespace nvs::extensions
