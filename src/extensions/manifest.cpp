/*
 * Reads an extension's manifest and the list of enabled identifiers, writes that list back, and
 * decides which identifiers may name a folder. Text from read_manifest_file goes to
 * parse_manifest, which refuses with a reason, or to parse_enabled_list, which answers an empty
 * list instead. The folder check is shared by the test and by the text that explains a refusal, so
 * the two agree.
 */
#include "extensions/manifest.h"

#include <cerrno>
#include <fstream>

#include "core/io_error.h"
#include "core/json.h"
#include "core/json_events.h"
#include "core/json_read.h"
#include "core/json_strict.h"
#include "core/utf8.h"

namespace nvs::extensions {

namespace {

// The order decides which complaint comes first: an empty object is reported as missing `id`,
// though all five are absent.
constexpr const char* kRequired[] = {"id", "name", "version", "api_version", "library"};
// Serves only to notice repeated keys. read_member has its own tests, so a new manifest key
// belongs in both places.
constexpr std::string_view kKnown[] = {"id",       "name",        "version", "api_version", "library",
                                       "ui_entry", "description", "hook",    "permissions"};

bool known(std::string_view key) {
  for (auto k : kKnown)
    if (k == key) return true;
  return false;
}

Result<std::string, std::string> read_text(const Json& v) {
  if (!v.is_string()) return err(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>, std::string> read_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return err(invalid_type_text(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::vector<std::string>, std::string> read_texts(const Json& v) {
  if (!v.is_array()) return err(invalid_type_text(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return err(invalid_type_text(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// One member into its field.
Result<void, std::string> read_member(Manifest& m, std::string_view key, const Json& v) {
  // A key that matches none of these tests falls through to success, which is how unknown keys are
  // ignored.
  if (key == "id") NVS_TRY_ASSIGN(m.id, read_text(v));
  if (key == "name") NVS_TRY_ASSIGN(m.name, read_text(v));
  if (key == "version") NVS_TRY_ASSIGN(m.version, read_text(v));
  if (key == "library") NVS_TRY_ASSIGN(m.library, read_text(v));
  if (key == "description") NVS_TRY_ASSIGN(m.description, read_text(v));
  if (key == "ui_entry") NVS_TRY_ASSIGN(m.ui_entry, read_opt_text(v));
  if (key == "hook") NVS_TRY_ASSIGN(m.hook, read_opt_text(v));
  if (key == "permissions") NVS_TRY_ASSIGN(m.permissions, read_texts(v));
  if (key == "api_version") {
    std::uint64_t n = 0;
    // The bound is the largest 32-bit value, so the cast below cannot lose bits: 4294967296 is
    // refused here instead of becoming 0.
    NVS_TRY_ASSIGN(n, read_unsigned(v, 0xFFFFFFFFu, "u32"));
    m.api_version = static_cast<std::uint32_t>(n);
  }
  return {};
}

// The manifest's tree, the first known member given twice noted (its last value is kept).
class ManifestTreeBuilder final : public JsonTreeBuilder {
 public:
  using JsonTreeBuilder::JsonTreeBuilder;
  std::string duplicate;

 protected:
  void repeated_key(std::size_t depth, const std::string& key) override {
    if (depth == 0 && duplicate.empty() && known(key)) duplicate = key;
  }
};

}  // namespace

Result<Manifest, std::string> parse_manifest(std::string_view text) {
  ManifestTreeBuilder builder(json_answer_ceiling(text.size()));
  auto read = read_json_tree(text, builder);
  // Complaints have a fixed precedence: syntax, then the document's shape, a repeated key, a wrong
  // type, and last a missing key. A manifest without `id` whose `name` is a number is therefore
  // reported for its type.
  if (!read) return err(std::move(read.error().text));
  const Json& doc = *read;
  if (!doc.is_object()) return err(invalid_type_text(doc, "struct Manifest"));
  if (!builder.duplicate.empty()) return err("duplicate field `" + builder.duplicate + "`");
  Manifest m;
  for (const auto& [key, value] : doc.items()) NVS_TRY(read_member(m, key, value));
  for (const char* key : kRequired)
    if (!doc.contains(key)) return err(std::string("missing field `") + key + "`");
  return m;
}

Result<std::string, std::string> read_manifest_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Opening a directory as a stream can succeed and fail only at the first read, so it is tested
  // beforehand to give a fitting message.
  if (std::filesystem::is_directory(path, ec)) return err(io_error_from_errno(EISDIR).message);
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(io_error_from_errno(errno).message);
  std::string text;
  char chunk[65536];
  // The last block is usually short: read() then fails but gcount() still tells what arrived. A
  // file of 70000 bytes gives 65536, then 4464 with a failed read, then 0, which ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    // Tested before appending, so the text never grows past the limit; a file of exactly 1048576
    // bytes is accepted.
    if (text.size() + static_cast<std::size_t>(in.gcount()) > kManifestMaxBytes)
      return err(std::string("fichier de plus de 1 Mio"));
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return err(io_error_from_errno(EIO).message);
  return text;
}

bool declares(const std::vector<std::string>& permissions, std::string_view permission) {
  for (const auto& p : permissions)
    if (p == permission) return true;
  return false;
}

std::vector<std::string> parse_enabled_list(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an array and
  // so takes the same exit.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_array()) return {};
  std::vector<std::string> ids;
  for (const auto& item : doc) {
    if (!item.is_string()) return {};
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

std::string enabled_list_text(const std::vector<std::string>& ids) {
  if (ids.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    write_json_string(out, ids[i]);
  }
  out += "\n]";
  return out;
}

namespace {

bool folder_id_char(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-'; }

}  // namespace

bool valid_folder_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id)
    if (!folder_id_char(ch)) return false;
  return true;
}

std::optional<std::string> invalid_folder_id_text(std::string_view id) {
  if (valid_folder_id(id)) return std::nullopt;
  std::string reason;
  if (id.empty()) {
    reason = "vide";
  } else if (id.size() > 64) {
    reason = "plus de 64 caractères";
  } else {
    // Needs no bounds test: the identifier was refused though its length is fine, so one of its
    // bytes must fail. For "abé" the scan stops at 2, and the continuation byte moves the end from
    // 3 to 4, so the message shows "é" whole.
    std::size_t at = 0;
    while (folder_id_char(id[at])) ++at;
    std::size_t end = at + 1;  // the whole character when it takes several bytes
    while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
    const std::string_view ch = id.substr(at, end - at);
    reason = ch == " " ? "espace non permise" : "caractère « " + utf8::lossy(ch) + " » non permis";
  }
  return "identifiant d'extension invalide : " + utf8::lossy(id) + " (" + reason +
         " ; a-z, 0-9, _ et - seulement, 1 à 64 caractères)";
}

}  // namespace nvs::extensions
