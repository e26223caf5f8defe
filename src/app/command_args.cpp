/*
 * Turns the JSON text of a command call into typed values, or into French refusal sentences.
 * `parse` drives `Sax` over the text. Ordinary values form a tree in `value_`, the byte arrays
 * named by `streamed_byte_arrays` go to `streamed_`, and repeated fields inside records go to
 * `duplicates_`. The typed readers then look a key up through `required` or `optional_value`,
 * check its type and range, and build failures with `refusal`, which logs the English detail and
 * has `french_argument_refusal` translate it by matching its wording. Attached texts and bytes
 * must be placed before their key is read, and readers that move a value out leave nothing for a
 * second read.
 */
#include "app/command_args.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "core/helpers.h"
#include "core/json_events.h"
#include "core/json_read.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "shell/joined_text.h"

namespace nvs {

// The spans point at static arrays, so they stay valid after the call. A command that is not named
// here gets an empty span, and its arrays are then all built in the tree.
std::span<const std::string_view> streamed_byte_arrays(std::string_view command) {
  static constexpr std::string_view kAnalyze[] = {"bytes"};
  static constexpr std::string_view kImport[] = {"payload.bytes"};
  if (command == "analyze_elitech_xlsx" || command == "detect_import_format") return kAnalyze;
  if (command == "import_elitech_xlsx") return kImport;
  return {};
}

// Builds the tree of the arguments as the text is read, under the ceiling of json_tree_ceiling: the
// elements of a streamed byte array go into its bytes and never into the tree.
class CommandArgs::Sax : public JsonTreeBuilder {
 public:
  Sax(CommandArgs& args, std::span<const std::string_view> byte_paths, std::size_t ceiling)
      : JsonTreeBuilder(ceiling), args_(args), byte_paths_(byte_paths) {}

  // While a byte array is being captured, scalars of every type go through `element`, so a null or
  // a text among the bytes becomes a complaint about that argument and not a failure of the whole
  // reading.
  bool null() override { return capturing() ? element(Json(nullptr)) : JsonTreeBuilder::null(); }
  bool boolean(bool v) override { return capturing() ? element(Json(v)) : JsonTreeBuilder::boolean(v); }
  bool number_unsigned(std::uint64_t v) override {
    return capturing() ? element(Json(v)) : JsonTreeBuilder::number_unsigned(v);
  }
  bool number_integer(std::int64_t v) override {
    return capturing() ? element(Json(v)) : JsonTreeBuilder::number_integer(v);
  }
  bool number_float(double v) override { return capturing() ? element(Json(v)) : JsonTreeBuilder::number_float(v); }
  bool string(std::string&& v) override {
    return capturing() ? element(Json(std::move(v))) : JsonTreeBuilder::string(std::move(v));
  }

  // Keys met while skipping belong to an object refused inside a byte array, which the tree never
  // opened, so they must not reach the base class.
  bool key(std::string&& k) override {
    if (skipping_ > 0) return true;
    // The base class takes the key first because `streamed_path` reads it back through `key_at`.
    // With {"bytes":[1],"bytes":null} the second key erases the captured 1, and the later read
    // then sees the null in the tree.
    if (!JsonTreeBuilder::key(std::move(k))) return false;
    // A key given again replaces what an earlier byte array under it held.
    if (auto path = streamed_path(depth())) args_.streamed_.erase(*path);
    return true;
  }

  // An object cannot be a byte: inside a captured array it is refused and its content skipped.
  bool start_object() override { return capturing() ? refuse_container(true) : JsonTreeBuilder::start_object(); }
  bool start_array() override {
    if (capturing()) return refuse_container(false);
    // The depth is taken before the array opens, since `streamed_path` expects the containers
    // around the value. For `payload.bytes` that is 2: the root object and the record.
    const std::size_t at = depth();
    // The array is opened in the tree as well, where it stays empty. That empty array is what lets
    // `required` find the key later.
    if (!JsonTreeBuilder::start_array()) return false;
    if (auto path = streamed_path(at)) {
      // The pointer stays good while the array is read: map nodes do not move, and `key` returns
      // before its erase for keys inside a captured array.
      capture_ = &args_.streamed_[*path];
      *capture_ = StreamedBytes{};
    }
    return true;
  }
  // The end of a skipped object only lowers the count; the tree saw no start for it, so the base
  // class must not see an end.
  bool end_object() override { return skipping_ > 0 ? (--skipping_, true) : JsonTreeBuilder::end_object(); }
  bool end_array() override {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    // Joining needs `capture_`, so it comes before the reset. A false result stops the reading
    // because the ceiling is reached.
    if (capture_ && !join_pieces()) return false;
    capture_ = nullptr;  // only a capture array can be open while capturing
    return JsonTreeBuilder::end_array();
  }

