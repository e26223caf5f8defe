/*
 * Reads the SSH relay settings from the settings table, turning missing or malformed values into
 * defaults, and stores secrets sealed by a SecretProtector. load_ssh_relay_settings builds what a
 * connection needs, secret included, while load_ssh_relay_status builds a description that says
 * only whether secrets exist. Both start from read_stored, open secrets through read_secret and
 * look up the host key bound to the current host and port. Plain copies of secrets are wiped once
 * they have been used.
 */
#include "relay/relay_settings.h"

#include "core/helpers.h"
#include "core/utf8.h"
#include "crypto/bytes.h"
#include "platform/protector.h"
#include "store/errors.h"
#include "store/settings.h"

namespace nvs::relay {
namespace {

std::string trimmed(const std::optional<std::string>& value) {
  return value ? std::string(utf8::trim(*value)) : std::string();
}

void wipe(std::string& s) { crypto::wipe(s); }

// Turns the store's error into an AppError so that NVS_TRY_ASSIGN can pass it on from the
// functions below.
Result<std::optional<std::string>, AppError> get(store::Db& db, std::string_view key) {
  auto r = store::get_app_setting(db, key);
  if (!r) return err(store::app_error_of(r.error()));
  return std::move(*r);
}

// The stored settings, read by the rules of each key.
struct Stored {
  std::string host;  // trimmed
  // The text as stored, which the status shows; decisions use the trimmed form.
  std::string host_raw;
  std::string user;  // trimmed
  std::string user_raw;
  std::uint16_t port = 22;
  bool password_auth = false;
  std::optional<std::string> key_path;
  bool enabled = false;
};

// Stops at the first database error. With no rows at all, the result is an empty host and user,
// port 22, key authentication and disabled.
Result<Stored, AppError> read_stored(store::Db& db) {
  Stored s;
  std::optional<std::string> v;
  NVS_TRY_ASSIGN(v, get(db, kSshRelayHost));
  s.host = trimmed(v);
  s.host_raw = v.value_or("");
  NVS_TRY_ASSIGN(v, get(db, kSshRelayUser));
  s.user = trimmed(v);
  s.user_raw = v.value_or("");
  NVS_TRY_ASSIGN(v, get(db, kSshRelayPort));
  s.port = read_port_setting(v);
  NVS_TRY_ASSIGN(v, get(db, kSshRelayAuthType));
  s.password_auth = read_auth_is_password(v);
  NVS_TRY_ASSIGN(s.key_path, get(db, kSshRelayKeyPath));
  NVS_TRY_ASSIGN(v, get(db, kSshRelayEnabled));
  s.enabled = read_enabled_setting(v);
  return s;
}

Result<std::optional<std::string>, AppError> trusted_for(store::Db& db, std::string_view host, std::uint16_t port) {
  auto r = trusted_host_key_for(db, host, port);
  if (!r) return err(store::app_error_of(r.error()));
  return std::move(*r);
}

}  // namespace

// Wipes the secret of whichever authentication the variant holds; a key without a passphrase
// leaves nothing to wipe.
SshRelaySettings::~SshRelaySettings() {
  if (auto* pw = std::get_if<SshPasswordAuth>(&auth)) {
    wipe(pw->password);
  } else if (auto* key = std::get_if<SshKeyAuth>(&auth); key && key->key_passphrase) {
    wipe(*key->key_passphrase);
  }
}

void to_json(Json& j, const SshRelayStatus& status) {
  j = Json::object();
  j["configured"] = status.configured;
  j["host"] = status.host;
  j["port"] = status.port;
  j["user"] = status.user;
  j["auth_type"] = status.auth_type;
  // Absent values are written as null, so the object has the same keys in every case.
  j["key_path"] = status.key_path ? Json(*status.key_path) : Json(nullptr);
  j["has_password"] = status.has_password;
  j["has_passphrase"] = status.has_passphrase;
  j["enabled"] = status.enabled;
  j["trusted_host_key"] = status.trusted_host_key ? Json(*status.trusted_host_key) : Json(nullptr);
  j["unreadable_secret"] = status.unreadable_secret ? Json(*status.unreadable_secret) : Json(nullptr);
}

bool read_enabled_setting(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string lower;
  for (const char c : *value) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // Letter case is ignored but spaces are not: "TRUE" enables the relay, " 1" does not.
  return lower == "1" || lower == "true";
}

// Falls back to 22 for anything but a number from 1 to 65535: "+2222" gives 2222, while "0", "22a"
// and "70000" give 22.
std::uint16_t read_port_setting(const std::optional<std::string>& value) {
  if (!value) return 22;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 22;
  unsigned long port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 22;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return 22;
  }
  return port == 0 ? 22 : static_cast<std::uint16_t>(port);
}

