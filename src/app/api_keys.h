#pragma once
// Personal API keys of the outside services: looked for in an environment variable, then in key
// files "Clee.API/<file>" beside the data folder, the current folder or the program's folder (and
// up to five of their parents). The key itself never goes to the page nor to any output: the page
// only receives a KeyStatus.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace nvs {

// The fixed description of one provider's key.
struct ApiKeySpec {
  std::string_view provider_name;  // "Groq", "Infoclimat", "ROMMA"
  std::string_view key_file_name;  // "API.Groq.env"
  std::string_view env_var;        // "NVS_GROQ_TOKEN"
  std::string_view key_page;       // where the user obtains a key
};

// "Clee.API/" followed by the key file name.
std::string api_key_file_display_name(const ApiKeySpec& spec);

// A key that was found. Never serialised, never logged.
struct ApiKey {
  std::string value;
  std::optional<std::filesystem::path> file;  // none when it came from the environment variable
};

enum class ApiKeyErrorKind { Missing, EmptyFile, InvalidKey, StoreFailed };

struct ApiKeyError {
  ApiKeyErrorKind kind;
  std::string message;  // complete French message, the display text
};

std::string fmt_api_key_error(const ApiKeyError& e);

// What the settings screens receive about a key.
struct KeyStatus {
  bool configured = false;
  std::optional<std::string> hint;  // "…" and the last 4 characters
  std::optional<std::uint64_t> length;
  std::optional<std::string> source_path;  // null for the environment variable
  std::optional<std::string> problem;
};

// Writes the member "key" of a settings record: {configured, hint, length, source_path, problem}.
void serialize_api_key_status_entry(Json& object, const KeyStatus& status);

// Longest key accepted from the page, in characters.
inline constexpr std::size_t kMaxApiKeyChars = 512;

// Registers the data folder, searched first for key files. Only the first registration counts; it
// is made at start, and also removes the stray key copies (remove_stray_key_copies).
void register_api_key_data_dir(std::filesystem::path data_dir);

// Removes the temporary copies of keys that a write cut short left behind: in every key folder of
// the candidates and beside the local protector key.
void remove_stray_key_copies();

// The first key of a text: first line that is neither blank nor a comment ("#"), the part after
// the first "=" when there is one, trimmed and without surrounding quotes.
std::optional<std::string> parse_api_key_text(std::string_view text);

// The candidate key files, in search order, without repeats: for each base folder (the registered
// data folder, the current folder, the executable's folder) the folder and up to 5 parents, each
// with "Clee.API/<file name>". Touches no file.
std::vector<std::filesystem::path> api_key_file_candidates(std::string_view key_file_name);

// The environment variable first, then the first readable candidate file. Candidates (or their
// "Clee.API" folder) owned by a user other than the current one or root are ignored.
Result<ApiKey, ApiKeyError> lookup_api_key(const ApiKeySpec& spec);

KeyStatus api_key_status(const ApiKeySpec& spec);

// Stores a pasted key into the first existing candidate file, else the first candidate. A created
// "Clee.API" folder gets mode 0700 and the key file 0600, whatever the umask. Answers the path written.
Result<std::filesystem::path, ApiKeyError> store_api_key(const ApiKeySpec& spec, std::string_view pasted);

// True when the variable is set, is valid UTF-8 and holds a key.
bool api_key_env_present(std::string_view env_var);

// The refusal of a key setter whose stored key stays hidden by the environment variable.
std::string api_key_env_override_message(const std::filesystem::path& written, std::string_view env_var);

}  // namespace nvs