 protected:
  // Depth 0 is the argument object itself, where a repeated key is allowed and the last value
  // wins. Deeper repeats are filed under the top-level argument: {"input":{"a":1,"a":2}} records
  // `a` under `input`, and `record_checked` refuses it later.
  void repeated_key(std::size_t depth, const std::string& key) override {
    if (depth > 0 && object_at(0)) args_.duplicates_.emplace(key_at(0), key);  // keeps the first one found
  }

 private:
  // `skipping_` is tested as well as the pointer so that the content of a refused container is
  // handled as part of the byte array.
  bool capturing() const { return capture_ != nullptr || skipping_ > 0; }

  // "a.b" for the value that opens at `depth` (containers open around it), reached through object
  // members only; none otherwise.
  std::optional<std::string> streamed_path(std::size_t depth) const {
    // Depth 0 is the root value, which has no name. The empty list is tested first, so commands
    // without streamed arrays build no path at all.
    if (byte_paths_.empty() || depth < 1) return std::nullopt;
    std::string path;
    for (std::size_t d = 0; d < depth; ++d) {
      // A list on the way ends the search: in {"payload":[{"bytes":[1]}]} the inner array is not
      // `payload.bytes` and goes to the tree.
      if (!object_at(d)) return std::nullopt;
      if (d > 0) path += '.';
      path += key_at(d);
    }
    if (std::find(byte_paths_.begin(), byte_paths_.end(), path) == byte_paths_.end()) return std::nullopt;
    return path;
  }

  // One value of the byte array being read.
  bool element(const Json& value) {
    // After the first complaint the remaining values are passed over but reading goes on, so the
    // other arguments are still parsed and the refusal comes when this key is read.
    if (skipping_ > 0 || !capture_->error.empty()) return true;
    // The `u8` name ends up in the complaint, and `french_argument_refusal` recognises it by its
    // ending.
    auto b = read_unsigned(value, 0xFF, "u8");
    if (!b) {
      refuse_element(std::move(b.error()));
      return true;
    }
    // Pieces that never move, joined once the array ends: the bytes are charged about twice, which
    // the ceiling of any text that holds them allows (a byte takes two characters or more). A vector
    // doubled in place would be charged every block it ever took, up to four times the bytes.
    if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
      // Each new piece is as large as what is already held, between 64 bytes and 1 MiB: the sizes
      // run 64, 64, 128, 256 and so on, then stay at 1 MiB. Short arrays stay cheap and long ones
      // need few pieces.
      const std::size_t size = std::clamp<std::size_t>(held_, 64, kPieceBytes);
      // The size is charged before the memory is reserved, so a text over the ceiling is stopped
      // before it takes the block.
      if (!charge(size)) return false;
      pieces_.emplace_back().reserve(size);
    }
    pieces_.back().push_back(static_cast<std::uint8_t>(*b));
    ++held_;
    return true;
  }

  // The bytes of the array that ends, in one block.
  bool join_pieces() {
    // A refused array has already dropped its pieces; its entry keeps the complaint and empty
    // bytes.
    if (!capture_->error.empty()) return true;
    // This is the second charge, for the joined block, which exists together with the pieces until
    // they are forgotten.
    if (!charge(held_)) return false;
    auto& bytes = capture_->bytes;
    // Reserving the exact total keeps the inserts below from reallocating, which the charge would
    // not have counted.
    bytes.reserve(held_);
    for (const auto& piece : pieces_) bytes.insert(bytes.end(), piece.begin(), piece.end());
    forget_pieces();
    return true;
  }

  // The pieces and their count must be reset together: `held_` sizes the next piece and the joined
  // block, and a later byte array has to start from zero.
  void forget_pieces() {
    pieces_.clear();
    held_ = 0;
  }

  // The complaint is made for the outermost refused container; those nested in it just deepen the
  // count. In [1,[2,[3]]] the count goes 1, 2, 1, 0, and the last bracket then closes the byte
  // array itself.
  bool refuse_container(bool object) {
    if (skipping_ == 0) refuse_element(object ? "invalid type: map, expected u8" : "invalid type: sequence, expected u8");
    ++skipping_;
    return true;
  }

