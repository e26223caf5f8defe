/*
 * Reads, writes and deletes single text settings by key, with one prepared statement per call. The
 * Conn overloads hold the SQL, and the Db overloads take the lock and forward to them, so code
 * already holding the lock uses the former.
 */
#include "store/settings.h"

#include "store/internal.h"

namespace nvs::store {

Result<std::optional<std::string>, DbError> get_app_setting(Conn& conn, std::string_view key) {
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare("SELECT value FROM app_settings WHERE key = ?1"));
  NVS_TRY(stmt.bind(1, key));
  bool row = false;
  NVS_TRY_ASSIGN(row, stmt.step());
  // An absent key is a success with an empty optional, distinct from a database error.
  if (!row) return std::optional<std::string>();
  return stmt.get_opt_text(0);
}

Result<void, DbError> set_app_setting(Conn& conn, std::string_view key, std::string_view value) {
  Stmt stmt;
  NVS_TRY_ASSIGN(stmt, conn.prepare("INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
                                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  NVS_TRY(stmt.bind(1, key));
  NVS_TRY(stmt.bind(2, value));
  return stmt.run();
}

Result<void, DbError> delete_app_setting(Conn& conn, std::string_view key) {
  Stmt stmt;
  // Deleting a key that is not stored matches no row and still succeeds.
  NVS_TRY_ASSIGN(stmt, conn.prepare("DELETE FROM app_settings WHERE key = ?1"));
  NVS_TRY(stmt.bind(1, key));
  return stmt.run();
}

Result<std::optional<std::string>, DbError> get_app_setting(Db& db, std::string_view key) {
  // The guard outlives the statement prepared inside the call.
  auto guard = db.lock();
  return get_app_setting(guard.conn(), key);
}

Result<void, DbError> set_app_setting(Db& db, std::string_view key, std::string_view value) {
  auto guard = db.lock();
  return set_app_setting(guard.conn(), key, value);
}

Result<void, DbError> delete_app_setting(Db& db, std::string_view key) {
  auto guard = db.lock();
  return delete_app_setting(guard.conn(), key);
}

std::string demo_project_key(std::string_view project_id) {
  // The prefix keeps this setting apart from the cloud_exclude one of the same project.
  return "demo_project:" + std::string(project_id);
}
std::string cloud_exclude_key(std::string_view project_id) {
  return "cloud_exclude:" + std::string(project_id);
}

}  // namespace nvs::store
