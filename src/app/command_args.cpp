#include "app/command_args.h"
#include "core/json_read.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <limits>
#include <set>
#include <vector>

#include "core/helpers.h"
#include "core/time_format.h"
#include "core/utf8.h"

namespace nvs {


std::span<const std::string_view> streamed_byte_arrays(std::string_view command) {
  static constexpr std::string_view kAnalyze[] = {"bytes"};
  static constexpr std::string_view kImport[] = {"payload.bytes"};
  if (command == "analyze_elitech_xlsx") return kAnalyze;
  if (command == "import_elitech_xlsx") return kImport;
  return {};
}

namespace {

// String literals longer than this are decoded here once and moved into the tree: the JSON reader
// would otherwise hold two more copies of each (its token and its raw token text).
constexpr std::size_t kLongString = 64 * 1024;

// A long string literal of the text: its position among all string literals (keys included), the
// bytes between its quotes, and its decoded content.
struct LongString {
  std::size_t index;
  std::size_t begin;
  std::size_t end;
  std::string text;
};

std::optional<char32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// Whether the 8 bytes at `p` are all ASCII from the space on and none is a backslash.
inline bool plain_ascii8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - ones * 0x20) & ~w;
  const std::uint64_t slashes = w ^ (ones * '\\');
  const std::uint64_t backslash = (slashes - ones) & ~slashes;
  return ((w | below_space | backslash) & highs) == 0;
}