  // The first complaint is kept and later ones are ignored. Dropping the pieces at once frees
  // bytes that will not be delivered.
  void refuse_element(std::string complaint) {
    if (!capture_ || !capture_->error.empty()) return;
    capture_->error = std::move(complaint);
    forget_pieces();
  }

  // Upper bound of one piece, 1 MiB; it also bounds the unused room left in the last one.
  static constexpr std::size_t kPieceBytes = 1u << 20;

  // The arguments being filled. They must outlive this reader, which writes straight into their
  // `streamed_` and `duplicates_`.
  CommandArgs& args_;
  std::span<const std::string_view> byte_paths_;
  StreamedBytes* capture_ = nullptr;               // the byte array being read
  std::vector<std::vector<std::uint8_t>> pieces_;  // its bytes so far
  std::size_t held_ = 0;                           // their number
  std::size_t skipping_ = 0;                       // depth inside a container refused within a byte array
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

// Linear search over the table; a key without a label comes back unchanged, so the sentence still
// names something.
std::string field_label(std::string_view key) {
  for (const auto& f : kFieldLabels)
    if (f.key == key) return std::string(f.label);
  return std::string(key);
}

// The name between the first pair of backquotes after `marker`, if any.
std::optional<std::string> quoted_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // The marker itself ends with the opening backquote, so the name starts right after it. Without
  // a closing backquote there is no name.
  const std::size_t open = at + marker.size();
  const std::size_t close = text.find('`', open);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open, close - open));
}

// The size test comes first because the subtraction would wrap around for a text shorter than its
// tail.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// The result is "label : what is expected." For key `input` and detail "missing field `port`" the
// inner name wins and the answer is "Port : valeur manquante.". The tests rely on the exact
// English wording of the details, so a changed detail falls through to "valeur invalide".
std::string french_argument_refusal(std::string_view key, std::string_view detail) {
  // A field inside a record is named when the reader said which one.
  std::string field(key);
  for (std::string_view marker : {"missing field `", "duplicate field `", "invalid value for `", "invalid type for `"}) {
    // `rfind` from position 0 is a prefix test: a marker further inside the detail, perhaps in a
    // quoted value, does not count.
    if (detail.rfind(marker, 0) != 0) continue;
    // When the closing backquote is missing the argument's own key stays as the field.
    if (auto inner = quoted_after(detail, marker)) field = *inner;
    break;
  }
  const std::string label = field_label(field);
  // Chooses the wording of the u16 case below, for `port` itself and for names ending in `_port`;
  // `port_name` is not one of them.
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
    // The sentence repeats at most 40 bytes of the unknown value, with the cut taken from
    // `utf8::prefix_bytes`, so a long value cannot flood the page.
    what = "valeur « " + variant->substr(0, utf8::prefix_bytes(*variant, 40)) + " » inconnue";
  } else if (detail.rfind("input ", 0) == 0 || detail.find("premature end of input") != std::string_view::npos) {
    // Covers the fixed detail that `date` gives, which begins with "input ".
    what = "date AAAA-MM-JJ valide attendue";
  } else if (detail.find("expected struct") != std::string_view::npos ||
             detail.find("expected a map") != std::string_view::npos) {
    what = "ensemble de champs attendu";
  } else {
    what = "valeur invalide";
  }
  return label + " : " + what + ".";
}

// On success the tree is taken from the reader and returned with the captured bytes and
// duplicates. On failure nothing partial is returned, just one of three sentences: nested too
// deeply, over the memory ceiling, or not valid JSON.
Result<CommandArgs, std::string> CommandArgs::parse(std::string_view command, std::string_view json_text) {
  CommandArgs args;
  args.command_ = std::string(command);
  // The ceiling follows from the length of the text, so a small text cannot claim a large tree.
  Sax sax(args, streamed_byte_arrays(command), json_tree_ceiling(json_text.size()));
  auto failure = read_json_events(json_text, sax);
  if (!failure) {
    // Captured arrays appear in this tree as empty arrays; their bytes are in `streamed_`.
    args.value_ = sax.take();
    return args;
  }
  if (failure->kind == JsonReadFailure::Kind::TooDeep)
    return err(std::string("Arguments illisibles : plus de ") + std::to_string(kMaxJsonNesting) +
               " niveaux d'imbrication.");
  // The reader's complaint goes to the standard error; the page gets a French sentence.
  const std::string complaint = sax.over_ceiling() ? json_tree_ceiling_complaint(sax.ceiling()) : failure->text;
  std::string line = "invalid args for command `" + std::string(command) + "`: " + complaint;
  if (line.size() > 300) line = line.substr(0, utf8::prefix_bytes(line, 300)) + "…";
  std::fprintf(stderr, "[nvs] %s\n", line.c_str());
  // Reaching the ceiling stops the reader through a false answer, which looks like a syntax
  // failure from outside. The flag of `sax` tells the two apart.
  if (sax.over_ceiling())
    return err("Arguments illisibles : leur lecture demanderait " + json_tree_ceiling_amount(sax.ceiling()) +
               ".");
  return err(std::string("Arguments illisibles : le texte reçu n'est pas un objet JSON valide."));
}

