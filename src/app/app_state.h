#pragma once
// The one application state shared by every command. Setup builds it with the extension host;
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
#include "app/writes_in_progress.h"
#include "core/result.h"
#include "core/stop_signal.h"
#include "extensions/registry.h"
#include "net/http_client.h"
#include "store/db.h"
#include "store/undo.h"

namespace nvs {

namespace rc5 {
struct Rc5Reading;
}

// The stop signal and the rescan flag of the RC-5 watcher thread.
struct Rc5WatchFlags {
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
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
  WritesInProgress writes;  // asked before the window closes
};

// The extension host, the second shared state (extensions/registry.h).
using ExtensionHost = extensions::ExtensionHost;

}  // namespace nvs
