/*
 * Runs extension libraries: finds the file, loads and initialises it, passes calls to it as JSON
 * text and shuts it down. Loading, calling and unloading each hold the extension's call lock from
 * start to end, and take registry_mutex only for short looks at the entry, after the call lock. No
 * library function runs under registry_mutex, so a slow extension does not block the listing of
 * the others. An extension that may write to the database is loaded only once a copy of the
 * database has been made.
 */
#include "extensions/native.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <system_error>

#include "core/helpers.h"
#include "core/io_error.h"
#include "core/json_read.h"
#include "core/utf8.h"
#include "store/db.h"

namespace nvs::extensions {

namespace fs = std::filesystem;

namespace {

// Invalid UTF-8 inside a string is replaced on output; the default handling would throw.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The library's returned text, copied, then handed back to it.
std::string take_text(char* text, nvs_ext_free_fn release) {
  // The copy has to come first, since the text's storage belongs to the library and is gone after
  // the release.
  std::string copy = utf8::lossy(text);
  release(text);
  return copy;
}

template <class Fn>
Fn lookup(const platform::DynamicLibrary& lib, const char* name) {
  return reinterpret_cast<Fn>(lib.symbol(name));
}

// Fixed widths with the largest unit first make the byte order of the names follow the local
// clock, which keep_newest_copies relies on.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

// Every character that is not an ASCII letter, digit or "-" becomes "_".
std::string clean_id(std::string_view id) {
  std::string out;
  for (std::size_t pos = 0; pos < id.size();) {
    // Decoding by character gives one "_" for each character and not for each byte: "é" becomes a
    // single "_". The test below 0x80 also keeps the argument of isalnum in its valid range.
    const utf8::Char c = utf8::decode_at(id, pos);
    const bool keep = c.code < 0x80 && (std::isalnum(static_cast<int>(c.code)) || c.code == '-');
    out += keep ? static_cast<char>(c.code) : '_';
    pos += c.length;
  }
  return out;
}

std::string sqlite_message(sqlite3* db, int rc) {
  // A failed open may leave no handle at all, in which case only the result code can be turned
  // into a text.
  const char* m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return m ? m : sqlite3_errstr(rc);
}

Result<void, std::string> vacuum_into(const fs::path& db_path, const fs::path& copy) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = sqlite_message(db, rc);
    // SQLite usually hands out a handle even when the open fails, so it must be closed here too;
    // closing a null one does nothing.
    sqlite3_close(db);
    return err(std::move(why));
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &stmt, nullptr);
  // The path is bound as a parameter, so quotes in it need no escaping.
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 1, copy.c_str(), -1, SQLITE_TRANSIENT);
  std::error_code ec;
  // VACUUM INTO refuses a target that already has content, as when the same extension is backed up
  // twice within one second. Noting this before the step keeps the cleanup below from deleting
  // that earlier copy.
  const bool existed = fs::exists(fs::symlink_status(copy, ec));
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  // The message and the system error are read from the connection, so both must be taken before it
  // is closed. An empty text stands for success from here on.
  std::string why = rc == SQLITE_DONE ? std::string() : sqlite_message(db, rc);
  const bool full = !why.empty() && store::is_disk_full(store::DbError{rc, why, sqlite3_system_errno(db)});
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (why.empty()) return {};
  if (!existed) fs::remove(copy, ec);  // a cut copy is no backup
  return err(full ? std::string(kDiskFullText) : std::move(why));
}

// Keeps the three copies whose names sort last.
void keep_newest_copies(const fs::path& folder) {
  std::vector<fs::path> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".sqlite3") copies.push_back(it->path());
  std::sort(copies.begin(), copies.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  // The folder is shared by all extensions, so three copies remain in total, not three for each.
  // With five copies, indexes 0 and 1 are removed. Adding 3 to the index avoids the unsigned wrap
  // that size() - 3 would give with fewer than three.
  for (std::size_t i = 0; i + 3 < copies.size(); ++i) {
    std::error_code ignored;
    fs::remove(copies[i], ignored);
  }
}

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Char c = utf8::decode_at(text, pos);
    switch (c.code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c.code < 0x20 || (c.code >= 0x7F && c.code <= 0x9F)) {
          out += "\\u{";
          if (c.code >= 0x10) out += kHex[c.code >> 4];
          out += kHex[c.code & 15];
          out += '}';
        } else {
          out.append(c.valid ? text.substr(pos, c.length) : std::string_view("\xEF\xBF\xBD"));
        }
    }
    pos += c.length;
  }
  return out + "\"";
}

}  // namespace

