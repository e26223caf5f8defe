#pragma once
// The registry of installed extensions: their folders and states, the shared extension host, the scan
// that rebuilds the registry from the folders, and the start-up steps for staged and withdrawn
// extensions.
//
// Locks: the registry lock guards `registry` and is held only for short lookups and updates, never
// while a library runs or a folder is read. Each extension has a call lock that serialises its loads,
// calls and unloading; a call lock is always taken before the registry lock.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/line_sink.h"
#include "core/result.h"
#include "extensions/manifest.h"
#include "extensions/nvs_ext.h"
#include "platform/dynamic_library.h"

namespace nvs::extensions {

// Names in the data folder.
inline constexpr std::string_view kInstalledDir = "extensions";
inline constexpr std::string_view kStagedDir = "extensions-en-attente";
inline constexpr std::string_view kDataDirs = "extensions-donnees";
inline constexpr std::string_view kBackupDir = "sauvegardes-extensions";
inline constexpr std::string_view kEnabledFile = "extensions.json";

// Transient folders beside the extension folders, never listed by a scan: the unpacking folder of an
// installation ("<prefix><id>"), a folder being deleted ("<prefix><name>"), and the previous version
// set aside during a swap ("<name>.ancien"). What a cut left of them is settled at the next start.
inline constexpr std::string_view kUnpackPrefix = ".installation-";
inline constexpr std::string_view kRemovalPrefix = ".suppression-";
inline constexpr std::string_view kAsideSuffix = ".ancien";

// Whether a folder name is one of the transient names above (or any hidden name).
bool is_transient_folder_name(std::string_view name);

// Withdrawn identifiers: their folders are deleted at start.
inline const std::vector<std::string> kWithdrawnExtensionIds = {"thermique"};

struct ExtensionState {
  enum class Kind { Desactivee, Chargement, Active, Incompatible, Erreur };
  Kind kind = Kind::Desactivee;
  std::string detail;  // Incompatible and Erreur only

  static ExtensionState desactivee() { return {Kind::Desactivee, {}}; }
  static ExtensionState chargement() { return {Kind::Chargement, {}}; }
  static ExtensionState active() { return {Kind::Active, {}}; }
  static ExtensionState incompatible(std::string why) { return {Kind::Incompatible, std::move(why)}; }
  static ExtensionState erreur(std::string why) { return {Kind::Erreur, std::move(why)}; }
  bool operator==(const ExtensionState&) const = default;
};

// "Desactivee", "Chargement", "Active", "Incompatible", "Erreur".
std::string_view state_name(ExtensionState::Kind kind);

// What the registry knows of one extension.
struct ExtensionInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::uint32_t api_version = 0;
  std::string library;
  std::optional<std::string> ui_entry;
  std::optional<std::string> hook;
  std::vector<std::string> permissions;
  std::string dir;  // the extension's folder as text
  bool enabled = false;
  ExtensionState state;
  std::optional<std::string> last_backup;  // the database copy made before the last load in this run
};

// Compact JSON, members in the order id, name, version, description, api_version, library, ui_entry,
// hook, permissions, dir, enabled, state {kind[, detail]}, last_backup.
std::string extension_info_json(const ExtensionInfo& info);
// A JSON array of the above.
std::string extension_list_json(const std::vector<ExtensionInfo>& infos);

// The entry points of a loaded library, kept while the extension is active.
struct LoadedLibrary {
  nvs_ext_call_fn call = nullptr;
  nvs_ext_free_fn free = nullptr;
  nvs_ext_shutdown_fn shutdown = nullptr;
  platform::DynamicLibrary module;
};

struct RegistryEntry {
  ExtensionInfo info;
  std::optional<LoadedLibrary> library;
  bool loaded() const { return library.has_value(); }
};

// The shared extension host: one per application, handed to the extension commands, the loader thread
// and the panel content scheme. Libraries still held when it is destroyed are released without their
// shutdown.
struct ExtensionHost {
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  std::vector<std::filesystem::path> roots;  // scanned in order; a later root wins
  std::string host_version;
  LineSink out;  // "[nvs] extension" lines; standard output when empty
  LineSink err;  // start-up failures; standard error when empty

  std::mutex registry_mutex;
  std::map<std::string, RegistryEntry> registry;  // ascending byte order of the identifier

  std::mutex call_locks_mutex;
  std::map<std::string, std::shared_ptr<std::mutex>> call_locks;

  std::mutex install_locks_mutex;  // one installation per identifier at a time
  std::map<std::string, std::shared_ptr<std::mutex>> install_locks;

  void print(std::string_view line) const;
  void print_error(std::string_view line) const;
};

// A host over the data folder: roots `extensions` beside the executable (when `exe_dir` is given) then
// `extensions` in the data folder; empty registry.
std::shared_ptr<ExtensionHost> create_extension_host(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& db_path,
                                                     const std::optional<std::filesystem::path>& exe_dir);

// Rebuilds the registry from the folders, passing over the transient ones. Loaded entries are kept as they
// are; every other entry found on disk is replaced by its fresh copy; entries whose folders are gone stay. An
// identifier that may not name a folder is listed disabled, in state Erreur with the reason. Never fails.
void rescan_extensions(ExtensionHost& host);

// Copies of every entry, in registry order.
std::vector<ExtensionInfo> snapshot_extensions(ExtensionHost& host);

// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether `path` equals `base` or lies under it, compared component by component (both canonical).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// The entry with that identifier; the caller holds the registry lock.
RegistryEntry* find_extension(ExtensionHost& host, std::string_view id);

// Replaces the state of the entry with that identifier, if any.
void set_extension_state(ExtensionHost& host, std::string_view id, ExtensionState state);

// The call lock of an extension, created on first use and kept for the life of the host.
std::shared_ptr<std::mutex> extension_call_lock(ExtensionHost& host, const std::string& id);

// Puts a prepared folder in place of an installed one: a leftover "<target>.ancien" is deleted, the
// target is set aside there, the new folder is moved in (the old one moved back on failure), then the
// set-aside folder is deleted. Errors: "ancienne version verrouillée : …", "mise en place impossible : …".
Result<void, std::string> replace_extension_dir(const std::filesystem::path& new_dir,
                                                const std::filesystem::path& target);

// Deletes an installed or staged extension folder so that no scan ever sees part of it: the folder is
// first renamed to its transient removal name, then deleted. The error is the system's text.
Result<void, std::string> remove_extension_dir(const std::filesystem::path& dir);

// Start-up, before the staged updates: settles what a cut installation, update or deletion left in
// `extensions` and `extensions-en-attente`. An unpacking or removal folder is deleted; a set-aside
// previous version is deleted when its successor is in place, else moved back; the temporary copies
// of a cut write of extensions.json are removed.
void settle_cut_extension_work(const std::filesystem::path& data_dir, const LineSink& out,
                               const LineSink& err);

// Start-up: settles cut work (above), then moves every staged folder (not a link) with a valid
// identifier into `extensions`.
void apply_staged_extension_updates(const std::filesystem::path& data_dir, const LineSink& out,
                                    const LineSink& err);

// Start-up: deletes the folders of withdrawn extensions (a link is left alone, never followed).
void remove_withdrawn_extensions(const std::filesystem::path& data_dir, const LineSink& out,
                                 const LineSink& err);

}  // namespace nvs::extensions