// The content of a well-formed string literal body; none for anything the JSON reader would refuse
// (that literal is then left to it, with its own complaint).
std::optional<std::string> decode_literal(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  const std::size_t n = body.size();
  for (std::size_t i = 0; i < n;) {
    // A run of plain characters goes in one copy.
    const std::size_t run = i;
    while (i + 8 <= n && plain_ascii8(body.data() + i)) i += 8;
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(body[i]);
      if (c >= 0x20 && c < 0x80 && c != '\\') {
        ++i;
      } else if (c >= 0x80) {
        const auto ch = utf8::decode_at(body, i);
        if (!ch.valid) return std::nullopt;
        i += ch.length;
      } else {
        break;
      }
    }
    out.append(body.data() + run, i - run);
    if (i >= n) break;
    if (static_cast<unsigned char>(body[i]) < 0x20 || i + 1 >= n) return std::nullopt;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto high = hex4(body, i);
        if (!high) return std::nullopt;
        i += 4;
        char32_t code = *high;
        if (code >= 0xDC00 && code <= 0xDFFF) return std::nullopt;
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (i + 6 > n || body[i] != '\\' || body[i + 1] != 'u') return std::nullopt;
          auto low = hex4(body, i + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        utf8::append(out, code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The long string literals of the text, in order; a text that ends inside a literal has none after it.
std::vector<LongString> long_strings(std::string_view text) {
  std::vector<LongString> found;
  std::size_t index = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    const std::size_t j = json_string_end(text, i + 1);
    if (j == std::string_view::npos) break;
    if (j - i - 1 > kLongString) {
      if (auto decoded = decode_literal(text.substr(i + 1, j - i - 1)))
        found.push_back(LongString{index, i + 1, j, std::move(*decoded)});
    }
    ++index;
    i = j;
  }
  return found;
}

// The text as the JSON reader sees it: the bodies of the long literals left out (they read as "").
class SkippingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  SkippingIterator() = default;
  SkippingIterator(std::string_view text, std::size_t pos, const std::vector<LongString>* skips)
      : text_(text), pos_(pos), skips_(skips) {}

  reference operator*() const { return text_[pos_]; }
  SkippingIterator& operator++() {
    ++pos_;
    if (skips_ && next_ < skips_->size() && pos_ == (*skips_)[next_].begin) pos_ = (*skips_)[next_++].end;
    return *this;
  }
  SkippingIterator operator++(int) {
    SkippingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const SkippingIterator& a, const SkippingIterator& b) { return a.pos_ == b.pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  const std::vector<LongString>* skips_ = nullptr;
  std::size_t next_ = 0;
};

}  // namespace

// Reads the argument text event by event into the tree. Texts are moved into the tree rather than
// copied, so that reading costs about the text once more; the elements of a streamed byte array go
// into its bytes and never into the tree.
class CommandArgs::Sax {
 public:
  Sax(CommandArgs& args, std::span<const std::string_view> byte_paths, std::vector<LongString>* longs)
      : args_(args), byte_paths_(byte_paths), longs_(longs) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(Json(v)); }
  bool string(Json::string_t& v) {
    take_long(v);
    return scalar(Json(std::move(v)));
  }
  bool binary(Json::binary_t& v) { return scalar(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    take_long(k);
    if (skipping_ > 0 || capturing()) return true;
    const std::size_t container = open_.size() - 1;
    if (!keys_[container].insert(k).second && container > 0 && is_object_[0])
      args_.duplicates_.emplace(last_key_[0], k);  // keeps the first one found
    last_key_[container] = std::move(k);
    // A key given again replaces what an earlier byte array under it held.
    if (auto path = streamed_path(open_.size())) args_.streamed_.erase(*path);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

  std::string error;

 private:
  bool capturing() const { return capture_ != nullptr; }

  // Counts the literals read; a long one, read as "", gets its decoded content.
  void take_long(Json::string_t& v) {
    if (longs_ && next_long_ < longs_->size() && (*longs_)[next_long_].index == literal_) v = std::move((*longs_)[next_long_++].text);
    ++literal_;
  }

  void refuse_element(std::string complaint) {
    if (!capture_->error.empty()) return;
    capture_->error = std::move(complaint);
    capture_->bytes = {};
  }

  // "a.b" for the value that opens at `depth` (containers open around it), reached through object
  // members only; none otherwise.
  std::optional<std::string> path_at(std::size_t depth) const {
    std::string path;
    for (std::size_t d = 0; d < depth; ++d) {
      if (!is_object_[d]) return std::nullopt;
      if (d > 0) path += '.';
      path += last_key_[d];
    }
    return path;
  }

  std::optional<std::string> streamed_path(std::size_t depth) const {
    if (byte_paths_.empty() || depth < 1) return std::nullopt;
    auto path = path_at(depth);
    if (!path || std::find(byte_paths_.begin(), byte_paths_.end(), *path) == byte_paths_.end()) return std::nullopt;
    return path;
  }

  // Where the next value goes: the root, the end of the open array, or the open object's last key.
  Json* place(Json value) {
    if (open_.empty()) {
      args_.value_ = std::move(value);
      return &args_.value_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    const std::string& key = last_key_[open_.size() - 1];
    grow_by_moving(parent.get_ref<Json::object_t&>(), key);
    Json& slot = parent[key];
    slot = std::move(value);
    return &slot;
  }

  // The members of an ordered object are pairs with a constant key: the vector that holds them
  // copies them when it grows, long texts included. Before a new key would make it grow, its
  // members are moved into a larger one here, only their keys copied.
  static void grow_by_moving(Json::object_t& object, const std::string& key) {
    if (object.size() < object.capacity() || object.find(key) != object.end()) return;
    Json::object_t grown;
    grown.reserve(std::max<std::size_t>(4, 2 * object.size()));
    for (auto& member : object) grown.emplace_back(member.first, std::move(member.second));
    object.swap(grown);
  }

  bool scalar(Json value) {
    if (skipping_ > 0) return true;
    if (capturing()) {
      if (capture_->error.empty()) {
        auto b = read_unsigned(value, 0xFF, "u8");
        if (b)
          capture_->bytes.push_back(static_cast<std::uint8_t>(*b));
        else
          refuse_element(std::move(b.error()));
      }
      return true;
    }
    place(std::move(value));
    return true;
  }

  bool open(bool object) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (capturing()) {
      refuse_element(object ? "invalid type: map, expected u8" : "invalid type: sequence, expected u8");
      skipping_ = 1;
      return true;
    }
    const std::size_t depth = open_.size();
    Json* container = place(object ? Json::object() : Json::array());
    open_.push_back(container);
    if (is_object_.size() < depth + 1) {
      is_object_.resize(depth + 1);
      last_key_.resize(depth + 1);
      keys_.resize(depth + 1);
    }
    is_object_[depth] = object;
    last_key_[depth].clear();
    keys_[depth].clear();
    if (!object) {
      if (auto path = streamed_path(depth)) {
        capture_ = &args_.streamed_[*path];
        *capture_ = StreamedBytes{};
      }
    }
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    capture_ = nullptr;  // only a capture array can be open while capturing
    open_.pop_back();
    return true;
  }

  CommandArgs& args_;
  std::span<const std::string_view> byte_paths_;
  std::vector<LongString>* longs_;
  std::size_t next_long_ = 0;
  std::size_t literal_ = 0;
  std::vector<Json*> open_;  // the open containers, outermost first
  // Per open container depth: whether it is an object, the last key read in it, every key read in it.
  std::vector<char> is_object_;
  std::vector<std::string> last_key_;
  std::vector<std::set<std::string>> keys_;
  StreamedBytes* capture_ = nullptr;  // the byte array being read
  std::size_t skipping_ = 0;          // depth inside a container refused within a byte array
};

namespace {

struct FieldLabel {
  std::string_view key;
  std::string_view label;
};

// Names of the fields as the page shows them; other keys are named as sent.
constexpr FieldLabel kFieldLabels[] = {
    {"port", "Port"}, {"host", "Hôte"}, {"user", "Utilisateur"}, {"couleur", "Couleur"}, {"nom", "Nom"},
    {"name", "Nom"}, {"minutes", "Intervalle en minutes"}, {"celsius", "Température"},
    {"latitude", "Latitude"}, {"longitude", "Longitude"}, {"altitude_m", "Altitude"},
    {"north", "Limite nord"}, {"south", "Limite sud"}, {"east", "Limite est"}, {"west", "Limite ouest"},
    {"min_zoom", "Zoom minimal"}, {"max_zoom", "Zoom maximal"}, {"z", "Niveau de zoom"},
    {"x", "Colonne de tuile"}, {"y", "Ligne de tuile"}, {"offset", "Position de départ"},
    {"limit", "Nombre de lignes"}, {"max_rows", "Nombre de lignes"}, {"from_utc", "Début"},
    {"to_utc", "Fin"}, {"du", "Début"}, {"au", "Fin"}, {"clock_offset_seconds", "Décalage d'horloge"},
    {"timezone_offset_seconds", "Décalage horaire"}, {"port_name", "Port série"}, {"enabled", "Activation"},
    {"channel", "Canal"}, {"mode", "Mode"}, {"project_id", "Projet"}, {"point_id", "Point"},
    {"point_ids", "Points"}, {"series_id", "Série"}, {"id", "Identifiant"}, {"ids", "Mesures"},
    {"bytes", "Fichier"}, {"content", "Contenu"}, {"file_name", "Nom de fichier"}, {"key", "Clé"},
    {"payload", "Données"}, {"input", "Réglages"}, {"request", "Demande"}, {"seuils", "Seuils"},
    {"window", "Période"}, {"fingerprint", "Empreinte"}, {"path", "Chemin"}, {"url", "Adresse"},
    {"auth_type", "Type d'authentification"}, {"entry", "Saisie"}, {"datetime_column", "Colonne date et heure"},
    {"sample_interval_seconds", "Intervalle d'enregistrement"}, {"chaud_c", "Seuil chaud"},
    {"gel_c", "Seuil de gel"}, {"method", "Méthode"}, {"key_path", "Fichier de clé"}, {"password", "Mot de passe"},
};

std::string field_label(std::string_view key) {
  for (const auto& f : kFieldLabels)
    if (f.key == key) return std::string(f.label);
  return std::string(key);
}

// The name between the first pair of backquotes after `marker`, if any.
std::optional<std::string> quoted_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t open = at + marker.size();
  const std::size_t close = text.find('`', open);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open, close - open));
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string french_argument_refusal(std::string_view key, std::string_view detail) {
  // A field inside a record is named when the reader said which one.
  std::string field(key);
  for (std::string_view marker : {"missing field `", "duplicate field `", "invalid value for `", "invalid type for `"}) {
    if (detail.rfind(marker, 0) != 0) continue;
    if (auto inner = quoted_after(detail, marker)) field = *inner;
    break;
  }
  const std::string label = field_label(field);
  const bool port = field == "port" || ends_with(field, "_port");
  std::string what;
  // Anchored at the end first: a quoted value inside the detail cannot mislead these.
  if (ends_with(detail, "expected u8")) {
    what = "nombre entier de 0 à 255 attendu";
  } else if (ends_with(detail, "expected u16")) {
    what = port ? "nombre entier de 1 à 65 535 attendu" : "nombre entier de 0 à 65 535 attendu";
  } else if (ends_with(detail, "expected u32")) {
    what = "nombre entier de 0 à 4 294 967 295 attendu";
  } else if (ends_with(detail, "expected u64")) {
    what = "nombre entier positif ou nul attendu";
  } else if (ends_with(detail, "expected i64")) {
    what = "nombre entier attendu";
  } else if (ends_with(detail, "expected f64")) {
    what = "nombre attendu";
  } else if (ends_with(detail, "expected a string")) {
    what = "texte attendu";
  } else if (ends_with(detail, "expected a boolean")) {
    what = "oui ou non (vrai ou faux) attendu";
  } else if (ends_with(detail, "expected a sequence")) {
    what = "liste attendue";
  } else if (ends_with(detail, "expected a formatted date string")) {
    what = "date AAAA-MM-JJ valide attendue";
  } else if (detail.find("missing required key") != std::string_view::npos ||
             detail.rfind("missing field", 0) == 0) {
    what = "valeur manquante";
  } else if (detail.find("bytes payload") != std::string_view::npos) {
    what = "valeur attendue, l'appel n'a transmis que des octets";
  } else if (detail.rfind("duplicate field", 0) == 0) {
    what = "valeur donnée deux fois";
  } else if (auto variant = detail.rfind("unknown variant `", 0) == 0 ? quoted_after(detail, "unknown variant `")
                                                                      : std::nullopt) {
    what = "valeur « " + variant->substr(0, utf8::prefix_bytes(*variant, 40)) + " » inconnue";
  } else if (detail.rfind("input ", 0) == 0 || detail.find("premature end of input") != std::string_view::npos) {
    what = "date AAAA-MM-JJ valide attendue";
  } else if (detail.find("expected struct") != std::string_view::npos ||
             detail.find("expected a map") != std::string_view::npos) {
    what = "ensemble de champs attendu";
  } else {
    what = "valeur invalide";
  }
  return label + " : " + what + ".";
}

Result<CommandArgs, std::string> CommandArgs::parse(std::string_view command, std::string_view json_text) {
    // The reader's complaint goes to the standard error; the page gets a French sentence.
  auto refused = [&](std::string_view complaint) {
    std::string line = "invalid args for command `" + std::string(command) + "`: " + std::string(complaint);
    if (line.size() > 300) line = line.substr(0, utf8::prefix_bytes(line, 300)) + "…";
    std::fprintf(stderr, "[nvs] %s\n", line.c_str());
    return std::string("Arguments illisibles : le texte reçu n'est pas un objet JSON valide.");
  };
  if (!json_nesting_within(json_text))
    return err(std::string("Arguments illisibles : plus de ") + std::to_string(kMaxJsonNesting) +
               " niveaux d'imbrication.");
  auto longs = long_strings(json_text);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A refused text is read again whole, so that the complaint names the true place.
    const bool skip = attempt == 0 && !longs.empty();
    CommandArgs args;
    args.command_ = std::string(command);
    Sax sax(args, streamed_byte_arrays(command), skip ? &longs : nullptr);
    bool read = false;
    std::string complaint;
    try {
      if (skip)
        read = Json::sax_parse(SkippingIterator(json_text, 0, &longs), SkippingIterator(json_text, json_text.size(), nullptr),
                               &sax);
      else
        read = Json::sax_parse(json_text.begin(), json_text.end(), &sax);
    } catch (const Json::exception& e) {
      complaint = e.what();
    }
    if (read) return args;
    if (complaint.empty()) complaint = sax.error;
    if (!skip) return err(refused(complaint));
  }
  return err(refused("unreadable"));
}

