/*
 * Opens, checks and closes the cloud session of this device. Registration and login both derive
 * two keys from the password and a salt: one seals or opens the random data key, the other is sent
 * to the server as proof of the password. What comes back is written to the app settings in one
 * transaction, with the token and the data key sealed by the protector, and the returned status is
 * then read from those settings. Secrets held in plain strings have no destructor that clears
 * them, so the functions here wipe them by hand, on failure paths too.
 */
#include "cloud/account.h"

#include "cloud/api.h"
#include "core/helpers.h"
#include "net/http_client.h"
#include "cloud/sealed.h"
#include "crypto/argon2id.h"
#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/random.h"
#include "cloud/sync.h"
#include "cloud/synced_hashes.h"
#include "core/utf8.h"
#include "store/errors.h"
#include "store/settings.h"

namespace nvs::cloud {

namespace {

// Keys under which the session lives in the app settings. Renaming one would make values already
// stored on a device unreachable.
constexpr std::string_view kAccount = "cloud_account";
constexpr std::string_view kToken = "cloud_token";
constexpr std::string_view kSalt = "cloud_kdf_salt";
constexpr std::string_view kWrapped = "cloud_wrapped_key";
constexpr std::string_view kDataKey = "cloud_data_key";
constexpr std::string_view kLastSeq = "cloud_last_sync_seq";
constexpr std::string_view kLastAt = "cloud_last_sync_at";
constexpr std::string_view kAutoSync = "cloud_auto_sync";

CloudError db_error(const store::DbError& e) { return CloudError::of_app_error(store::app_error_of(e)); }

// Keeps two cases apart: an error means the database failed, while an empty optional means the
// setting was never written or has been deleted.
Result<std::optional<std::string>, CloudError> get(store::Db& db, std::string_view key) {
  auto v = store::get_app_setting(db, key);
  if (!v) return err(db_error(v.error()));
  return std::move(*v);
}

// The decoded buffer is wiped here, but the returned copy may be a key, and wiping that one falls
// to the caller.
std::optional<std::string> decode64(std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return std::nullopt;
  std::string out = crypto::to_string(*bytes);
  crypto::wipe(*bytes);
  return out;
}

std::string random_text(std::size_t n) {
  auto bytes = crypto::random_bytes(n);
  std::string out = crypto::to_string(bytes);
  crypto::wipe(bytes);
  return out;
}

// The shared checks, before any random draw or exchange.
Result<std::string, CloudError> checked_account(std::string_view account, std::string_view password) {
  std::string name;
  NVS_TRY_ASSIGN(name, normalize_account(account));
  NVS_TRY(check_password(password));
  return name;
}

// The settings of the account logged in, written together: a cut never leaves one account's name
// beside another's token or key. Another account than the stored one does not inherit its sync
// position or synced hashes.
Result<void, CloudError> store_account(store::Db& db, const platform::SecretProtector& protector,
                                       std::string_view account, std::string_view token,
                                       std::string_view salt, std::string_view wrapped,
                                       std::string_view data_key_b64) {
  // Both secrets are sealed before the transaction opens, so a protector failure leaves the stored
  // session as it was. The salt and the wrapped key are stored as received.
  auto sealed_token = protector.protect(token);
  if (!sealed_token) return err(CloudError::internal(sealed_token.error()));
  auto sealed_key = protector.protect(data_key_b64);
  if (!sealed_key) return err(CloudError::internal(sealed_key.error()));
  auto written = store::write_whole(db, [&](store::Conn& conn) -> Result<void, store::DbError> {
    std::optional<std::string> previous;
    NVS_TRY_ASSIGN(previous, store::get_app_setting(conn, kAccount));
    // No stored name counts as another account too. Logging out deletes the name, so the next
    // login starts with no sync position even for the same account.
    if (!previous || *previous != account) {
      NVS_TRY(store::delete_app_setting(conn, kLastSeq));
      NVS_TRY(store::delete_app_setting(conn, kRetrySetting));
      NVS_TRY(clear_synced_hashes(conn));
    }
    NVS_TRY(store::set_app_setting(conn, kAccount, account));
    NVS_TRY(store::set_app_setting(conn, kToken, *sealed_token));
    NVS_TRY(store::set_app_setting(conn, kSalt, salt));
    NVS_TRY(store::set_app_setting(conn, kWrapped, wrapped));
    return store::set_app_setting(conn, kDataKey, *sealed_key);
  });
  if (!written) return err(db_error(written.error()));
  return {};
}

}  // namespace

// Clears both keys however the holder goes out of scope, which covers every early return in
// registration and login.
AccountKeys::~AccountKeys() {
  crypto::wipe(kek);
  crypto::wipe(auth_key);
}

Json to_json(const CloudStatus& s) {
  Json j = Json::object();
  j["logged_in"] = s.logged_in;
  j["account"] = s.account ? Json(*s.account) : Json(nullptr);
  j["last_sync_at"] = s.last_sync_at ? Json(*s.last_sync_at) : Json(nullptr);
  j["auto_sync"] = s.auto_sync;
  return j;
}

// Trims and lowercases before checking, so " Alice " becomes "alice", while "bob2" and "zoé" are
// refused. Measuring the length in bytes is exact here, because an accepted name holds only the
// one-byte letters a to z.
Result<std::string, CloudError> normalize_account(std::string_view account) {
  const std::string name = utf8::lowercase(utf8::trim(account));
  bool ok = name.size() >= 3 && name.size() <= 32;
  for (const char c : name) ok = ok && c >= 'a' && c <= 'z';
  if (!ok) return err(CloudError::message("Identifiant invalide : 3 à 32 lettres minuscules (a-z uniquement)."));
  return name;
}

// Length is counted in characters and nothing is trimmed: spaces at either end are part of the
// password and change the derived keys.
Result<void, CloudError> check_password(std::string_view password) {
  const auto n = utf8::char_count(password);
  if (n < 8 || n > 30) return err(CloudError::message("Mot de passe invalide : 8 à 30 caractères requis."));
  return {};
}

// One derivation gives both keys: bytes 0 to 31 become `kek`, bytes 32 to 63 `auth_key`. The split
// and its order must stay as they are, or existing accounts could neither log in nor open their
// wrapped key.
Result<AccountKeys, CloudError> derive_account_keys(std::string_view password, std::string_view salt) {
  auto derived = crypto::argon2id_derive(crypto::as_bytes(password), crypto::as_bytes(salt));
  if (!derived) return err(CloudError::internal("Échec dérivation Argon2id : " + derived.error()));
  AccountKeys keys;
  keys.kek.assign(derived->begin(), derived->begin() + 32);
  keys.auth_key.assign(derived->begin() + 32, derived->begin() + 64);
  crypto::wipe(*derived);
  return keys;
}

Result<CloudStatus, CloudError> read_cloud_status(store::Db& db) {
  CloudStatus s;
  std::optional<std::string> account, token, auto_sync, last_at;
  NVS_TRY_ASSIGN(account, get(db, kAccount));
  NVS_TRY_ASSIGN(token, get(db, kToken));
  NVS_TRY_ASSIGN(auto_sync, get(db, kAutoSync));
  NVS_TRY_ASSIGN(last_at, get(db, kLastAt));
  // Only checks that both settings are present. Whether the token and the key can still be opened
  // is what cloud_session_problem tests.
  s.logged_in = account.has_value() && token.has_value();
  s.account = std::move(account);
  if (last_at) s.last_sync_at = parse_signed_decimal(*last_at);
  // Automatic sync is on by default: an absent setting or "1" means on, any other value off.
  s.auto_sync = !auto_sync || *auto_sync == "1";
  return s;
}

// Undoes the two layers of store_account in reverse: the protector first, then base64. The plain
// text is wiped before the result is tested, so both outcomes clear it. The key's length is not
// checked here.
Result<std::string, CloudError> decode_data_key(const platform::SecretProtector& protector, std::string_view stored) {
  auto plain = protector.unprotect(stored);
  if (!plain) return err(CloudError::message("Clé locale corrompue."));
  auto key = decode64(*plain);
  crypto::wipe(*plain);
  if (!key) return err(CloudError::message("Clé locale corrompue."));
  return std::move(*key);
}

// Three outcomes: an empty value when no token is stored, an error when the stored one cannot be
// opened, otherwise the plain token, which the caller has to wipe.
Result<std::optional<std::string>, CloudError> read_cloud_token(store::Db& db,
                                                               const platform::SecretProtector& protector) {
  std::optional<std::string> stored;
  NVS_TRY_ASSIGN(stored, get(db, kToken));
  if (!stored) return std::optional<std::string>();
  auto plain = protector.unprotect(*stored, {"la session du compte Cloud", "Reconnectez-vous."});
  if (!plain) return err(CloudError::message(plain.error()));
  return std::optional<std::string>(std::move(*plain));
}

// An error means the settings could not be read; a session that needs a new login comes back as a
// text inside a successful result. An empty text covers both a working session and a device that
// is not logged in. The token and the key are opened only to prove they can be, then wiped.
Result<std::optional<std::string>, CloudError> cloud_session_problem(store::Db& db,
                                                                    const platform::SecretProtector& protector) {
  using Problem = std::optional<std::string>;
  std::optional<std::string> account, token, data_key;
  NVS_TRY_ASSIGN(account, get(db, kAccount));
  NVS_TRY_ASSIGN(token, get(db, kToken));
  if (!account || !token) return Problem();
  auto opened = protector.unprotect(*token, {"la session du compte Cloud", "Reconnectez-vous."});
  if (!opened) return Problem(std::move(opened.error()));
  crypto::wipe(*opened);
  NVS_TRY_ASSIGN(data_key, get(db, kDataKey));
  if (!data_key) return Problem("Clé de chiffrement absente. Reconnectez-vous.");
  auto key = protector.unprotect(*data_key, {"la clé de chiffrement du compte Cloud", "Reconnectez-vous."});
  if (!key) return Problem(std::move(key.error()));
  auto bytes = decode64(*key);
  crypto::wipe(*key);
  // Registration draws 32 bytes for the data key, so any other length means the stored value is
  // damaged.
  if (!bytes || bytes->size() != 32) {
    if (bytes) crypto::wipe(*bytes);
    return Problem("Clé locale invalide. Reconnectez-vous.");
  }
  crypto::wipe(*bytes);
  return Problem();
}

// All local checks and key work come before the first exchange, so a bad name, password or blank
// invitation never reaches the server. The server gets the salt, the authentication key and the
// wrapped data key, but neither the password nor the data key itself.
Result<CloudStatus, CloudError> register_account(store::Db& db, const platform::SecretProtector& protector,
                                                 const std::string& base, std::string_view account,
                                                 std::string_view password, std::string_view invite_text) {
  std::string name;
  NVS_TRY_ASSIGN(name, checked_account(account, password));
  const std::string invite(utf8::trim(invite_text));
  if (invite.empty()) return err(CloudError::message("Code d'invitation requis pour la première inscription."));

  const std::string salt = random_text(16);
  // The data key is random rather than derived from the password; the password only yields the key
  // that wraps it. Another device can therefore recover the same data key by logging in.
  std::string data_key = random_text(32);
  auto keys = derive_account_keys(password, salt);
  if (!keys) {
    crypto::wipe(data_key);
    return err(std::move(keys.error()));
  }
  auto wrapped = seal_box(keys->kek, data_key);
  if (!wrapped) {
    crypto::wipe(data_key);
    return err(std::move(wrapped.error()));
  }
  std::string data_key_b64 = crypto::base64_encode(std::string_view(data_key));
  crypto::wipe(data_key);
  const std::string salt_b64 = crypto::base64_encode(std::string_view(salt));
  const std::string wrapped_b64 = crypto::base64_encode(std::string_view(*wrapped));
  std::string auth_b64 = crypto::base64_encode(std::string_view(keys->auth_key));

  // The NVS_TRY macros return from this lambda rather than from the function, so the two wipes
  // after the call run whether it succeeds or fails.
  auto run = [&]() -> Result<CloudStatus, CloudError> {
    CloudClient client;
    NVS_TRY_ASSIGN(client, cloud_http_client(base));
    RegisterResponse answer;
    NVS_TRY_ASSIGN(answer, post_register(client, name, invite, salt_b64, auth_b64, wrapped_b64));
    if (!net::is_visible_ascii_token(answer.token))
      return err(CloudError::bad_response("Réponse serveur invalide : jeton de session invalide"));
    NVS_TRY(store_account(db, protector, name, answer.token, salt_b64, wrapped_b64, data_key_b64));
    return read_cloud_status(db);
  };
  auto result = run();
  crypto::wipe(data_key_b64);
  crypto::wipe(auth_b64);
  return result;
}

// Two exchanges are needed, because the keys cannot be derived before the server has given the
// account's salt. The second sends the authentication key and brings back the token and the
// wrapped data key, which is opened on the device. Nothing is stored until the token and the data
// key have both passed their checks.
Result<CloudStatus, CloudError> login_account(store::Db& db, const platform::SecretProtector& protector,
                                              const std::string& base, std::string_view account,
                                              std::string_view password) {
  std::string name;
  NVS_TRY_ASSIGN(name, checked_account(account, password));
  CloudClient client;
  NVS_TRY_ASSIGN(client, cloud_http_client(base));
  PreloginResponse pre;
  NVS_TRY_ASSIGN(pre, fetch_prelogin(client, name));
  // Back to raw bytes, since registration derived its keys from the raw salt and not from its
  // base64 text.
  auto salt = decode64(pre.kdf_salt);
  if (!salt) return err(CloudError::bad_response("Sel invalide renvoyé par le serveur"));
  AccountKeys keys;
  NVS_TRY_ASSIGN(keys, derive_account_keys(password, *salt));
  std::string auth_b64 = crypto::base64_encode(std::string_view(keys.auth_key));
  auto answer = post_login(client, name, auth_b64);
  crypto::wipe(auth_b64);
  if (!answer) return err(std::move(answer.error()));
  auto wrapped = decode64(answer->wrapped_key);
  if (!wrapped) return err(CloudError::bad_response("Clé chiffrée reçue invalide"));
  // Opening the box is also a test of the password-derived key: one that differs from the key used
  // for sealing fails here.
  auto data_key = open_box(keys.kek, *wrapped);
  if (!data_key) return err(CloudError::message("Mot de passe incorrect ou clé corrompue."));
  if (data_key->size() != 32) {
    crypto::wipe(*data_key);
    return err(CloudError::message("Clé de données déballée de taille invalide."));
  }
  if (!net::is_visible_ascii_token(answer->token)) {
    crypto::wipe(*data_key);
    return err(CloudError::bad_response("Réponse serveur invalide : jeton de session invalide"));
  }
  std::string data_key_b64 = crypto::base64_encode(std::string_view(*data_key));
  crypto::wipe(*data_key);
  // Same pattern as in registration: a failed write leaves only the lambda, and the encoded key is
  // still wiped below.
  auto write = [&]() -> Result<CloudStatus, CloudError> {
    NVS_TRY(store_account(db, protector, name, answer->token, answer->kdf_salt, answer->wrapped_key,
                          data_key_b64));
    return read_cloud_status(db);
  };
  auto result = write();
  crypto::wipe(data_key_b64);
  return result;
}

// The server is told on a best-effort basis and its answer is not looked at; only a database
// failure makes the logout fail.
Result<CloudStatus, CloudError> logout_account(store::Db& db, const platform::SecretProtector& protector,
                                               const std::string& base) {
  std::optional<std::string> stored;
  NVS_TRY_ASSIGN(stored, get(db, kToken));
  if (stored) {
    auto token = protector.unprotect(*stored);
    auto client = cloud_http_client(base);
    // A token that no longer opens, or no network, still logs the device out.
    if (token && client) post_logout(*client, *token);
    if (token) crypto::wipe(*token);
  }
  // The session's settings go together; the synced hashes with them when they can.
  auto removed = store::write_whole(db, [](store::Conn& conn) -> Result<void, store::DbError> {
    // The automatic sync setting is not in this list, so the user's choice outlives the session.
    // The cast gives the braced list a single element type, which the loop needs.
    for (const auto key :
         {kAccount, kToken, kSalt, kWrapped, kDataKey, kLastSeq, std::string_view(kRetrySetting)})
      NVS_TRY(store::delete_app_setting(conn, key));
    (void)clear_synced_hashes(conn);
    return {};
  });
  if (!removed) return err(db_error(removed.error()));
  return read_cloud_status(db);
}

}  // namespace nvs::cloud
