#pragma once
// This device's identity for the relay journal and the shared quota: a random identifier, a name
// and one of eight colours, created on first use and kept in the settings table.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "store/db.h"

namespace nvs::relay {

struct AppareilIdentite {
  std::string id;            // 16 hexadecimal digits
  std::string nom;           // at most 40 characters, never empty
  std::uint8_t couleur = 0;  // 0 to 7
};

// {"id", "nom", "couleur"} in this order.
void to_json(Json& j, const AppareilIdentite& identite);

// True for exactly 16 characters, each 0-9, a-f or A-F.
bool is_appareil_id(std::string_view text);

// Reads the identity; writes a new `appareil_id` or `appareil_couleur` when missing or malformed.
// The name falls back to COMPUTERNAME, then HOSTNAME, then the system's host name, then
// "Cet appareil"; a default name is not stored.
Result<AppareilIdentite, store::DbError> load_appareil_identite(store::Db& db);

}  // namespace nvs::relay
