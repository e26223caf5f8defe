#pragma once
// The table `cloud_synced_hashes`: per record key, what this device last exchanged with the server.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/db.h"

namespace nvs::cloud {

// Each takes the database lock for its one statement.
Result<std::optional<std::string>, store::DbError> load_synced_hash(store::Db& db, std::string_view key);
Result<void, store::DbError> store_synced_hash(store::Db& db, std::string_view key, std::string_view hash);
// A month: its month sync text, the `sha256_hex` of the packet plaintext exchanged and the text of
// the hand corrections that packet carried (`corrections_text`).
Result<void, store::DbError> store_synced_month(store::Db& db, std::string_view key,
                                                std::string_view sync_text, std::string_view packet_hash,
                                                std::string_view corrections);
// What was last exchanged under a month key: none when the key has no row.
struct SyncedMonth {
  std::string sync_text;
  std::optional<std::string> corrections;  // none when exchanged before corrections were kept
};
Result<std::optional<SyncedMonth>, store::DbError> load_synced_month(store::Db& db, std::string_view key);
// None when the key has no row or its row holds no packet digest.
Result<std::optional<std::string>, store::DbError> load_synced_packet_hash(store::Db& db, std::string_view key);
Result<void, store::DbError> delete_synced_hash(store::Db& db, std::string_view key);
Result<std::vector<std::string>, store::DbError> list_synced_keys(store::Db& db);
// Removes every row (logout, or a login into another account); the second inside the caller's transaction.
Result<void, store::DbError> clear_synced_hashes(store::Db& db);
Result<void, store::DbError> clear_synced_hashes(store::Conn& conn);

}  // namespace nvs::cloud
