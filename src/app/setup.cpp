/*
 * Builds what the application needs before it can serve commands, in an order where each step
 * relies on the ones before: folder, database, shared state, watcher thread, extensions, then the
 * relay task. The first failure returns its text at once, and the locals built so far are released
 * by their destructors. The database and the HTTP client live in the shared state, while the
 * threads have their own owner, handed to the caller with the state and the extension host. The
 * update heartbeat is ended last, once nothing can fail any more.
 */
#include "app/setup.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <variant>

#include "app/api_keys.h"
#include "core/helpers.h"
#include "core/identity.h"
#include "core/io_error.h"
#include "core/utf8.h"
#include "extensions/native.h"
#include "logger/discovery.h"
#include "map/tiles.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "relay/relais_config.h"
#include "store/errors.h"
#include "store/schema.h"
#include "update/heartbeat.h"

namespace nvs {

namespace fs = std::filesystem;

Result<DataDirChoice, std::string> resolve_data_dir() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // std::string.
  const char* env = std::getenv(std::string(kDataDirEnv).c_str());
  if (env && *env) {
    fs::path dir(env);
    if (auto made = platform::create_private_dir(dir); !made) return err(AppError::io(made.error()).display());
    return DataDirChoice{dir, true};
  }
  auto base = platform::user_data_dir();
  if (!base) return err(std::string("dossier de données de l'utilisateur introuvable"));
  return DataDirChoice{*base / std::string(identity::kAppIdentifier), false};
}

// Starts at 1 to skip the program name. The first match settles the answer: with "A.NVS" missing
// and "b.nvs" present after it, the result is none.
std::optional<std::string> find_startup_package(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!utf8::ascii_lowercase(args[i]).ends_with(".nvs")) continue;
    std::error_code ec;
    const auto status = fs::status(args[i], ec);
    if (!ec && fs::exists(status)) return args[i];
    return std::nullopt;
  }
  return std::nullopt;
}

void rc5_watch_loop(std::shared_ptr<EventSink> events, const StopSignal& stop,
                    std::shared_ptr<std::atomic<bool>> rescan) {
  rc5::WatchDeps deps;
  // The closure holds its own reference to the sink, and a null sink simply drops the payload.
  deps.emit = [events](const Json& payload) {
    if (events) events->emit(rc5::kDetectEvent, payload);
  };
  rc5::watch_loop(deps, stop, std::move(rescan));
}

Result<SetupOutput, SetupError> setup_app(const SetupOptions& options, TaskRuntime& /*runtime*/) {
  const LineSink& out = options.out;
  const LineSink& errs = options.err;

  // 1-3. Data folder, database path, key lookup.
  auto choice = resolve_data_dir();
  // Failures up to the opening of the database are reported as not fatal; those after it are
  // marked fatal.
  if (!choice) return err(SetupError{choice.error(), false});
  if (choice->replaced) write_line(out, stdout, "[nvs] NVS_DATA_DIR : dossier de données remplacé");
  const fs::path data_dir = choice->path;
  const fs::path db_path = data_dir / std::string(kDatabaseFileName);
  write_line(out, stdout, "[nvs] base de données : " + db_path.string());
  register_api_key_data_dir(data_dir);
  // The default folder has not been created yet at this point, and the store is opened inside it
  // just below, so this must come first.
  if (auto made = platform::create_private_dir(data_dir); !made)
    return err(SetupError{AppError::io(made.error()).display(), false});

  // 4. Database.
  auto conn = store::open_store(data_dir, kDatabaseFileName);
  if (!conn) {
    // Turns whichever error type the store gave into one display text. The two named types have
    // their own conversion; the remaining ones go through error_detail as database errors.
    const std::string text = std::visit(
        [](const auto& e) -> std::string {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, store::DbError>)
            return store::app_error_of(e).display();
          else if constexpr (std::is_same_v<E, store::OtherError>)
            return AppError::other(e.message).display();
          else
            return AppError::database(store::error_detail(e)).display();
        },
        conn.error());
    return err(SetupError{text, false});
  }

  // 5. Application state.
  auto state = std::make_shared<AppState>(std::move(*conn));
  state->tiles_cache_dir = data_dir / "tiles_cache";
  auto client = map::build_tiles_http_client(std::string(kAppUserAgent));
  if (!client) return err(SetupError{"client HTTP tuiles : " + client.error().message, true});
  state->tiles_client = std::move(*client);

  // 6. RC-5 watcher. Every thread from here on is owned by `threads`: a failure below stops and
  // joins those already started.
  auto threads = std::make_unique<platform::OwnedThreads>();
  Rc5WatchFlags flags{threads->signal()};
  // The thread and the state both receive `flags.rescan`, so a request made through the state
  // reaches the running loop.
  auto watching =
      threads->start("rc5-watch", [events = options.events, rescan = flags.rescan](const StopSignal& stop) {
        rc5_watch_loop(events, stop, rescan);
      });
  if (!watching)
    return err(SetupError{"le fil de surveillance du RC-5 n'a pas pu démarrer : " + watching.error(), true});
  state->rc5_watch.value = flags;

  // 7-8. Start-up package and the after-update flag.
  if (auto package = find_startup_package(options.args)) {
    write_line(out, stdout, "[nvs] Paquet .nvs détecté au démarrage : " + *package);
    state->startup_package.value = std::move(package);
  }
  state->apres_maj.value = options.after_update;

  // 10-11. Staged and withdrawn extensions.
  extensions::apply_staged_extension_updates(data_dir, out, errs);
  extensions::remove_withdrawn_extensions(data_dir, out, errs);

  // 12. Extension host, its first scan and the loader thread.
  std::optional<fs::path> exe_dir;
  // Stays empty when the executable's path is unknown or has no parent; the host is created all
  // the same.
  if (auto exe = platform::current_exe_path(); exe && exe->has_parent_path()) exe_dir = exe->parent_path();
  auto host = extensions::create_extension_host(data_dir, db_path, exe_dir);
  host->out = out;
  host->err = errs;
  extensions::rescan_extensions(*host);
  // Started after the scan, since it works on the host the scan has filled. The captured pointer
  // keeps the host alive while the loader runs.
  if (auto started = threads->start(
          "", [host](const StopSignal& stop) { extensions::load_enabled_extensions(*host, stop); });
      !started)
    return err(SetupError{started.error(), true});

  // 13. Relay configuration task (waits 30 s on its own thread).
  const std::weak_ptr<store::Db> db = std::shared_ptr<store::Db>(state, &state->db);
  if (auto started =
          threads->start("", [db](const StopSignal& stop) { relay::relais_config_startup_task(db, stop); });
      !started)
    return err(SetupError{started.error(), true});

  // 14. End of the update heartbeat.
  update::end_update_heartbeat();

  return SetupOutput{std::move(state), std::move(host), data_dir, std::move(threads)};
}

}  // namespace nvs