CommandArgs CommandArgs::from_json(std::string_view command, Json value) {
  CommandArgs args;
  args.command_ = std::string(command);
  args.value_ = std::move(value);
  return args;
}

CommandArgs CommandArgs::raw_body(std::string_view command) {
  CommandArgs args;
  args.command_ = std::string(command);
  args.raw_body_ = true;
  return args;
}

std::string CommandArgs::refusal(std::string_view key, std::string_view detail) const {
  // The reader's own wording stays on the standard error for whoever debugs the page.
  std::string line = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail);
  if (line.size() > 300) line = line.substr(0, utf8::prefix_bytes(line, 300)) + "…";
  std::fprintf(stderr, "[nvs] %s\n", line.c_str());
  return french_argument_refusal(key, detail);
}

Result<const Json*, ArgResult> CommandArgs::required(std::string_view key) const {
  if (raw_body_)
    return err(refusal(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload"));
  if (value_.is_object()) {
    auto it = value_.find(key);
    if (it != value_.end()) return &*it;
  }
  return err(refusal(key, "command " + command_ + " missing required key " + std::string(key)));
}

const Json* CommandArgs::optional_value(std::string_view key, std::string* refusal_out) const {
  if (raw_body_) {
    *refusal_out = refusal(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                    " but the IPC call used a bytes payload");
    return nullptr;
  }
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string, ArgResult> CommandArgs::text(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "a string")));
  return v->get<std::string>();
}

