/*
 * Finds, reports and stores provider API keys. Lookup tries the environment variable, then walks
 * an ordered list of candidate files; storing picks its target from that same list and uses the
 * same parser and ownership filter, so both sides agree on where a key lives. The only shared
 * state is the registered data folder, which heads the list and so has to be registered before the
 * first lookup or store that should see it. Failures travel as ApiKeyError values holding the text
 * shown to the user.
 */
#include "app/api_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/helpers.h"
#include "core/io_error.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/protector.h"

namespace nvs {

namespace {

constexpr std::string_view kKeyFolder = "Clee.API";
// The base folder itself plus five parents.
constexpr std::size_t kFoldersPerBase = 6;

std::once_flag g_data_dir_once;
std::filesystem::path g_data_dir;
std::atomic<bool> g_data_dir_set{false};

// The acquire load pairs with the release store in register_api_key_data_dir. Once the flag reads
// true the path is complete and is not written again, so it can be copied without a lock.
std::optional<std::filesystem::path> registered_data_dir() {
  if (!g_data_dir_set.load(std::memory_order_acquire)) return std::nullopt;
  return g_data_dir;
}

// Path without "." parts and without a trailing separator, so that equal folders compare equal.
std::filesystem::path normalized(const std::filesystem::path& p) {
  // "/srv/./app/" first becomes "/srv/app/", which has no file name, and its parent_path is
  // "/srv/app". The root "/" has no relative part and is left alone. The work is purely lexical:
  // links are not resolved.
  auto n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// A path that does not exist yet has to pass, or store_api_key would find no place for a first
// key.
bool acceptable_owner(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return true;  // absent: nothing to distrust
  return st.st_uid == ::getuid() || st.st_uid == 0;
}

// A candidate whose file or key folder belongs to another user is ignored.
bool trusted_candidate(const std::filesystem::path& candidate) {
  return acceptable_owner(candidate.parent_path()) && acceptable_owner(candidate);
}

// The whole file as UTF-8 text; none when absent, a folder, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Opening a folder read-only succeeds on POSIX systems, so the type is checked here. Asking the
  // descriptor rather than the path describes the very file that is read below.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried. Any other error drops what was read so far, so that a
    // truncated key is never returned.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::optional<std::string> env_value(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not guarantee, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// Strips every leading and trailing quote of either kind without matching pairs: "abc' gives abc.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ApiKeyError store_failed(std::string message) {
  return ApiKeyError{ApiKeyErrorKind::StoreFailed, std::move(message)};
}

ApiKeyError invalid_key(std::string message) {
  return ApiKeyError{ApiKeyErrorKind::InvalidKey, std::move(message)};
}

// Creates the key folder (mode 0700) with any missing parents (0755).
Result<void, IoError> create_key_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // An existing folder is accepted as it is and keeps its mode. The error_code overload does not
  // throw; a failed check counts as "not a folder" and leads to the creation attempt, which
  // reports the error.
  if (std::filesystem::is_directory(folder, ec)) return {};
  return platform::create_private_dir(folder);
}

// Through a new file renamed into place: a link found at the key's path is replaced, never followed.
Result<void, IoError> write_key_file(const std::filesystem::path& file, std::string_view key) {
  std::string content(key);
  // parse_api_key_text works line by line, so this newline does not become part of the key.
  content.push_back('\n');
  return platform::write_file_replacing(file, content, 0600);
}

}  // namespace

std::string api_key_file_display_name(const ApiKeySpec& spec) {
  return std::string(kKeyFolder) + "/" + std::string(spec.key_file_name);
}

std::string fmt_api_key_error(const ApiKeyError& e) { return e.message; }

void serialize_api_key_status_entry(Json& object, const KeyStatus& status) {
  // All five members are written every time, with null for an absent value, so the record keeps
  // one shape.
  Json entry = Json::object();
  entry["configured"] = status.configured;
  entry["hint"] = status.hint ? Json(*status.hint) : Json(nullptr);
  entry["length"] = status.length ? Json(*status.length) : Json(nullptr);
  entry["source_path"] = status.source_path ? Json(*status.source_path) : Json(nullptr);
  entry["problem"] = status.problem ? Json(*status.problem) : Json(nullptr);
  object["key"] = std::move(entry);
}

