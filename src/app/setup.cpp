#include "app/setup.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>

#include "app/api_keys.h"
#include "core/helpers.h"
#include "core/identity.h"
#include "core/io_error.h"
#include "map/tiles.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "store/schema.h"
#include "update/heartbeat.h"

namespace nvs {

namespace fs = std::filesystem;

namespace {

void write_line(const LineSink& sink, FILE* fallback, std::string_view line) {
  if (sink) {
    sink(line);
    return;
  }
  std::string text(line);
  text += '\n';
  std::fputs(text.c_str(), fallback);
  std::fflush(fallback);
}

bool valid_extension_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Step 10: staged extension updates.
void apply_staged_extensions(const fs::path& data_dir, const LineSink& out, const LineSink& errs) {
  const fs::path staging = data_dir / "extensions-en-attente";
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return;
  const fs::path installed = data_dir / "extensions";
  std::error_code ignored;
  fs::create_directories(installed, ignored);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code st;
    const auto status = entry.symlink_status(st);
    if (st) continue;
    const std::string name = entry.path().filename().string();
    if (!fs::is_directory(status) || !valid_extension_name(name)) continue;
    auto done = replace_extension_dir(entry.path(), installed / name);
    if (done)
      write_line(out, stdout, "[nvs] extension " + name + " : mise à jour appliquée");
    else
      write_line(errs, stderr,
                 "[nvs] extension " + name + " : mise à jour en attente non appliquée : " + done.error());
  }
}

// Step 11: withdrawn extensions. Links are removed, never followed.
void remove_retired_extensions(const fs::path& data_dir, const LineSink& out, const LineSink& errs) {
  for (const auto& id : kRetiredExtensionIds) {
    for (const auto* folder : {"extensions", "extensions-en-attente"}) {
      const fs::path p = data_dir / folder / id;
      if (!is_real_dir(p)) continue;
      std::error_code ec;
      fs::remove_all(p, ec);
      if (!ec)
        write_line(out, stdout,
                   "[nvs] extension " + id + " retirée du logiciel : " + p.string() + " supprimé");
      else
        write_line(errs, stderr,
                   "[nvs] extension " + id + " : suppression de " + p.string() +
                       " impossible : " + io_error_from(ec).message);
    }
  }
}

std::string lower_ascii(std::string text) {
  for (auto& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

}  // namespace

Result<DataDirChoice, std::string> resolve_data_dir() {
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

std::optional<std::string> find_startup_package(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!lower_ascii(args[i]).ends_with(".nvs")) continue;
    std::error_code ec;
    const auto status = fs::status(args[i], ec);
    if (!ec && fs::exists(status)) return args[i];
    return std::nullopt;
  }
  return std::nullopt;
}

void rc5_watch_loop(std::shared_ptr<EventSink> events, std::shared_ptr<std::atomic<bool>> stop,
                    std::shared_ptr<std::atomic<bool>> rescan) {
  (void)events;
  while (!stop->load()) {
    rescan->exchange(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
}

Result<SetupOutput, SetupError> setup_app(const SetupOptions& options, TaskRuntime& runtime) {
  const LineSink& out = options.out;
  const LineSink& errs = options.err;

  // 1-3. Data folder, database path, key lookup.
  auto choice = resolve_data_dir();
  if (!choice) return err(SetupError{choice.error(), false});
  if (choice->replaced) write_line(out, stdout, "[nvs] NVS_DATA_DIR : dossier de données remplacé");
  const fs::path data_dir = choice->path;
  const fs::path db_path = data_dir / std::string(kDatabaseFileName);
  write_line(out, stdout, "[nvs] base de données : " + db_path.string());
  register_api_key_data_dir(data_dir);
  if (auto made = platform::create_private_dir(data_dir); !made)
    return err(SetupError{AppError::io(made.error()).display(), false});

  // 4. Database.
  auto conn = store::open_store(data_dir, kDatabaseFileName);
  if (!conn) {
    const std::string text = std::visit(
        [](const auto& e) -> std::string {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, store::DbError>)
            return AppError::database(e.message).display();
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

  // 6. RC-5 watcher.
  Rc5WatchFlags flags;
  try {
    std::thread watcher(rc5_watch_loop, options.events, flags.stop, flags.rescan);
    pthread_setname_np(watcher.native_handle(), "rc5-watch");
    watcher.detach();
  } catch (const std::system_error& e) {
    return err(
        SetupError{std::string("le fil de surveillance du RC-5 n'a pas pu démarrer : ") + e.what(), true});
  }
  state->rc5_watch.value = flags;

  // 7-8. Start-up package and the after-update flag.
  if (auto package = find_startup_package(options.args)) {
    write_line(out, stdout, "[nvs] Paquet .nvs détecté au démarrage : " + *package);
    state->startup_package.value = std::move(package);
  }
  state->apres_maj.value = options.after_update;

  // 10-11. Staged and withdrawn extensions.
  apply_staged_extensions(data_dir, out, errs);
  remove_retired_extensions(data_dir, out, errs);

  // 12. Extension host.
  auto host = std::make_shared<ExtensionHost>();
  host->data_dir = data_dir;
  host->db_path = db_path;
  if (auto exe = platform::current_exe_path(); exe && exe->has_parent_path())
    host->extension_dirs.push_back(exe->parent_path() / "extensions");
  host->extension_dirs.push_back(data_dir / "extensions");
  host->host_version = std::string(identity::kVersion);
  rescan_extensions(*host);
  try {
    std::thread(load_enabled_extensions, host).detach();
  } catch (const std::system_error& e) {
    return err(SetupError{e.what(), true});
  }

  // 13. Relay configuration task: its own subsystem fills it in.
  runtime.spawn([] {});

  // 14. End of the update heartbeat.
  update::end_update_heartbeat();

  return SetupOutput{std::move(state), std::move(host), data_dir};
}

}  // namespace nvs
