#pragma once
// The publisher's signed configuration kept on the relay server (nvs-relais/config.json and
// config.sig): its remote read, checks (size, signature, form, expiry, replay), storage in the
// settings table, the throttled trigger and the status answered to the page.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/stop_signal.h"
#include "core/time_format.h"
#include "crypto/ed25519.h"
#include "relay/relay_settings.h"
#include "relay/ssh_client.h"
#include "store/db.h"

namespace nvs::relay {

struct OffreExtension {
  std::string nom;
  std::string version;
  std::string url;
  std::string sha256;
};

struct ConfigRelais {
  std::uint64_t format = 0;
  std::uint64_t serial = 0;
  std::string emis_le;
  std::optional<std::string> expire_le;
  std::string serveur;
  std::optional<OffreExtension> extension;
  std::optional<Json> quota;
};

// Settings keys.
inline constexpr std::string_view kRelaisConfigDerniereTentative = "relais_config_derniere_tentative";
inline constexpr std::string_view kRelaisConfigJson = "relais_config_json";
inline constexpr std::string_view kRelaisConfigSig = "relais_config_sig";
inline constexpr std::string_view kRelaisConfigKeyId = "relais_config_key_id";
inline constexpr std::string_view kRelaisConfigAccepteeLe = "relais_config_acceptee_le";
inline constexpr std::string_view kRelaisConfigSerial = "relais_config_serial";
inline constexpr std::string_view kRelaisConfigSha256 = "relais_config_sha256";
inline constexpr std::string_view kRelaisConfigDernierRefus = "relais_config_dernier_refus";
inline constexpr std::string_view kRelaisConfigDernierRefusLe = "relais_config_dernier_refus_le";

inline constexpr std::size_t kRelaisConfigMaxBytes = 65536;
inline constexpr std::int64_t kRelaisConfigThrottleSeconds = 600;

// Reads both files, each preceded by its size line or "absent"; no value from outside.
extern const std::string_view kRelaisConfigReadCommand;

// The configuration or the French reason of its refusal.
Result<ConfigRelais, std::string> parse_config_relais(std::string_view bytes);

// RFC 3339 instant, or the day after a "%Y-%m-%d" date at 00:00 UTC; none otherwise.
std::optional<UtcInstant> relais_config_expiry(std::string_view expire_le);
bool config_relais_is_expired(const ConfigRelais& config, UtcInstant now);

// "2026-03-31T12:00:00+00:00", with a fraction only when not zero.
std::string format_rfc3339_plus00(UtcInstant instant);

// Upserts every pair in one transaction; rolled back on any error.
Result<void, store::DbError> set_app_settings_in_transaction(
    store::Db& db, const std::vector<std::pair<std::string_view, std::string>>& pairs);

// Logs the reason on the standard error and stores it with its instant; write errors dropped.
void record_relais_config_refusal(store::Db& db, std::string_view reason, UtcInstant now);

struct RelaisConfigFiles {
  std::string json;
  std::string sig;
};

// The two files out of the read command's answer, or the refusal reason.
Result<RelaisConfigFiles, std::string> read_relais_config_answer(const SshCommandOutput& output);

// Acceptance checks and storage (or the recorded refusal) of a pair read from the relay.
void accept_relais_config(store::Db& db, const RelaisConfigFiles& files, UtcInstant now,
                          crypto::SigningKeyTable keys = crypto::builtin_signing_keys());

// Seams of the refresh for tests; the defaults are the application's.
struct RelaisConfigOptions {
  crypto::SigningKeyTable keys = crypto::builtin_signing_keys();
  std::chrono::seconds timeout{45};
  std::function<UtcInstant()> now;       // system clock when empty
  std::function<void()> on_done;         // called when a started refresh ends
};

// The trigger: with enabled settings, unless a refresh runs or one was attempted less than 600 s
// ago, writes the attempt time and starts the refresh on its own thread. True when it started one.
// `db` is the application's database; the refresh drops its work when it is gone.
bool maybe_refresh_relais_config(const std::weak_ptr<store::Db>& db, const std::optional<SshRelaySettings>& settings,
                                 RelaisConfigOptions options = {});

// The same trigger under the name the Infoclimat fetch calls.
inline bool trigger_relais_config_refresh(const std::weak_ptr<store::Db>& db,
                                          const std::optional<SshRelaySettings>& settings) {
  return maybe_refresh_relais_config(db, settings);
}

// Run once by setup on a thread it owns: waits 30 s, then loads the relay settings and calls the
// trigger. A stop asked during the wait ends it at once, with nothing done.
void relais_config_startup_task(const std::weak_ptr<store::Db>& db, const StopSignal& stop);

struct RelaisConfigStatus {
  bool presente = false;
  std::optional<std::uint64_t> serial;
  std::optional<std::string> key_id;
  std::optional<std::string> acceptee_le;
  bool offre_extension = false;
  bool expiree = false;
  std::optional<std::string> dernier_refus;
  std::optional<std::string> dernier_refus_le;
};

void to_json(Json& j, const RelaisConfigStatus& status);

Result<RelaisConfigStatus, store::DbError> get_relais_config_status(
    store::Db& db, UtcInstant now, crypto::SigningKeyTable keys = crypto::builtin_signing_keys());

}  // namespace nvs::relay
