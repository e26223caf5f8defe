#pragma once
// The relay's connection settings and host-key trust: the settings keys, the two secrets kept by
// the protector, the status shown by the page and the fingerprint bound to "{host}:{port}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/protector.h"
#include "relay/appareil_identite.h"
#include "store/db.h"

namespace nvs::relay {

struct SshPasswordAuth {
  std::string password;  // possibly empty
};
struct SshKeyAuth {
  std::string key_path;                       // possibly empty
  std::optional<std::string> key_passphrase;  // never empty
};
using SshRelayAuth = std::variant<SshPasswordAuth, SshKeyAuth>;

struct SshRelaySettings {
  std::string host;  // trimmed
  std::uint16_t port = 22;
  std::string user;  // trimmed
  SshRelayAuth auth;
  bool enabled = false;
  std::optional<std::string> trusted_host_key;   // only when trusted for this host and port
  std::optional<AppareilIdentite> identite;      // journal identity; none when unreadable
  // The text naming the stored secret that no longer opens (the secret is then taken as empty);
  // no connection is attempted with such settings.
  std::optional<std::string> unreadable_secret;

  SshRelaySettings() = default;
  SshRelaySettings(const SshRelaySettings&) = default;
  SshRelaySettings(SshRelaySettings&&) = default;
  SshRelaySettings& operator=(const SshRelaySettings&) = default;
  SshRelaySettings& operator=(SshRelaySettings&&) = default;
  // Wipes the password and the passphrase.
  ~SshRelaySettings();
};

struct SshRelayStatus {
  bool configured = false;
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string auth_type;  // "password" or "key"
  std::optional<std::string> key_path;
  bool has_password = false;
  bool has_passphrase = false;
  bool enabled = false;
  std::optional<std::string> trusted_host_key;
  // The text naming the secret of the chosen authentication that no longer opens; it then counts
  // as not stored.
  std::optional<std::string> unreadable_secret;
};

// Members in their fixed order, `unreadable_secret` last.
void to_json(Json& j, const SshRelayStatus& status);

// Settings keys.
inline constexpr std::string_view kSshRelayEnabled = "ssh_relay_enabled";
inline constexpr std::string_view kSshRelayHost = "ssh_relay_host";
inline constexpr std::string_view kSshRelayPort = "ssh_relay_port";
inline constexpr std::string_view kSshRelayUser = "ssh_relay_user";
inline constexpr std::string_view kSshRelayAuthType = "ssh_relay_auth_type";
inline constexpr std::string_view kSshRelayPassword = "ssh_relay_password";
inline constexpr std::string_view kSshRelayKeyPath = "ssh_relay_key_path";
inline constexpr std::string_view kSshRelayKeyPassphrase = "ssh_relay_key_passphrase";
inline constexpr std::string_view kSshRelayHostKey = "ssh_relay_host_key";
inline constexpr std::string_view kSshRelayHostKeyFor = "ssh_relay_host_key_for";

// Value rules of the settings keys.
bool read_enabled_setting(const std::optional<std::string>& value);
std::uint16_t read_port_setting(const std::optional<std::string>& value);  // 22 when absent, unreadable or 0
bool read_auth_is_password(const std::optional<std::string>& value);

// A secret setting: the protected value, else an older plain value under the same key; empty
// counts as none. A protected value that does not open gives the French text that names it.
struct SecretSetting {
  std::optional<std::string> value;
  std::optional<std::string> unreadable;
};
Result<SecretSetting, AppError> read_secret(store::Db& db, const platform::SecretProtector& protector,
                                            std::string_view key);
// The same, failing with that text. Fails with a database error too.
Result<std::optional<std::string>, AppError> read_secret_setting(store::Db& db, const platform::SecretProtector& protector,
                                                                 std::string_view key);
// Stores the value protected in place of anything under the key; an empty text removes it.
Result<void, AppError> write_secret_setting(store::Db& db, const platform::SecretProtector& protector,
                                            std::string_view key, std::string_view value);

// "SHA256:" followed by 43 characters of A-Z a-z 0-9 + /.
bool is_host_key_fingerprint(std::string_view text);

// "{host}:{port}" with the host trimmed.
std::string host_key_binding(std::string_view host, std::uint16_t port);

// The stored fingerprint when it was trusted for this host and port and has the fingerprint form.
Result<std::optional<std::string>, store::DbError> trusted_host_key_for(store::Db& db, std::string_view host,
                                                                         std::uint16_t port);

// True when the stored host (non-blank), user and port are the given ones (texts trimmed).
Result<bool, store::DbError> same_relay_target(store::Db& db, std::string_view host, std::string_view user,
                                               std::uint16_t port);

// None when the host or the user is blank; `enabled` is read but not applied. Fails with a
// database error only: a secret that does not open is told in `unreadable_secret`.
// The forms without a protector use the current user's.
Result<std::optional<SshRelaySettings>, AppError> load_ssh_relay_settings(store::Db& db,
                                                                          const platform::SecretProtector& protector);
Result<std::optional<SshRelaySettings>, AppError> load_ssh_relay_settings(store::Db& db);
Result<SshRelayStatus, AppError> load_ssh_relay_status(store::Db& db, const platform::SecretProtector& protector);
Result<SshRelayStatus, AppError> load_ssh_relay_status(store::Db& db);

}  // namespace nvs::relay