Result<fs::path, std::string> resolve_library(const std::string& dir, const std::string& library) {
  const fs::path folder(dir);
  const fs::path rel(library);
  const std::string shown = path_text(folder / rel);
  const std::string outside = "bibliothèque hors du dossier de l'extension : " + shown;
  // Refused on the written path alone, before the disk is touched: an absolute name would replace
  // the folder when joined to it, and ".." is refused even where it would lead back inside.
  if (rel.has_root_path() || std::any_of(rel.begin(), rel.end(), [](const fs::path& c) { return c == ".."; }))
    return err(outside);
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return err("bibliothèque absente : " + shown);
  // Resolving links on both sides lets the comparison below catch a link inside the folder that
  // points elsewhere. It also fails for a missing file, hence the "absente" text.
  const fs::path file = fs::canonical(folder / rel, ec);
  if (ec) return err("bibliothèque absente : " + shown);
  if (!path_within(file, base)) return err(outside);
  if (!fs::is_regular_file(file, ec)) return err("bibliothèque absente : " + shown);
  return file;
}

std::string database_uri(const fs::path& db_path, bool writable) {
  std::string uri = "file:";
  // Each source character is handled once, so an added "%" is not encoded again: "/a%b?.db"
  // becomes "file:/a%25b%3F.db" before the mode is appended.
  for (char ch : db_path.native()) {
    if (ch == '%')
      uri += "%25";
    else if (ch == '?')
      uri += "%3F";
    else if (ch == '#')
      uri += "%23";
    else
      uri += ch;
  }
  return uri + (writable ? "?mode=rw" : "?mode=ro");
}

std::string extension_context_json(const ExtensionHost& host, const std::string& id, bool writable) {
  Json ctx = Json::object();
  ctx["api_version"] = kHostApiVersion;
  ctx["host_version"] = host.host_version;
  ctx["db_path"] = path_text(host.db_path);
  ctx["db_uri"] = utf8::lossy(database_uri(host.db_path, writable));
  ctx["db_writable"] = writable;
  ctx["data_dir"] = path_text(host.data_dir / std::string(kDataDirs) / id);
  return compact(ctx);
}

