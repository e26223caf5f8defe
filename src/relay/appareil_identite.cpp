/*
 * Builds the identity of this device from three stored settings and repairs what is missing. Each
 * part is read, checked and, if absent or malformed, replaced: the identifier and colour by random
 * values that are written back at once, the name by a default looked up again on each load. The
 * same checks therefore run on old and new databases, and a valid stored identifier never changes.
 */
#include "relay/appareil_identite.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "core/helpers.h"
#include "core/utf8.h"
#include "crypto/random.h"
#include "store/settings.h"

namespace nvs::relay {
namespace {

constexpr std::string_view kIdKey = "appareil_id";
constexpr std::string_view kNomKey = "appareil_nom";
constexpr std::string_view kCouleurKey = "appareil_couleur";
constexpr std::string_view kDefaultNom = "Cet appareil";

// An optional "+" then decimal digits, at most 255.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  const auto value = parse_unsigned_decimal(text);
  if (!value || *value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// The cleaned value of an environment variable that is set and readable as Unicode.
std::optional<std::string> env_name(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return sanitize_label(value);
}

// A variable that is set but cleans to an empty label still ends the search, and the fixed default
// is then used.
std::string default_nom() {
  auto name = env_name("COMPUTERNAME");
  if (!name) name = env_name("HOSTNAME");
  if (!name) {
    // The buffer starts zeroed and its last byte is withheld from the call, so the text stays
    // terminated even when a long host name is cut.
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) == 0 && utf8::is_valid(buf.data())) {
      name = sanitize_label(buf.data());
    }
  }
  return name && !name->empty() ? *name : std::string(kDefaultNom);
}

}  // namespace

void to_json(Json& j, const AppareilIdentite& identite) {
  j = Json::object();
  j["id"] = identite.id;
  j["nom"] = identite.nom;
  j["couleur"] = identite.couleur;
}

bool is_appareil_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (const char c : text) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

Result<AppareilIdentite, store::DbError> load_appareil_identite(store::Db& db) {
  AppareilIdentite identite;

  std::optional<std::string> stored_id;
  NVS_TRY_ASSIGN(stored_id, store::get_app_setting(db, kIdKey));
  if (stored_id && is_appareil_id(*stored_id)) {
    identite.id = *stored_id;
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    // Eight bytes give the 16 digits that `is_appareil_id` requires, high half first: 0xA7 adds
    // "a7".
    for (const std::uint8_t b : crypto::random_bytes(8)) {
      identite.id += kHex[b >> 4];
      identite.id += kHex[b & 0x0F];
    }
    NVS_TRY(store::set_app_setting(db, kIdKey, identite.id));
  }

  std::optional<std::string> stored_nom;
  NVS_TRY_ASSIGN(stored_nom, store::get_app_setting(db, kNomKey));
  identite.nom = stored_nom ? sanitize_label(*stored_nom) : std::string();
  if (identite.nom.empty()) identite.nom = default_nom();

  std::optional<std::string> stored_couleur;
  NVS_TRY_ASSIGN(stored_couleur, store::get_app_setting(db, kCouleurKey));
  const auto couleur = stored_couleur ? parse_u8(*stored_couleur) : std::nullopt;
  if (couleur && *couleur <= 7) {
    identite.couleur = *couleur;
  } else {
    const auto bytes = crypto::random_bytes(4);
    // Three bits give 0 to 7 with equal chance: 0xAD & 0x07 is 5.
    identite.couleur = static_cast<std::uint8_t>(bytes[0] & 0x07);  // low bits of a little-endian u32
    NVS_TRY(store::set_app_setting(db, kCouleurKey, to_decimal(identite.couleur)));
  }
  return identite;
}

}  // namespace nvs::relay