Result<void, std::string> CommandArgs::attach_text(std::string&& text) {
  auto placed = shell::place_joined_text(value_, std::move(text));
  if (!placed) return err("Arguments illisibles : " + placed.error() + ".");
  return {};
}

// The place names an entry of `streamed_`, spelled as `streamed_or` looks it up: a key, or
// `key.member` for a record. An entry already there is replaced, and the attached bytes take
// precedence over the tree value.
Result<void, std::string> CommandArgs::attach_bytes(std::vector<std::uint8_t>&& bytes) {
  auto place = shell::take_joined_bytes_place(value_);
  if (!place) return err("Arguments illisibles : " + place.error() + ".");
  streamed_[*place] = StreamedBytes{std::move(bytes), {}};
  return {};
}

// `streamed_` and `duplicates_` stay empty here, so byte arrays are read from the tree and
// `record` finds no repeated field to refuse.
CommandArgs CommandArgs::from_json(std::string_view command, Json value) {
  CommandArgs args;
  args.command_ = std::string(command);
  args.value_ = std::move(value);
  return args;
}

// The tree stays an empty object; the flag is what makes `required` and `optional_value` refuse,
// with a detail that says bytes were sent.
CommandArgs CommandArgs::raw_body(std::string_view command) {
  CommandArgs args;
  args.command_ = std::string(command);
  args.raw_body_ = true;
  return args;
}

// Each call writes a line to the standard error, so it should be called for a refusal that is
// really answered, not to probe.
std::string CommandArgs::refusal(std::string_view key, std::string_view detail) const {
  // The reader's own wording stays on the standard error for whoever debugs the page.
  std::string line = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: ";
  // The excerpt is for the log line. The translation below gets the whole detail, since it matches
  // on the ending.
  line += quoted_excerpt(detail);
  if (line.size() > 300) line = line.substr(0, utf8::prefix_bytes(line, 300)) + "…";
  std::fprintf(stderr, "[nvs] %s\n", line.c_str());
  return french_argument_refusal(key, detail);
}

// The pointer leads into `value_`: it is good while the arguments live and the key is not taken. A
// key present with null is found, and the typed reader then refuses it by type.
Result<const Json*, ArgResult> CommandArgs::required(std::string_view key) const {
  if (raw_body_)
    return err(refusal(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload"));
  // When the root is not an object, any key is answered as missing.
  if (value_.is_object()) {
    auto it = value_.find(key);
    if (it != value_.end()) return &*it;
  }
  return err(refusal(key, "command " + command_ + " missing required key " + std::string(key)));
}

// A null pointer has two meanings, so callers must test `refusal_out` first: filled means refused,
// untouched means absent or null. It has to be empty on entry.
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

// The view points at the text inside `value_`; taking the same key out of the arguments ends its
// validity as their destruction does.
Result<std::string_view, ArgResult> CommandArgs::text_view(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "a string")));
  return std::string_view(v->get_ref<const std::string&>());
}

Result<std::optional<std::string>, ArgResult> CommandArgs::opt_text(std::string_view key) const {
  std::string refused;
  const Json* v = optional_value(key, &refused);
  // Tested before the pointer, which is null in the refused case too; the other order would turn a
  // refusal into "not given".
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
  // The limit makes the narrowing below lossless: 255 passes and 256 is refused, not wrapped to 0.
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
  // The limit is the whole range of the type, so it is the sign and the kind of number that can
  // still be refused.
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
  // Integers are numbers too, so 3 is read as 3.0. The `f64` wording leads to "nombre attendu".
  if (!v->is_number()) return err(refusal(key, invalid_type_text(*v, "f64")));
  return v->get<double>();
}

// One item that is not a text refuses the whole list; an empty list is a valid answer.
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

