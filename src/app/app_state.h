#pragma once
// The one application state shared by every command, and the extension host. Setup builds both;
// every field that changes after setup has its own lock (the database's lives in store::Db).

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/crossing.h"
#include "core/result.h"
#include "net/http_client.h"
#include "store/db.h"
#include "store/undo.h"

namespace nvs {

namespace rc5 {
struct Rc5Reading;
}

// The stop and rescan flags of the RC-5 watcher thread.
struct Rc5WatchFlags {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> rescan = std::make_shared<std::atomic<bool>>(false);
};

template <class T>
struct Locked {
  std::mutex mutex;
  T value{};
};

struct AppState {
  explicit AppState(store::Conn conn) : db(std::move(conn)) {}

  store::Db db;
  analysis::CrossCache cross_cache;
  Locked<std::optional<Rc5WatchFlags>> rc5_watch;
  Locked<std::map<std::string, std::shared_ptr<const rc5::Rc5Reading>>> rc5_reading;
  std::filesystem::path tiles_cache_dir;                // set once by setup
  std::shared_ptr<const net::HttpClient> tiles_client;  // set once by setup
  Locked<std::optional<std::string>> startup_package;
  store::UndoHistory history;
  Locked<bool> apres_maj;
};

// One registered extension as found in its folder.
struct ExtensionEntry {
  std::string id;
  std::filesystem::path folder;
  std::string state;  // "enabled", "disabled", ...
};

// The shared extension host.
struct ExtensionHost {
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  std::vector<std::filesystem::path> extension_dirs;
  std::string host_version;
  Locked<std::map<std::string, ExtensionEntry>> registry;
  Locked<std::map<std::string, std::shared_ptr<std::mutex>>> call_locks;
};

// Withdrawn extension identifiers: their folders are deleted at start-up.
inline const std::vector<std::string> kRetiredExtensionIds = {"thermique"};

// Replaces the registry from the extension folders. Loads nothing.
void rescan_extensions(ExtensionHost& host);
// Body of the extension loader thread: loads the enabled extensions and writes one line each.
void load_enabled_extensions(std::shared_ptr<ExtensionHost> host);

// Moves a staged extension folder into place: a leftover "<target>.ancien" is deleted, the current
// target is set aside there, the staged folder is moved in (the set-aside one is moved back on
// failure), then the set-aside folder is deleted. On failure the staged folder stays.
Result<void, std::string> replace_extension_dir(const std::filesystem::path& staged,
                                                const std::filesystem::path& target);

}  // namespace nvs