Result<std::string_view, ArgResult> CommandArgs::text_view(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "a string")));
  return std::string_view(v->get_ref<const std::string&>());
}

Result<std::optional<std::string>, ArgResult> CommandArgs::opt_text(std::string_view key) const {
  std::string refused;
  const Json* v = optional_value(key, &refused);
  if (!refused.empty()) return err(refused);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool, ArgResult> CommandArgs::boolean(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_boolean()) return err(refusal(key, invalid_type_text(*v, "a boolean")));
  return v->get<bool>();
}

Result<std::int64_t, ArgResult> CommandArgs::integer(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  auto r = read_signed(*v);
  if (!r) return err(refusal(key, r.error()));
  return *r;
}

Result<std::optional<std::int64_t>, ArgResult> CommandArgs::opt_integer(std::string_view key) const {
  std::string refused;
  const Json* v = optional_value(key, &refused);
  if (!refused.empty()) return err(refused);
  if (!v) return std::optional<std::int64_t>{};
  auto r = read_signed(*v);
  if (!r) return err(refusal(key, r.error()));
  return std::optional<std::int64_t>(*r);
}

Result<std::uint8_t, ArgResult> CommandArgs::u8(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  auto r = read_unsigned(*v, 0xFF, "u8");
  if (!r) return err(refusal(key, r.error()));
  return static_cast<std::uint8_t>(*r);
}