// Gives the bytes from `streamed_` when `path` has an entry, otherwise from `tree_value`, which
// must not be null. Refusals name `refused_key`, which for a record member is the record and not
// the path.
Result<std::vector<std::uint8_t>, ArgResult> CommandArgs::streamed_or(std::string_view path,
                                                                      std::string_view refused_key,
                                                                      const Json* tree_value) const {
  // The captured entry must be looked at first: the tree holds just an empty array in its place,
  // which would read as an empty file.
  if (auto it = streamed_.find(path); it != streamed_.end()) {
    if (!it->second.error.empty()) return err(refusal(refused_key, it->second.error));
    // The move leaves the entry in the map, so a second read answers an empty list, not a refusal.
    // It changes the arguments from a const method, so two threads must not read them at once.
    return std::move(it->second.bytes);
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

// `required` comes first even for captured bytes; it also gives the missing-key and raw-body
// refusals.
Result<std::vector<std::uint8_t>, ArgResult> CommandArgs::bytes(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  return streamed_or(key, key, v);
}

Result<std::optional<std::vector<std::uint8_t>>, ArgResult> CommandArgs::opt_bytes(
    std::string_view key) const {
  std::string refused;
  const Json* v = optional_value(key, &refused);
  if (!refused.empty()) return err(refused);
  if (!v) return std::optional<std::vector<std::uint8_t>>{};
  auto bytes = streamed_or(key, key, v);
  if (!bytes) return err(std::move(bytes.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

Result<std::vector<std::uint8_t>, ArgResult> CommandArgs::record_bytes(std::string_view key,
                                                                       std::string_view member) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_object()) return err(refusal(key, invalid_type_text(*v, "a map")));
  auto it = v->find(member);
  // The detail names the member, so the sentence does as well: for `bytes` it reads "Fichier :
  // valeur manquante.".
  if (it == v->end()) return err(refusal(key, "missing field `" + std::string(member) + "`"));
  // This joined path must match the spelling used in `streamed_byte_arrays`, for example
  // `payload.bytes`.
  return streamed_or(std::string(key) + "." + std::string(member), key, &*it);
}

Result<std::string, ArgResult> CommandArgs::date(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "a formatted date string")));
  const std::string& text = v->get_ref<const std::string&>();
  // The length test refuses short forms such as "2024-1-5" (8 bytes) before the calendar check.
  // The fixed detail is one that `french_argument_refusal` turns into the date sentence.
  if (text.size() != 10 || !parse_civil_date(text))
    return err(refusal(key, "input contains invalid characters"));
  return text;
}

Result<Json, ArgResult> CommandArgs::json(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  return *v;
}

// `required` runs first so that the lookup below is sure to find the key in an object.
Result<Json, ArgResult> CommandArgs::take_json(std::string_view key) const {
  NVS_TRY(required(key));
  return std::move(*value_.find(key));
}

// The type is checked before the duplicates. Since `repeated_key` files repeats under the
// top-level argument, a field repeated at any depth in the record refuses all of it.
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
  // Moving works in a const method because `value_` is mutable. Pointers and views obtained
  // earlier from this key must not be used afterwards.
  return std::move(*value_.find(key));
}

Result<std::optional<Json>, ArgResult> CommandArgs::opt_record(std::string_view key,
                                                               std::string_view record_name) const {
  std::string refused;
  const Json* v = optional_value(key, &refused);
  if (!refused.empty()) return err(refused);
  if (!v) return std::optional<Json>{};
  Json value;
  // Null and absent are already sorted out, so `record` can apply its type and duplicate checks as
  // for a required one.
  NVS_TRY_ASSIGN(value, record(key, record_name));
  return std::optional<Json>(std::move(value));
}

Result<std::string, ArgResult> CommandArgs::enumeration(std::string_view key,
                                                        const std::vector<std::string_view>& values) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  std::string expected;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Joins the values as a sentence would: three of them give "`a`, `b` or `c`", two give "`a` or
    // `b`".
    if (i > 0) expected += (i + 1 == values.size()) ? " or " : ", ";
    expected += "`" + std::string(values[i]) + "`";
  }
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "one of " + expected)));
  const std::string& text = v->get_ref<const std::string&>();
  // The comparison is exact, including case, and the answer is the text as sent.
  for (auto allowed : values)
    if (text == allowed) return text;
  // The complaint quotes the start of the value only, however long it is.
  return err(refusal(key, "unknown variant `" + quoted_excerpt(text) + "`, expected " + expected));
}

}  // namespace nvs
