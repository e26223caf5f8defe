#pragma once
// Shares issued from this device (table issued_shares): recording one with its revoke token
// protected, listing them with their status, and revoking one on the server then locally.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/protector.h"
#include "share/client.h"
#include "store/db.h"

namespace nvs::share {

// One issued_shares row as written at creation (the token in clear; it is protected here).
struct IssuedShareRow {
  std::string code;  // normalised
  std::string project_id;
  std::string mode;
  std::uint64_t point_count = 0;
  std::uint64_t series_count = 0;
  std::uint64_t measurement_count = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::string revoke_token;
};

// Protects the token and inserts the row; errors are French texts (protection) or the database's.
Result<void, std::string> record_issued_share(store::Db& db, const platform::SecretProtector& protector,
                                              const IssuedShareRow& row);

struct IssuedShare {
  std::string code;
  std::string display_code;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::string mode;
  std::int64_t point_count = 0;
  std::int64_t series_count = 0;
  std::int64_t measurement_count = 0;
  UtcInstant created_at;
  UtcInstant expires_at;
  std::optional<UtcInstant> revoked_at;
  std::string status;  // "revoked", "expired" or "active"
};

Json to_json(const IssuedShare& share);
Json to_json(const std::vector<IssuedShare>& shares);

// Newest first; `now` (Unix seconds) decides between "active" and "expired". A row that cannot be
// read (an instant outside the dates) is left out with a line on the standard error.
Result<std::vector<IssuedShare>, AppError> list_issued_shares(store::Db& db, std::int64_t now);

// Withdraws the share from the server with its stored token, then marks it revoked at `now`
// (a first revocation instant is kept). A code without a row is NotIssuedHere, sent nowhere.
Result<void, AppError> revoke_issued_share(store::Db& db, const platform::SecretProtector& protector,
                                           const ShareServer& server, std::string_view typed_code,
                                           std::int64_t now);

}  // namespace nvs::share
