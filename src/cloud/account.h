#pragma once
// The cloud account on this device: name and password rules, the keys derived from the password
// (Argon2id), the random data key wrapped for the server, and the settings that keep the session
// (token and data key protected at rest).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_error.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/protector.h"
#include "store/db.h"

namespace nvs::cloud {

struct CloudStatus {
  bool logged_in = false;
  std::optional<std::string> account;
  std::optional<std::int64_t> last_sync_at;
  bool auto_sync = true;
};
Json to_json(const CloudStatus& status);

// Key-encryption key (never leaves the device) and authentication key, wiped on destruction.
struct AccountKeys {
  std::string kek;
  std::string auth_key;
  AccountKeys() = default;
  AccountKeys(const AccountKeys&) = delete;
  AccountKeys& operator=(const AccountKeys&) = delete;
  AccountKeys(AccountKeys&&) = default;
  AccountKeys& operator=(AccountKeys&&) = default;
  ~AccountKeys();
};

// Trimmed and lower-cased; 3 to 32 letters a to z.
Result<std::string, CloudError> normalize_account(std::string_view account);
// 8 to 30 characters, taken as given.
Result<void, CloudError> check_password(std::string_view password);
Result<AccountKeys, CloudError> derive_account_keys(std::string_view password, std::string_view salt);

Result<CloudStatus, CloudError> read_cloud_status(store::Db& db);
// The stored data key (protected or an older plain value) as bytes.
Result<std::string, CloudError> decode_data_key(const platform::SecretProtector& protector, std::string_view stored);
// The stored session token, unprotected; none when absent.
Result<std::optional<std::string>, CloudError> read_cloud_token(store::Db& db,
                                                               const platform::SecretProtector& protector);

// Why the stored session no longer opens on this device (its token or data key is not readable with
// the local protection key), as a French text that ends on the way on; none when it opens, or when no
// account is logged in.
Result<std::optional<std::string>, CloudError> cloud_session_problem(store::Db& db,
                                                                    const platform::SecretProtector& protector);

// `base` is the API base address; the token and the data key are stored through `protector`.
Result<CloudStatus, CloudError> register_account(store::Db& db, const platform::SecretProtector& protector,
                                                 const std::string& base, std::string_view account,
                                                 std::string_view password, std::string_view invite);
Result<CloudStatus, CloudError> login_account(store::Db& db, const platform::SecretProtector& protector,
                                              const std::string& base, std::string_view account,
                                              std::string_view password);
// Ends the session here even when the server cannot be reached or the stored token does not open.
Result<CloudStatus, CloudError> logout_account(store::Db& db, const platform::SecretProtector& protector,
                                               const std::string& base);

}  // namespace nvs::cloud
