/*
 * Keeps one row per record key telling what this device last exchanged with the server. A sync run
 * compares fresh content with the row to skip unchanged uploads and recognise its own echoes, and
 * a key with a row but no local record becomes a deletion on the server. Documents fill only the
 * hash column; months put their sync text there and add a packet hash and corrections.
 */
#include "cloud/synced_hashes.h"

namespace nvs::cloud {

using store::DbError;

// Empty when the key has no row, which the sync run reads as never exchanged. For a month the text
// is its sync text, so the caller parses it rather than comparing it with a content hash.
Result<std::optional<std::string>, DbError> load_synced_hash(store::Db& db, std::string_view key) {
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare("SELECT hash FROM cloud_synced_hashes WHERE key = ?1"));
  NVS_TRY(stmt.bind(1, key));
  bool row = false;
  NVS_TRY_ASSIGN(row, stmt.step());
  if (!row) return std::optional<std::string>();
  std::string hash;
  NVS_TRY_ASSIGN(hash, stmt.get_text(0));
  return std::optional<std::string>(std::move(hash));
}

// Overwriting a row clears the two month columns, otherwise a packet hash from an earlier exchange
// could still match.
Result<void, DbError> store_synced_hash(store::Db& db, std::string_view key, std::string_view hash) {
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(stmt,
                 guard->prepare("INSERT INTO cloud_synced_hashes (key, hash) VALUES (?1, ?2) "
                                "ON CONFLICT(key) DO UPDATE SET hash = excluded.hash, packet_hash = NULL, "
                                "corrections = NULL"));
  NVS_TRY(stmt.bind(1, key));
  NVS_TRY(stmt.bind(2, hash));
  return stmt.run();
}

// One statement writes all three values, so they describe the same packet. Both upload workers
// come here with the same db, hence the lock.
Result<void, DbError> store_synced_month(store::Db& db, std::string_view key, std::string_view sync_text,
                                         std::string_view packet_hash, std::string_view corrections) {
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(
      stmt, guard->prepare("INSERT INTO cloud_synced_hashes (key, hash, packet_hash, corrections) "
                           "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(key) DO UPDATE SET hash = excluded.hash, "
                           "packet_hash = excluded.packet_hash, corrections = excluded.corrections"));
  NVS_TRY(stmt.bind(1, key));
  NVS_TRY(stmt.bind(2, sync_text));
  NVS_TRY(stmt.bind(3, packet_hash));
  NVS_TRY(stmt.bind(4, corrections));
  return stmt.run();
}

Result<std::optional<SyncedMonth>, DbError> load_synced_month(store::Db& db, std::string_view key) {
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare("SELECT hash, corrections FROM cloud_synced_hashes WHERE key = ?1"));
  NVS_TRY(stmt.bind(1, key));
  bool row = false;
  NVS_TRY_ASSIGN(row, stmt.step());
  if (!row) return std::optional<SyncedMonth>();
  SyncedMonth month;
  NVS_TRY_ASSIGN(month.sync_text, stmt.get_text(0));
  NVS_TRY_ASSIGN(month.corrections, stmt.get_opt_text(1));
  return std::optional<SyncedMonth>(std::move(month));
}

Result<std::optional<std::string>, DbError> load_synced_packet_hash(store::Db& db, std::string_view key) {
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare("SELECT packet_hash FROM cloud_synced_hashes WHERE key = ?1"));
  NVS_TRY(stmt.bind(1, key));
  bool row = false;
  NVS_TRY_ASSIGN(row, stmt.step());
  // A row written by store_synced_hash has NULL here; it reads like a missing row, so a received
  // packet counts as new.
  if (!row || stmt.is_null(0)) return std::optional<std::string>();
  std::string hash;
  NVS_TRY_ASSIGN(hash, stmt.get_text(0));
  return std::optional<std::string>(std::move(hash));
}

Result<void, DbError> delete_synced_hash(store::Db& db, std::string_view key) {
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare("DELETE FROM cloud_synced_hashes WHERE key = ?1"));
  NVS_TRY(stmt.bind(1, key));
  return stmt.run();
}

// The keys are copied out before the lock is released, so the caller can delete rows while walking
// the list. Their order is unspecified.
Result<std::vector<std::string>, DbError> list_synced_keys(store::Db& db) {
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare("SELECT key FROM cloud_synced_hashes"));
  std::vector<std::string> keys;
  while (true) {
    bool row = false;
    NVS_TRY_ASSIGN(row, stmt.step());
    if (!row) break;
    std::string key;
    NVS_TRY_ASSIGN(key, stmt.get_text(0));
    keys.push_back(std::move(key));
  }
  return keys;
}

// Takes no lock, for callers already holding the connection. With the table empty, every document
// counts as changed and no local deletion can be detected.
Result<void, DbError> clear_synced_hashes(store::Conn& conn) {
  return conn.exec("DELETE FROM cloud_synced_hashes");
}

Result<void, DbError> clear_synced_hashes(store::Db& db) {
  auto guard = db.lock();
  return clear_synced_hashes(guard.conn());
}

}  // namespace nvs::cloud