Result<std::string, std::string> backup_database_for_extension(ExtensionHost& host, const std::string& id) {
  const fs::path folder = host.data_dir / std::string(kBackupDir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(io_error_from(ec).message);
  const fs::path copy = folder / (local_stamp() + "-avant-" + clean_id(id) + ".sqlite3");
  if (!fs::is_regular_file(host.db_path, ec)) return err("base introuvable : " + path_text(host.db_path));
  NVS_TRY(vacuum_into(host.db_path, copy));
  // Older copies are pruned only after the new one is complete, so a failed backup costs none of
  // them.
  keep_newest_copies(folder);
  return path_text(copy);
}

void load_extension(ExtensionHost& host, const std::string& id) {
  const auto call_lock = extension_call_lock(host, id);
  std::lock_guard serial(*call_lock);
  ExtensionInfo info;
  {
    std::lock_guard lock(host.registry_mutex);
    const RegistryEntry* entry = find_extension(host, id);
    if (!entry || entry->loaded() || entry->info.state.kind == ExtensionState::Kind::Incompatible ||
        entry->info.library.empty())
      return;
    // Copied because the entry may be replaced or removed once registry_mutex is released, and the
    // work below runs without it.
    info = entry->info;
  }
  // Takes registry_mutex itself, so it must not be called while that mutex is held.
  auto fail = [&](std::string why) { set_extension_state(host, id, ExtensionState::erreur(std::move(why))); };
  // The identifier comes from the manifest and names the extension's private folder.
  if (auto invalid = invalid_folder_id_text(id)) return fail(std::move(*invalid));
  set_extension_state(host, id, ExtensionState::chargement());

  const bool writable = declares(info.permissions, "db_write");
  if (writable) {
    auto copy = backup_database_for_extension(host, id);
    if (!copy) return fail("sauvegarde de la base impossible, extension non chargée : " + copy.error());
    std::lock_guard lock(host.registry_mutex);
    // Looked up again, as the registry was unlocked during the backup and the entry may have gone.
    if (RegistryEntry* entry = find_extension(host, id)) entry->info.last_backup = *copy;
  }

  auto path = resolve_library(info.dir, info.library);
  if (!path) return fail(std::move(path).error());
  auto opened = platform::DynamicLibrary::open(*path);
  if (!opened) return fail("chargement refusé par le système : " + opened.error());
  platform::DynamicLibrary lib = std::move(opened).value();

  auto api_version = lookup<nvs_ext_api_version_fn>(lib, "nvs_ext_api_version");
  if (!api_version) return fail("symbole nvs_ext_api_version absent : ce n'est pas une extension NVS");
  // Checked before the other symbols are looked up, so a library made for another interface is
  // reported as incompatible and not as lacking a function.
  if (const std::uint32_t v = api_version(); v != kHostApiVersion) {
    lib.reset();
    set_extension_state(host, id,
                        ExtensionState::incompatible("la bibliothèque est compilée pour l'API v" +
                                                     to_decimal(v) + ", l'application fournit la v1"));
    return;
  }
  auto init = lookup<nvs_ext_init_fn>(lib, "nvs_ext_init");
  if (!init) return fail("symbole nvs_ext_init absent");
  // Every function is found before init runs, so an initialised library can always be called, have
  // its texts released and be shut down.
  LoadedLibrary loaded;
  loaded.call = lookup<nvs_ext_call_fn>(lib, "nvs_ext_call");
  if (!loaded.call) return fail("symbole nvs_ext_call absent");
  loaded.free = lookup<nvs_ext_free_fn>(lib, "nvs_ext_free");
  if (!loaded.free) return fail("symbole nvs_ext_free absent");
  loaded.shutdown = lookup<nvs_ext_shutdown_fn>(lib, "nvs_ext_shutdown");
  if (!loaded.shutdown) return fail("symbole nvs_ext_shutdown absent");

  std::error_code ignored;
  fs::create_directories(host.data_dir / std::string(kDataDirs) / id, ignored);
  const std::string context = extension_context_json(host, id, writable);
  if (char* refused = init(context.c_str())) {
    // The refusal text lives in the library and is released by its own function, so both steps
    // come before the library is let go. A refused init is not followed by a shutdown.
    std::string why = take_text(refused, loaded.free);
    lib.reset();
    return fail("initialisation refusée : " + why);
  }
  loaded.module = std::move(lib);

  // Declared after the loaded library, so the early return below unlocks the registry before that
  // library is closed.
  std::unique_lock lock(host.registry_mutex);
  RegistryEntry* entry = find_extension(host, id);
  if (!entry) return;  // removed meanwhile: the new library is released below, without its shutdown
  entry->library = std::move(loaded);
  entry->info.state = ExtensionState::active();
}

void unload_extension(ExtensionHost& host, const std::string& id) {
  const auto call_lock = extension_call_lock(host, id);
  std::lock_guard serial(*call_lock);
  std::optional<LoadedLibrary> lib;
  {
    std::lock_guard lock(host.registry_mutex);
    // Taking the library out of the entry under the mutex leaves this function its sole owner, and
    // the shutdown can then run with the registry unlocked.
    if (RegistryEntry* entry = find_extension(host, id)) lib = std::exchange(entry->library, std::nullopt);
  }
  if (lib) {
    // The function's code is inside the module, so the shutdown must precede the release.
    lib->shutdown();
    lib->module.reset();
  }
  std::lock_guard lock(host.registry_mutex);
  if (RegistryEntry* entry = find_extension(host, id)) {
    if (entry->info.state.kind != ExtensionState::Kind::Incompatible)
      entry->info.state = ExtensionState::desactivee();
  }
}

Result<Json, std::string> call_extension(ExtensionHost& host, const std::string& id, std::string_view method,
                                         const Json& payload) {
  // Held until the reply has been copied. unload_extension waits on the same lock, so the function
  // pointers taken below stay valid after registry_mutex is released.
  const auto call_lock = extension_call_lock(host, id);
  std::lock_guard serial(*call_lock);
  nvs_ext_call_fn call = nullptr;
  nvs_ext_free_fn release = nullptr;
  {
    std::lock_guard lock(host.registry_mutex);
    const RegistryEntry* entry = find_extension(host, id);
    if (!entry) return err("extension inconnue : " + id);
    if (!entry->loaded()) return err("l'extension " + id + " n'est pas active");
    call = entry->library->call;
    release = entry->library->free;
  }
  // The library receives a C string, which would end at the first zero byte: "a\0b" would arrive
  // as "a". The payload needs no such test, since JSON output escapes that character.
  if (const auto nul = method.find('\0'); nul != std::string_view::npos)
    return err("nul byte found in provided data at position: " + to_decimal(nul));
  const std::string method_text(method);
  const std::string payload_text = compact(payload);

  char* reply = call(method_text.c_str(), payload_text.c_str());
  if (!reply) return err(std::string("réponse vide de l'extension"));
  // The reply goes back to the library before it is parsed, so none of the exits below has
  // anything to release.
  const std::string text = take_text(reply, release);

  if (!json_nesting_within(text)) return err("réponse illisible : " + json_nesting_complaint());
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception& e) {
    return err("réponse illisible : " + std::string(e.what()));
  }
  if (!value.is_object()) return Json(nullptr);
  // `err` is tested before `ok`, so a reply with both is a failure, and even {"err": null} fails,
  // with the text "erreur".
  if (auto e = value.find("err"); e != value.end()) {
    if (e->is_string()) return err(e->get<std::string>());
    return err(std::string("erreur"));
  }
  if (auto ok = value.find("ok"); ok != value.end()) return Json(*ok);
  return Json(nullptr);
}