Result<std::uint16_t, ArgResult> CommandArgs::u16(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  auto r = read_unsigned(*v, 0xFFFF, "u16");
  if (!r) return err(refusal(key, r.error()));
  return static_cast<std::uint16_t>(*r);
}

Result<std::uint32_t, ArgResult> CommandArgs::u32(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  auto r = read_unsigned(*v, 0xFFFFFFFFu, "u32");
  if (!r) return err(refusal(key, r.error()));
  return static_cast<std::uint32_t>(*r);
}

Result<std::uint64_t, ArgResult> CommandArgs::count(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  auto r = read_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!r) return err(refusal(key, r.error()));
  return *r;
}

Result<std::optional<std::uint64_t>, ArgResult> CommandArgs::opt_count(std::string_view key) const {
  std::string refused;
  const Json* v = optional_value(key, &refused);
  if (!refused.empty()) return err(refused);
  if (!v) return std::optional<std::uint64_t>{};
  auto r = read_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!r) return err(refusal(key, r.error()));
  return std::optional<std::uint64_t>(*r);
}

Result<double, ArgResult> CommandArgs::number(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_number()) return err(refusal(key, invalid_type_text(*v, "f64")));
  return v->get<double>();
}

Result<std::vector<std::string>, ArgResult> CommandArgs::texts(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_array()) return err(refusal(key, invalid_type_text(*v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return err(refusal(key, invalid_type_text(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::vector<std::int64_t>, ArgResult> CommandArgs::integers(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_array()) return err(refusal(key, invalid_type_text(*v, "a sequence")));
  std::vector<std::int64_t> out;
  for (const auto& item : *v) {
    auto r = read_signed(item);
    if (!r) return err(refusal(key, r.error()));
    out.push_back(*r);
  }
  return out;
}

Result<std::vector<std::uint8_t>, ArgResult> CommandArgs::streamed_or(std::string_view path,
                                                                      std::string_view refused_key,
                                                                      const Json* tree_value) const {
  if (auto it = streamed_.find(path); it != streamed_.end()) {
    if (!it->second.error.empty()) return err(refusal(refused_key, it->second.error));
    return it->second.bytes;
  }
  const Json& v = *tree_value;
  if (!v.is_array()) return err(refusal(refused_key, invalid_type_text(v, "a sequence")));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = read_unsigned(item, 0xFF, "u8");
    if (!r) return err(refusal(refused_key, r.error()));
    out.push_back(static_cast<std::uint8_t>(*r));
  }
  return out;
}

Result<std::vector<std::uint8_t>, ArgResult> CommandArgs::bytes(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  return streamed_or(key, key, v);
}

Result<std::vector<std::uint8_t>, ArgResult> CommandArgs::record_bytes(std::string_view key,
                                                                       std::string_view member) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_object()) return err(refusal(key, invalid_type_text(*v, "a map")));
  auto it = v->find(member);
  if (it == v->end()) return err(refusal(key, "missing field `" + std::string(member) + "`"));
  return streamed_or(std::string(key) + "." + std::string(member), key, &*it);
}

Result<std::string, ArgResult> CommandArgs::date(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "a formatted date string")));
  std::string text = v->get<std::string>();
  if (text.size() != 10 || !parse_civil_date(text))
    return err(refusal(key, "input contains invalid characters"));
  return text;
}