// Any other value, or none, means key authentication.
bool read_auth_is_password(const std::optional<std::string>& value) {
  return value && utf8::lowercase(utf8::trim(*value)) == "password";
}

namespace {

// Every key but the passphrase gets the password wording, so a further secret would need its own
// branch here.
platform::SecretName secret_name(std::string_view key) {
  if (key == kSshRelayKeyPassphrase)
    return {"la phrase secrète de la clé SSH du relai",
            "Saisissez-la de nouveau dans Paramètres → Relai serveur (SSH)."};
  return {"le mot de passe du relai SSH", "Saisissez-le de nouveau dans Paramètres → Relai serveur (SSH)."};
}

}  // namespace

// Only database errors come back as an error. A secret that can't be opened is reported in
// `unreadable`, so callers can still use the other settings; a missing or empty one leaves both
// fields unset.
Result<SecretSetting, AppError> read_secret(store::Db& db, const platform::SecretProtector& protector,
                                            std::string_view key) {
  std::optional<std::string> stored;
  NVS_TRY_ASSIGN(stored, get(db, key));
  SecretSetting out;
  if (!stored || stored->empty()) return out;
  if (!platform::is_protected_value(*stored)) {  // an older plain value
    out.value = std::move(stored);
    return out;
  }
  auto opened = protector.unprotect(*stored, secret_name(key));
  // The sealed text is no longer needed once unprotect has returned, whether it succeeded or not.
  wipe(*stored);
  if (!opened)
    out.unreadable = std::move(opened.error());
  else if (!opened->empty())
    out.value = std::move(*opened);
  return out;
}

// For callers that can't go on without the secret: an unreadable one becomes an error here, while
// a missing one stays an empty optional.
Result<std::optional<std::string>, AppError> read_secret_setting(store::Db& db, const platform::SecretProtector& protector,
                                                                 std::string_view key) {
  SecretSetting secret;
  NVS_TRY_ASSIGN(secret, read_secret(db, protector, key));
  if (secret.unreadable) return err(AppError::other(std::move(*secret.unreadable)));
  return std::move(secret.value);
}

Result<void, AppError> write_secret_setting(store::Db& db, const platform::SecretProtector& protector,
                                            std::string_view key, std::string_view value) {
  // An empty value deletes the row, so later reads find no secret instead of a sealed empty one.
  if (value.empty()) {
    auto r = store::delete_app_setting(db, key);
    if (!r) return err(store::app_error_of(r.error()));
    return {};
  }
  // Sealing comes before the write, so when it fails the secret already stored is left as it was.
  auto sealed = protector.protect(value);
  if (!sealed) return err(AppError::other(std::move(sealed.error())));
  auto r = store::set_app_setting(db, key, *sealed);
  if (!r) return err(store::app_error_of(r.error()));
  return {};
}