void register_api_key_data_dir(std::filesystem::path data_dir) {
  std::call_once(g_data_dir_once, [&] {
    g_data_dir = std::move(data_dir);
    // The flag has to be set before the clean-up: remove_stray_key_copies reaches the folder
    // through registered_data_dir, which would otherwise answer none and leave the new data folder
    // out.
    g_data_dir_set.store(true, std::memory_order_release);
    remove_stray_key_copies();
  });
}

void remove_stray_key_copies() {
  std::vector<std::filesystem::path> folders;  // the key folders of the candidates, whatever the file
  for (const auto& candidate : api_key_file_candidates("cle")) folders.push_back(candidate.parent_path());
  if (auto protector_key = platform::default_protector_key_file())
    folders.push_back(protector_key->parent_path());
  for (const auto& folder : folders) platform::remove_replacement_leftovers(folder);
}

std::optional<std::string> parse_api_key_text(std::string_view text) {
  std::size_t pos = 0;
  while (auto raw = next_text_line(text, pos)) {
    std::string_view line = utf8::trim(*raw);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" splits the line: CLE="ab=cd" leaves "ab=cd" in quotes, and then ab=cd
    // once they are stripped.
    if (const auto eq = line.find('='); eq != std::string_view::npos) line = utf8::trim(line.substr(eq + 1));
    // The second trim removes blanks that stood inside the quotes. A line left empty, such as
    // CLE="", does not end the search; the next line is tried.
    line = utf8::trim(strip_quotes(line));
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> api_key_file_candidates(std::string_view key_file_name) {
  std::vector<std::filesystem::path> bases;
  if (auto data = registered_data_dir()) bases.push_back(*data);
  std::error_code ec;
  // The error_code overload keeps a current folder that cannot be determined from throwing; that
  // base is just left out.
  if (auto cwd = std::filesystem::current_path(ec); !ec) bases.push_back(cwd);
  if (auto exe = platform::current_exe_path(); exe && exe->has_parent_path())
    bases.push_back(exe->parent_path());

  std::vector<std::filesystem::path> out;
  for (const auto& base : bases) {
    std::filesystem::path dir = normalized(base);
    // From /a/b the candidates lie under /a/b, /a and /, where the walk stops because the root is
    // its own parent. A relative path ends with an empty parent, which the loop condition catches.
    for (std::size_t i = 0; i < kFoldersPerBase && !dir.empty(); ++i) {
      auto candidate = dir / kKeyFolder / key_file_name;
      bool seen = false;
      // Bases often share parents. The first occurrence keeps its place, so the priority of the
      // earlier base holds.
      for (const auto& c : out) seen = seen || c == candidate;
      if (!seen) out.push_back(std::move(candidate));
      auto parent = dir.parent_path();
      if (parent == dir) break;
      dir = std::move(parent);
    }
  }
  return out;
}

Result<ApiKey, ApiKeyError> lookup_api_key(const ApiKeySpec& spec) {
  if (auto value = env_value(spec.env_var)) {
    // A variable that is set but holds no key, for example only blanks or a comment, does not
    // block the files.
    if (auto key = parse_api_key_text(*value)) return ApiKey{std::move(*key), std::nullopt};
  }
  for (const auto& candidate : api_key_file_candidates(spec.key_file_name)) {
    if (!trusted_candidate(candidate)) continue;
    auto text = read_text_file(candidate);
    if (!text) continue;
    if (auto key = parse_api_key_text(*text)) return ApiKey{std::move(*key), candidate};
    // A readable file without a key ends the search instead of falling through to a later
    // candidate, so the user learns which file to fill in.
    return err(ApiKeyError{ApiKeyErrorKind::EmptyFile,
                           "Le fichier " + candidate.string() + " existe mais est vide. Collez-y la clé " +
                               std::string(spec.provider_name) + " obtenue sur " +
                               std::string(spec.key_page) +
                               " (la clé seule suffit, ou la forme CLE=valeur)."});
  }
  return err(ApiKeyError{ApiKeyErrorKind::Missing,
                         "Attendu un fichier " + api_key_file_display_name(spec) +
                             " à la racine du projet (ou la variable d'environnement " +
                             std::string(spec.env_var) + "). Générez une clé sur " +
                             std::string(spec.key_page) + " puis collez-la dans ce fichier."});
}

KeyStatus api_key_status(const ApiKeySpec& spec) {
  auto found = lookup_api_key(spec);
  KeyStatus status;
  if (!found.ok()) {
    // A failed lookup is not an error for the caller: `configured` stays false and the message
    // becomes `problem`.
    status.problem = std::move(found).error().message;
    return status;
  }
  const ApiKey& key = found.value();
  status.configured = true;
  status.hint = "…" + std::string(utf8::last_chars(key.value, 4));
  status.length = utf8::char_count(key.value);
  if (key.file) status.source_path = key.file->string();
  return status;
}

Result<std::filesystem::path, ApiKeyError> store_api_key(const ApiKeySpec& spec, std::string_view pasted) {
  // The pasted text goes through the file parser, so a whole CLE=valeur line is accepted and only
  // the bare key is written.
  auto parsed = parse_api_key_text(pasted);
  if (!parsed) return err(invalid_key("Collez la clé dans le champ : il est vide."));
  const std::string& key = *parsed;
  // The ends are already trimmed, so white space found here lies inside the key.
  if (utf8::contains_white_space(key)) {
    return err(
        invalid_key("Cette clé contient un espace ou un retour à la ligne. Vérifiez la copie : une clé est "
                    "d'un seul tenant."));
  }
  // Counted in characters, not bytes; 512 passes and 513 is refused.
  const std::size_t chars = utf8::char_count(key);
  if (chars > kMaxApiKeyChars) {
    return err(invalid_key("Ce texte fait " + to_decimal(chars) +
                           " caractères : c'est trop long pour une clé (" + to_decimal(kMaxApiKeyChars) +
                           " au maximum). Vérifiez que vous n'avez pas collé toute la page."));
  }

  std::vector<std::filesystem::path> candidates;
  for (auto& c : api_key_file_candidates(spec.key_file_name)) {
    // Lookup skips the same candidates, so a key written to one of them would not be found again.
    if (trusted_candidate(c)) candidates.push_back(std::move(c));
  }
  if (candidates.empty()) {
    return err(store_failed("Impossible de déterminer où écrire " + api_key_file_display_name(spec) + "."));
  }
  // Without an existing file the highest-priority candidate is used. Otherwise the first regular
  // file is replaced, which avoids leaving a second key file beside it.
  std::filesystem::path target = candidates.front();
  for (const auto& c : candidates) {
    if (regular_file_at(c)) {
      target = c;
      break;
    }
  }

  const std::filesystem::path folder = target.parent_path();
  if (auto made = create_key_folder(folder); !made.ok()) {
    // A full disk gets its own text in both the folder step and the file step, since the path
    // would not help the user.
    if (is_disk_full(made.error())) return err(store_failed(std::string(kDiskFullText)));
    return err(
        store_failed("Le dossier " + folder.string() + " n'a pas pu être créé : " + made.error().message));
  }
  if (auto written = write_key_file(target, key); !written.ok()) {
    if (is_disk_full(written.error())) return err(store_failed(std::string(kDiskFullText)));
    return err(store_failed("La clé n'a pas pu être écrite dans " + target.string() + " : " +
                            written.error().message));
  }
  return target;
}

bool api_key_env_present(std::string_view env_var) {
  // Applies the same reading and parsing as lookup_api_key, so it is true exactly when the lookup
  // would take the variable.
  auto value = env_value(env_var);
  return value && parse_api_key_text(*value).has_value();
}

std::string api_key_env_override_message(const std::filesystem::path& written, std::string_view env_var) {
  return "Clé écrite dans " + written.string() + ", mais la variable d'environnement " +
         std::string(env_var) +
         " est définie sur ce poste et reste prioritaire. Supprimez-la pour que cette clé serve.";
}

}  // namespace nvs