Result<Json, ArgResult> CommandArgs::json(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  return *v;
}

Result<const Json*, ArgResult> CommandArgs::record_checked(std::string_view key, std::string_view record_name) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_object()) return err(refusal(key, invalid_type_text(*v, "struct " + std::string(record_name))));
  if (auto dup = duplicates_.find(key); dup != duplicates_.end())
    return err(refusal(key, "duplicate field `" + dup->second + "`"));
  return v;
}

Result<Json, ArgResult> CommandArgs::record(std::string_view key, std::string_view record_name) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, record_checked(key, record_name));
  return *v;
}

Result<Json, ArgResult> CommandArgs::take_record(std::string_view key, std::string_view record_name) const {
  NVS_TRY(record_checked(key, record_name));
  return std::move(*value_.find(key));
}

Result<std::optional<Json>, ArgResult> CommandArgs::opt_record(std::string_view key,
                                                               std::string_view record_name) const {
  std::string refused;
  const Json* v = optional_value(key, &refused);
  if (!refused.empty()) return err(refused);
  if (!v) return std::optional<Json>{};
  Json value;
  NVS_TRY_ASSIGN(value, record(key, record_name));
  return std::optional<Json>(std::move(value));
}

Result<std::string, ArgResult> CommandArgs::enumeration(std::string_view key,
                                                        const std::vector<std::string_view>& values) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  std::string expected;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) expected += (i + 1 == values.size()) ? " or " : ", ";
    expected += "`" + std::string(values[i]) + "`";
  }
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "one of " + expected)));
  std::string text = v->get<std::string>();
  for (auto allowed : values)
    if (text == allowed) return text;
  return err(refusal(key, "unknown variant `" + text + "`, expected " + expected));
}

}  // namespace nvs