bool is_host_key_fingerprint(std::string_view text) {
  static constexpr std::string_view kPrefix = "SHA256:";
  // 50 is the 7 characters of the prefix plus 43 for a 32-byte SHA-256 digest in base64 without
  // its "=" padding.
  if (text.size() != 50 || text.substr(0, kPrefix.size()) != kPrefix) return false;
  for (const char c : text.substr(kPrefix.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Writer and reader of the binding must both use this form: host " nas " with port 22 gives
// "nas:22".
std::string host_key_binding(std::string_view host, std::uint16_t port) {
  return std::string(utf8::trim(host)) + ":" + to_decimal(port);
}

Result<std::optional<std::string>, store::DbError> trusted_host_key_for(store::Db& db, std::string_view host,
                                                                         std::uint16_t port) {
  std::optional<std::string> bound;
  NVS_TRY_ASSIGN(bound, store::get_app_setting(db, kSshRelayHostKeyFor));
  // A fingerprint counts only for the host and port it was accepted for. After either changes, the
  // stored key is ignored without having to be deleted.
  if (!bound || *bound != host_key_binding(host, port)) return std::optional<std::string>{};
  std::optional<std::string> fingerprint;
  NVS_TRY_ASSIGN(fingerprint, store::get_app_setting(db, kSshRelayHostKey));
  // A malformed fingerprint is treated as no trusted key, not as an error.
  if (!fingerprint || !is_host_key_fingerprint(*fingerprint)) return std::optional<std::string>{};
  return fingerprint;
}

Result<bool, store::DbError> same_relay_target(store::Db& db, std::string_view host, std::string_view user,
                                               std::uint16_t port) {
  std::optional<std::string> v;
  NVS_TRY_ASSIGN(v, store::get_app_setting(db, kSshRelayHost));
  const std::string stored_host = trimmed(v);
  NVS_TRY_ASSIGN(v, store::get_app_setting(db, kSshRelayUser));
  const std::string stored_user = trimmed(v);
  NVS_TRY_ASSIGN(v, store::get_app_setting(db, kSshRelayPort));
  const std::uint16_t stored_port = read_port_setting(v);
  // An empty stored host matches nothing, so two blank hosts are not the same target. Ports are
  // compared after the default is applied: a missing one equals 22.
  return !stored_host.empty() && stored_host == utf8::trim(host) && stored_user == utf8::trim(user) &&
         stored_port == port;
}

Result<std::optional<SshRelaySettings>, AppError> load_ssh_relay_settings(store::Db& db) {
  return load_ssh_relay_settings(db, platform::SecretProtector::for_current_user());
}

Result<std::optional<SshRelaySettings>, AppError> load_ssh_relay_settings(store::Db& db,
                                                                          const platform::SecretProtector& protector) {
  Stored stored;
  NVS_TRY_ASSIGN(stored, read_stored(db));
  // Without a host or user there is no relay to describe: the result is an empty optional, not an
  // error, and no secret is opened.
  if (stored.host.empty() || stored.user.empty()) return std::optional<SshRelaySettings>{};
  SshRelaySettings s;
  s.host = stored.host;
  s.port = stored.port;
  s.user = stored.user;
  SecretSetting secret;
  // Opens only the secret of the chosen method, so an unreadable leftover of the other one has no
  // effect.
  NVS_TRY_ASSIGN(secret, read_secret(db, protector, stored.password_auth ? kSshRelayPassword : kSshRelayKeyPassphrase));
  // The load still succeeds with an unreadable secret: auth then holds an empty password or no
  // passphrase, and this message tells why.
  s.unreadable_secret = std::move(secret.unreadable);
  if (stored.password_auth) {
    s.auth = SshPasswordAuth{secret.value.value_or("")};
  } else {
    s.auth = SshKeyAuth{stored.key_path.value_or(""), secret.value};
  }
  // auth holds its own copy by now, which the destructor of SshRelaySettings wipes.
  if (secret.value) wipe(*secret.value);
  s.enabled = stored.enabled;
  NVS_TRY_ASSIGN(s.trusted_host_key, trusted_for(db, s.host, s.port));
  // A failed identity load is dropped: without an identity, relay_journal_prefix returns nothing
  // and requests run without a journal line.
  if (auto identite = load_appareil_identite(db)) s.identite = std::move(*identite);
  return std::optional<SshRelaySettings>(std::move(s));
}

Result<SshRelayStatus, AppError> load_ssh_relay_status(store::Db& db) {
  return load_ssh_relay_status(db, platform::SecretProtector::for_current_user());
}

Result<SshRelayStatus, AppError> load_ssh_relay_status(store::Db& db, const platform::SecretProtector& protector) {
  Stored stored;
  NVS_TRY_ASSIGN(stored, read_stored(db));
  SecretSetting password;
  // Both secrets are opened whatever the method, since the status reports the presence of each.
  NVS_TRY_ASSIGN(password, read_secret(db, protector, kSshRelayPassword));
  SecretSetting passphrase;
  NVS_TRY_ASSIGN(passphrase, read_secret(db, protector, kSshRelayKeyPassphrase));
  SshRelayStatus st;
  st.host = stored.host_raw;
  st.port = stored.port;
  st.user = stored.user_raw;
  st.auth_type = stored.password_auth ? "password" : "key";
  st.key_path = stored.key_path;
  st.has_password = password.value.has_value();
  st.has_passphrase = passphrase.value.has_value();
  // Wiped only after the flags are set, as they depend on the values being present.
  if (password.value) wipe(*password.value);
  if (passphrase.value) wipe(*passphrase.value);
  // Only the active method's problem is reported. An unreadable secret also counts as absent in
  // the flags above.
  st.unreadable_secret = stored.password_auth ? std::move(password.unreadable) : std::move(passphrase.unreadable);
  st.enabled = stored.enabled;
  // A password is required for password authentication, but a key needs only a non-blank path
  // because its passphrase is optional.
  const bool credentials = stored.password_auth ? st.has_password
                                                : (stored.key_path && !utf8::trim(*stored.key_path).empty());
  st.configured = !stored.host.empty() && !stored.user.empty() && credentials;
  NVS_TRY_ASSIGN(st.trusted_host_key, trusted_for(db, stored.host, stored.port));
  return st;
}

}  // namespace nvs::relay