Result<Json, std::string> call_extension_logged(ExtensionHost& host, const std::string& id,
                                                std::string_view method, const Json& payload) {
  const std::string shown = utf8::lossy(method);
  host.print("[nvs] extension " + id + " : appel « " + shown + " »");
  // The clock starts before the call lock is taken, so the time printed includes any wait for an
  // earlier call of the same extension.
  const auto start = std::chrono::steady_clock::now();
  auto result = call_extension(host, id, method, payload);
  if (result) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    host.print("[nvs] extension " + id + " : « " + shown + " » terminé en " + to_decimal(ms) + " ms");
  } else {
    host.print("[nvs] extension " + id + " : « " + shown + " » en erreur : " + result.error());
  }
  return result;
}

std::string state_debug_text(const ExtensionState& state) {
  std::string text(state_name(state.kind));
  if (state.kind == ExtensionState::Kind::Incompatible || state.kind == ExtensionState::Kind::Erreur)
    text += "(" + debug_quoted(state.detail) + ")";
  return text;
}

void load_enabled_extensions(ExtensionHost& host, const StopSignal& stop) {
  std::vector<std::string> enabled;
  {
    // The identifiers are copied out first because load_extension locks the same mutex; holding it
    // across the loop would deadlock.
    std::lock_guard lock(host.registry_mutex);
    for (const auto& [id, entry] : host.registry)
      if (entry.info.enabled) enabled.push_back(id);
  }
  for (const auto& id : enabled) {
    // A stop also skips the state lines printed after the loop.
    if (stop.requested()) return;
    load_extension(host, id);
  }
  for (const auto& info : snapshot_extensions(host))
    if (info.enabled) host.print("[nvs] extension " + info.id + " : " + state_debug_text(info.state));
}

}  // namespace nvs::extensions
