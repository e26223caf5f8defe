/*
 * Follows an issued share through its local life: a row inserted with its protected token, a
 * listing that computes a status, and a mark set once the server has accepted the withdrawal. The
 * token is stored only in the form protect returns, and unprotect turns it back just before the
 * server request. The status is not a column: it follows from revoked_at, expires_at and the
 * caller's clock. Each function takes the database lock itself, and the revocation does not hold
 * it during the network call.
 */
#include "share/issued.h"

#include <cstdio>

#include "share/code.h"
#include "store/errors.h"
#include "store/records.h"

namespace nvs::share {

Result<void, std::string> record_issued_share(store::Db& db, const platform::SecretProtector& protector,
                                              const IssuedShareRow& row) {
  // Protection comes before the lock and the insert, so a failure here returns its text with no
  // row written.
  auto stored_token = protector.protect(row.revoke_token);
  if (!stored_token) return err(std::move(stored_token.error()));
  auto guard = db.lock();
  auto stmt = guard->prepare(
      "INSERT INTO issued_shares (code, project_id, mode, point_count, series_count, measurement_count, "
      "created_at, expires_at, revoke_token) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!stmt) return err(std::move(stmt.error().message));
  // NVS_TRY leaves the enclosing function with the failed call's error. The lambda gives it a
  // scope that returns DbError, and the single check below turns whichever step failed into this
  // function's plain string.
  const auto run = [&]() -> Result<void, store::DbError> {
    NVS_TRY(stmt->bind(1, row.code));
    NVS_TRY(stmt->bind(2, row.project_id));
    NVS_TRY(stmt->bind(3, row.mode));
    NVS_TRY(stmt->bind(4, static_cast<std::int64_t>(row.point_count)));
    NVS_TRY(stmt->bind(5, static_cast<std::int64_t>(row.series_count)));
    NVS_TRY(stmt->bind(6, static_cast<std::int64_t>(row.measurement_count)));
    NVS_TRY(stmt->bind(7, row.created_at));
    NVS_TRY(stmt->bind(8, row.expires_at));
    // Binds the protected form, not row.revoke_token: the clear token must not reach the table.
    NVS_TRY(stmt->bind(9, *stored_token));
    return stmt->run();
  };
  if (auto done = run(); !done) return err(std::move(done.error().message));
  return {};
}

// IssuedShare has no token field, so this JSON cannot carry the revoke token.
Json to_json(const IssuedShare& s) {
  Json j = Json::object();
  j["code"] = s.code;
  j["display_code"] = s.display_code;
  j["project_id"] = store::json_text(s.project_id);
  j["project_name"] = store::json_text(s.project_name);
  j["mode"] = s.mode;
  j["point_count"] = s.point_count;
  j["series_count"] = s.series_count;
  j["measurement_count"] = s.measurement_count;
  j["created_at"] = format_utc_rfc3339(s.created_at);
  j["expires_at"] = format_utc_rfc3339(s.expires_at);
  j["revoked_at"] = store::json_instant(s.revoked_at);
  j["status"] = s.status;
  return j;
}

Json to_json(const std::vector<IssuedShare>& shares) {
  Json list = Json::array();
  for (const auto& s : shares) list.push_back(to_json(s));
  return list;
}

Result<std::vector<IssuedShare>, AppError> list_issued_shares(store::Db& db, std::int64_t now) {
  auto guard = db.lock();
  // LEFT JOIN keeps a share whose project row no longer exists; p.name is then NULL and
  // project_name stays empty.
  auto stmt = guard->prepare(
      "SELECT s.code, s.project_id, p.name, s.mode, s.point_count, s.series_count, s.measurement_count, "
      "s.created_at, s.expires_at, s.revoked_at FROM issued_shares s LEFT JOIN projects p ON p.id = s.project_id "
      "ORDER BY s.created_at DESC");
  if (!stmt) return err(store::app_error_of(stmt.error()));
  std::vector<IssuedShare> out;
  while (true) {
    auto row = stmt->step();
    // A failed step ends the whole listing with an error, unlike a column that cannot be read,
    // which costs just its row.
    if (!row) return err(store::app_error_of(row.error()));
    if (!*row) break;
    const auto read = [&]() -> Result<IssuedShare, store::DbError> {
      IssuedShare s;
      NVS_TRY_ASSIGN(s.code, stmt->get_text(0));
      NVS_TRY_ASSIGN(s.project_id, stmt->get_opt_text(1));
      NVS_TRY_ASSIGN(s.project_name, stmt->get_opt_text(2));
      NVS_TRY_ASSIGN(s.mode, stmt->get_text(3));
      NVS_TRY_ASSIGN(s.point_count, stmt->get_int(4));
      NVS_TRY_ASSIGN(s.series_count, stmt->get_int(5));
      NVS_TRY_ASSIGN(s.measurement_count, stmt->get_int(6));
      NVS_TRY_ASSIGN(s.created_at, store::read_instant(*stmt, 7));
      NVS_TRY_ASSIGN(s.expires_at, store::read_instant(*stmt, 8));
      NVS_TRY_ASSIGN(s.revoked_at, store::read_optional_instant(*stmt, 9));
      return s;
    };
    auto share = read();
    if (!share) {
      // One unreadable row (a value no date holds) leaves the others listed.
      auto code = stmt->get_text(0);
      std::fprintf(stderr, "[nvs] partage émis %s illisible : %s\n", code ? code->c_str() : "?",
                   share.error().message.c_str());
      continue;
    }
    share->display_code = display_share_code(share->code);
    // A revocation outranks the expiry. The expiry instant itself counts as expired: with
    // expires_at 1000, now 999 gives "active" and now 1000 gives "expired".
    share->status = share->revoked_at ? "revoked" : share->expires_at.seconds > now ? "active" : "expired";
    out.push_back(std::move(*share));
  }
  return out;
}

Result<void, AppError> revoke_issued_share(store::Db& db, const platform::SecretProtector& protector,
                                           const ShareServer& server, std::string_view typed_code,
                                           std::int64_t now) {
  auto code = normalize_share_code(typed_code);
  if (!code) return err(code.error().to_app_error());
  // Filled inside the block so that the guard and the statement are gone before the server is
  // contacted; the lock is not held for the length of a network request.
  std::string stored;
  {
    auto guard = db.lock();
    auto stmt = guard->prepare("SELECT revoke_token FROM issued_shares WHERE code = ?1");
    if (!stmt) return err(store::app_error_of(stmt.error()));
    if (auto b = stmt->bind(1, *code); !b) return err(store::app_error_of(b.error()));
    auto row = stmt->step();
    if (!row) return err(store::app_error_of(row.error()));
    if (!*row) return err(ShareError::of(ShareError::Kind::NotIssuedHere).to_app_error());
    auto token = stmt->get_text(0);
    if (!token) return err(store::app_error_of(token.error()));
    stored = std::move(*token);
  }
  auto token = protector.unprotect(stored, {"le jeton de révocation de ce partage",
                                            "Il ne peut plus être révoqué depuis ce poste."});
  if (!token) return err(AppError::other(std::move(token.error())));
  // Server first, row second: if the request fails, the function returns here and the row stays
  // unrevoked, so the list does not show as revoked a share the server has not withdrawn.
  if (auto done = revoke_share_on_server(server, *code, *token); !done) return err(done.error().to_app_error());
  auto guard = db.lock();
  auto stmt = guard->prepare("UPDATE issued_shares SET revoked_at = ?2 WHERE code = ?1 AND revoked_at IS NULL");
  if (!stmt) return err(store::app_error_of(stmt.error()));
  const auto run = [&]() -> Result<void, store::DbError> {
    NVS_TRY(stmt->bind(1, *code));
    NVS_TRY(stmt->bind(2, now));
    return stmt->run();
  };
  if (auto done = run(); !done) return err(store::app_error_of(done.error()));
  return {};
}

}  // namespace nvs::share
