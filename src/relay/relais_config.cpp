/*
 * Fetches a signed configuration from the user's relay, checks it and stores it with the proof
 * needed to check it again. A refresh claims a busy flag, applies a throttle kept in the settings,
 * then reads over SSH on a background thread. The answer goes through framing, size, signature,
 * content, expiry and serial checks, in that order, before one transaction replaces the accepted
 * version. A refusal records its reason and leaves the accepted version in place. The status call
 * verifies the stored text again instead of relying on an earlier verdict.
 */
#include "relay/relais_config.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "core/helpers.h"
#include "core/json_strict.h"
#include "core/utf8.h"
#include "crypto/sha256.h"
#include "crypto/signature_maj.h"
#include "store/settings.h"

namespace nvs::relay {

// Each file is sent as a size line followed by exactly that many bytes, or as the line "absent".
// The byte count lets the reader split the two files whatever they contain. Reading stops at 65537
// bytes, one past the 65536 allowed, so an oversized file is recognised without being sent whole.
const std::string_view kRelaisConfigReadCommand =
    "for f in config.json config.sig; do p=\"$HOME\"/nvs-relais/\"$f\"; if [ -f \"$p\" ]; then n=$(head -c 65537 -- "
    "\"$p\" | wc -c); printf '%s\\n' \"$n\"; head -c 65537 -- \"$p\"; else printf 'absent\\n'; fi; done";

namespace {

// Two files of 65537 bytes make 131074, which leaves 64 bytes for the two size lines.
constexpr std::uint64_t kOutputCap = 131138;

// True from the moment a refresh is claimed until its work ends, so that one refresh runs at a
// time in this process. Every path that gives up after claiming it must clear it, or no later
// refresh could start.
std::atomic<bool> relais_config_busy{false};
// Covers both the reading and the writing of the last attempt time, so the throttle check and its
// update stay one step.
std::mutex relais_config_attempt_lock;

UtcInstant system_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. One nanosecond
  // before the epoch becomes second -1 with 999999999 nanoseconds.
  if (rest < 0) {
    rest += 1'000'000'000;
    --s;
  }
  return UtcInstant{s, static_cast<std::uint32_t>(rest)};
}

// Takes digits after an optional "+", which `std::from_chars` would refuse by itself. Empty text,
// other characters and overflow all give none.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

std::string wrapped(std::string_view inner) {
  return "serveur non compatible ou fichier absent (" + std::string(inner) +
         "). Nouvel essai dans 10 minutes au plus tôt.";
}

// Reports through `problem` and returns an empty text on failure, so the caller can read all
// fields in a row and test once at the end. Only the first problem is kept.
std::string string_member_or(const Json& o, std::string_view key, std::string* problem) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (problem->empty()) *problem = "champ `" + std::string(key) + "` manquant";
    return {};
  }
  if (!it->is_string()) {
    if (problem->empty()) *problem = "champ `" + std::string(key) + "` : texte attendu";
    return {};
  }
  return it->get<std::string>();
}

}  // namespace

std::string format_rfc3339_plus00(UtcInstant instant) {
  std::string text = format_utc_rfc3339(instant);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// A bare date is valid through the end of that day in UTC: "2025-01-31" expires at 2025-02-01
// 00:00:00. A full timestamp is used as it stands.
std::optional<UtcInstant> relais_config_expiry(std::string_view expire_le) {
  const std::string_view t = utf8::trim(expire_le);
  if (auto instant = parse_utc_rfc3339(t)) return instant;
  if (auto date = parse_civil_date(t); date && is_valid_civil_date(*date))
    return UtcInstant{(days_from_civil(*date) + 1) * kSecondsPerDay, 0};
  return std::nullopt;
}

// Without an expiry the configuration does not expire. An unreadable expiry also gives false here,
// which is why `parse_config_relais` refuses such a text beforehand. The expiry instant itself
// already counts as expired.
bool config_relais_is_expired(const ConfigRelais& config, UtcInstant now) {
  if (!config.expire_le) return false;
  const auto expiry = relais_config_expiry(*config.expire_le);
  return expiry && now >= *expiry;
}

// Checks the encoding and the format number first, then the type of each field, and last the
// meaning of the values. An unknown format is thus reported as such and not as a list of fields it
// may not have.
Result<ConfigRelais, std::string> parse_config_relais(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return err(std::string("config.json n'est pas du texte UTF-8."));
  while (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return err("config.json illisible (" + parsed.error() + ").");
  const Json& o = *parsed;
  // The order of the tests matters: indexing a constant JSON object with a missing key is
  // undefined, so `contains` must come first. Negative and fractional numbers are refused too.
  if (!o.is_object() || !o.contains("format") || !o["format"].is_number_unsigned())
    return err(std::string("champ « format » absent ou invalide : configuration ignorée."));
  const std::uint64_t format = o["format"].get<std::uint64_t>();
  if (format != 1) return err("format de configuration inconnu (" + to_decimal(format) + ") : configuration ignorée.");

  ConfigRelais c;
  c.format = format;
  std::string problem;
  if (!o.contains("serial")) {
    problem = "champ `serial` manquant";
  } else if (!o["serial"].is_number_unsigned()) {
    problem = "champ `serial` : entier positif attendu";
  } else {
    c.serial = o["serial"].get<std::uint64_t>();
  }
  c.emis_le = string_member_or(o, "emis_le", &problem);
  // An absent field and an explicit null mean the same thing here, as they do for `extension` and
  // `quota`.
  if (auto it = o.find("expire_le"); it != o.end() && !it->is_null()) {
    if (it->is_string()) {
      c.expire_le = it->get<std::string>();
    } else if (problem.empty()) {
      problem = "champ `expire_le` : texte ou null attendu";
    }
  }
  c.serveur = string_member_or(o, "serveur", &problem);
  if (auto it = o.find("extension"); it != o.end() && !it->is_null()) {
    if (it->is_object()) {
      OffreExtension e;
      e.nom = string_member_or(*it, "nom", &problem);
      e.version = string_member_or(*it, "version", &problem);
      e.url = string_member_or(*it, "url", &problem);
      e.sha256 = string_member_or(*it, "sha256", &problem);
      c.extension = std::move(e);
    } else if (problem.empty()) {
      problem = "champ `extension` : objet ou null attendu";
    }
  }
  if (auto it = o.find("quota"); it != o.end() && !it->is_null()) {
    if (it->is_object()) {
      // Kept as raw JSON; nothing inside it is checked except that it is an object.
      c.quota = *it;
    } else if (problem.empty()) {
      problem = "champ `quota` : objet ou null attendu";
    }
  }
  // From here on every required field is known to be present and of the right type.
  if (!problem.empty()) return err("config.json invalide (" + problem + ").");

  if (c.expire_le && !relais_config_expiry(*c.expire_le))
    return err("date d'expiration illisible (« " + *c.expire_le + " »).");
  if (c.extension) {
    const auto& e = *c.extension;
    if (is_blank(e.nom) || is_blank(e.version))
      return err(std::string("offre d'extension incomplète (nom ou version vide)."));
    if (!e.url.starts_with("https://"))
      return err(std::string("offre d'extension : l'adresse doit commencer par https://."));
    // A SHA-256 digest is 32 bytes, hence 64 digits; both letter cases are accepted.
    bool hex = e.sha256.size() == 64;
    for (char ch : e.sha256)
      hex = hex && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'));
    if (!hex) return err(std::string("offre d'extension : sha256 attendu en 64 caractères hexadécimaux."));
  }
  return c;
}

// Writes the pairs as a unit: the first failed write returns before the commit. The guard is
// declared before the transaction, so the transaction is destroyed first, while the connection is
// still locked.
Result<void, store::DbError> set_app_settings_in_transaction(
    store::Db& db, const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  auto guard = db.lock();
  store::Conn& conn = guard.conn();
  auto tx = store::Transaction::begin(conn);
  if (!tx) return err(std::move(tx.error()));
  for (const auto& [key, value] : pairs) NVS_TRY(store::set_app_setting(conn, key, value));
  return tx->commit();
}

// Touches the two refusal settings alone, so the accepted configuration stays in use. The result
// of the write is dropped on purpose: the message on stderr remains even if the database cannot be
// written.
void record_relais_config_refusal(store::Db& db, std::string_view reason, UtcInstant now) {
  std::fprintf(stderr, "[relais-config] configuration ignorée : %.*s\n", static_cast<int>(reason.size()),
               reason.data());
  (void)set_app_settings_in_transaction(
      db, {{kRelaisConfigDernierRefus, std::string(reason)}, {kRelaisConfigDernierRefusLe, format_rfc3339_plus00(now)}});
}

// Undoes the framing of `kRelaisConfigReadCommand`, with the files in the same order. Every byte
// must be accounted for, so a cut answer and extra output are both refused.
Result<RelaisConfigFiles, std::string> read_relais_config_answer(const SshCommandOutput& output) {
  if (output.exit_status != 0)
    return err(wrapped("la commande de lecture a échoué, code " + to_decimal(output.exit_status)));
  std::string_view rest = output.stdout_bytes;
  std::string contents[2];
  const std::string_view names[2] = {"config.json", "config.sig"};
  for (int i = 0; i < 2; ++i) {
    // A size line is short, so the line break is sought in the first 32 bytes only; stray output
    // is then not searched at length for a header.
    const std::size_t nl = rest.substr(0, 32).find('\n');
    if (nl == std::string_view::npos) return err(wrapped("réponse inattendue, en-tête manquant"));
    std::string_view header = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!utf8::is_valid(header)) header = {};
    // Some versions of `wc` pad the number with spaces.
    header = utf8::trim(header);
    if (header == "absent") return err(wrapped("aucun fichier nvs-relais/" + std::string(names[i]) + " sur le serveur"));
    const auto size = read_unsigned(header);
    if (!size) return err(wrapped("réponse inattendue, taille illisible"));
    // Comes before the truncation test, so a file over the limit is reported as too large. Past
    // both tests, the size fits in what remains and can be cut out.
    if (*size > kRelaisConfigMaxBytes)
      return err(std::string(names[i]) + " trop volumineux (plus de 65536 octets).");
    if (*size > rest.size()) return err(wrapped(std::string(names[i]) + " tronqué pendant la lecture"));
    contents[i] = std::string(rest.substr(0, *size));
    rest.remove_prefix(*size);
  }
  if (!rest.empty()) return err(wrapped("réponse inattendue, octets en trop"));
  return RelaisConfigFiles{std::move(contents[0]), std::move(contents[1])};
}

// Each check returns at the first failure with the reason recorded, and nothing of the new
// configuration is written until all have passed.
void accept_relais_config(store::Db& db, const RelaisConfigFiles& files, UtcInstant now,
                          crypto::SigningKeyTable keys) {
  auto stored_serial = store::get_app_setting(db, kRelaisConfigSerial);
  if (!stored_serial) return record_relais_config_refusal(db, stored_serial.error().message, now);
  auto stored_sha = store::get_app_setting(db, kRelaisConfigSha256);
  if (!stored_sha) return record_relais_config_refusal(db, stored_sha.error().message, now);
  std::optional<std::uint64_t> previous;
  // The replay check needs both the serial and the digest of the last accepted version. With
  // either one missing, the configuration is treated as the first.
  if (*stored_serial && *stored_sha && !(*stored_sha)->empty())
    previous = read_unsigned(utf8::trim(**stored_serial));

  if (files.json.size() > kRelaisConfigMaxBytes || files.sig.size() > kRelaisConfigMaxBytes)
    return record_relais_config_refusal(db, "fichier trop volumineux (plus de 65536 octets).", now);
  // The signature covers the raw bytes as received, so it is checked before they are parsed, and
  // content that no listed key has signed is not interpreted.
  auto key_id = crypto::verify_signature_maj(files.json, files.sig, keys);
  if (!key_id) return record_relais_config_refusal(db, key_id.error(), now);
  auto config = parse_config_relais(files.json);
  if (!config) return record_relais_config_refusal(db, config.error(), now);
  if (config_relais_is_expired(*config, now))
    return record_relais_config_refusal(db, "configuration expirée (expire_le = " + *config->expire_le + ").", now);
  const std::string digest = crypto::sha256_hex(std::string_view(files.json));
  // With serial 7 already accepted, 6 is refused as a replay, 8 goes on to be stored, and 7 is
  // accepted only with the same digest.
  if (previous) {
    if (config->serial < *previous)
      return record_relais_config_refusal(db,
                                          "rejeu refusé : serial " + to_decimal(config->serial) +
                                              " plus ancien que celui déjà accepté (" + to_decimal(*previous) + ").",
                                          now);
    // The same version again is the usual case between two releases. It clears the last refusal
    // but keeps the original acceptance time.
    if (config->serial == *previous) {
      if (utf8::lowercase(**stored_sha) != digest)
        return record_relais_config_refusal(
            db, "serial " + to_decimal(config->serial) + " déjà accepté avec un autre contenu : refusé.", now);
      (void)set_app_settings_in_transaction(db, {{kRelaisConfigDernierRefus, ""}, {kRelaisConfigDernierRefusLe, ""}});
      return;
    }
  }
  // The text, signature, serial and digest must change together: the next replay check compares
  // against the serial and digest, and the status call verifies the text against the signature.
  auto stored = set_app_settings_in_transaction(db, {
                                                        {kRelaisConfigJson, files.json},
                                                        {kRelaisConfigSig, files.sig},
                                                        {kRelaisConfigKeyId, *key_id},
                                                        {kRelaisConfigAccepteeLe, format_rfc3339_plus00(now)},
                                                        {kRelaisConfigSerial, to_decimal(config->serial)},
                                                        {kRelaisConfigSha256, digest},
                                                        {kRelaisConfigDernierRefus, ""},
                                                        {kRelaisConfigDernierRefusLe, ""},
                                                    });
  if (!stored) return record_relais_config_refusal(db, "enregistrement impossible : " + stored.error().message, now);
  std::fprintf(stderr, "[relais-config] configuration acceptée : serial %s, clé %s\n",
               to_decimal(config->serial).c_str(), key_id->c_str());
}

namespace {

// The remote read, bounded as a whole by `timeout`; a late answer is dropped.
Result<RelaisConfigFiles, std::string> read_remote(const SshRelaySettings& settings, std::chrono::seconds timeout) {
  using Answer = Result<SshCommandOutput, SshRelayError>;
  // Shared with the thread, which may outlive this call: after a timeout it still has a valid
  // promise to fill, and the late answer goes away with it. The settings are copied into the
  // thread for the same reason.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  std::thread([promise, settings] {
    promise->set_value(run_ssh_command(settings, kRelaisConfigReadCommand, kOutputCap));
  }).detach();
  // A future obtained from a promise does not wait in its destructor, unlike one from
  // `std::async`, so returning here really ends the wait.
  if (future.wait_for(timeout) != std::future_status::ready)
    return err("délai dépassé (" + to_decimal(timeout.count()) + " s).");
  auto answer = future.get();
  if (!answer) return err("relai SSH : " + answer.error().display());
  return read_relais_config_answer(*answer);
}

void refresh_relais_config(std::weak_ptr<store::Db> handle, SshRelaySettings settings,
                           const RelaisConfigOptions& options) {
  auto read = read_remote(settings, options.timeout);
  // The database is taken only after the network read, so a slow server does not keep it open. If
  // it has been closed meanwhile, the result is dropped.
  if (auto db = handle.lock()) {
    const UtcInstant now = options.now ? options.now() : system_now();
    if (!read) {
      record_relais_config_refusal(*db, read.error(), now);
    } else {
      accept_relais_config(*db, *read, now, options.keys);
    }
  }
  // Reached whether the read succeeded, failed or found no database.
  relais_config_busy.store(false);
}

}  // namespace

// Returns true when a refresh was started, which says nothing of its outcome; `on_done` is called
// once the work has ended.
bool maybe_refresh_relais_config(const std::weak_ptr<store::Db>& handle,
                                 const std::optional<SshRelaySettings>& settings, RelaisConfigOptions options) {
  if (!settings || !settings->enabled) return false;
  SshRelaySettings copy = *settings;
  // The exchange sets the flag and returns its old value in one step, so of two simultaneous
  // callers only one goes on.
  if (relais_config_busy.exchange(true)) return false;
  auto db = handle.lock();
  if (!db) {
    relais_config_busy.store(false);
    return false;
  }
  const UtcInstant now = options.now ? options.now() : system_now();
  {
    std::lock_guard lock(relais_config_attempt_lock);
    auto last = store::get_app_setting(*db, kRelaisConfigDerniereTentative);
    if (!last) {
      relais_config_busy.store(false);
      return false;
    }
    if (*last) {
      // A last attempt that is unreadable or lies in the future is ignored, so a clock set back
      // does not block refreshes until that time comes round again.
      if (auto at = parse_utc_rfc3339(utf8::trim(**last)); at && *at <= now) {
        std::int64_t whole = now.seconds - at->seconds;
        // Counts full seconds only: from 100.9 to 105.5 the difference of seconds is 5, but 4.6
        // have passed, so 4 is kept.
        if (now.nanos < at->nanos) --whole;
        if (whole < kRelaisConfigThrottleSeconds) {
          relais_config_busy.store(false);
          return false;
        }
      }
    }
    // Written before the read starts, so a failing server is throttled just like a working one. If
    // it cannot be written, no refresh starts, since the next call would not be held back.
    if (!store::set_app_setting(*db, kRelaisConfigDerniereTentative, format_rfc3339_plus00(now))) {
      relais_config_busy.store(false);
      return false;
    }
  }
  // The thread receives the weak handle and its own copies, so it neither keeps the database open
  // nor refers to this call's variables.
  std::thread([handle, copy = std::move(copy), options = std::move(options)]() mutable {
    refresh_relais_config(handle, std::move(copy), options);
    // Called after the busy flag has been cleared.
    if (options.on_done) options.on_done();
  }).detach();
  return true;
}

void relais_config_startup_task(const std::weak_ptr<store::Db>& handle, const StopSignal& stop) {
  // Leaves at once if the stop signal comes during the initial wait.
  if (stop.wait_for(std::chrono::seconds(30))) return;
  auto db = handle.lock();
  if (!db) return;
  auto settings = load_ssh_relay_settings(*db);
  if (!settings) return;
  // Gives up this task's hold on the database before the refresh, which takes its own from the
  // weak handle.
  db.reset();
  maybe_refresh_relais_config(handle, *settings);
}

void to_json(Json& j, const RelaisConfigStatus& s) {
  // An absent value is written as an explicit null, so each key is present in the answer.
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  j = Json::object();
  j["presente"] = s.presente;
  j["serial"] = opt(s.serial);
  j["key_id"] = opt(s.key_id);
  j["acceptee_le"] = opt(s.acceptee_le);
  j["offre_extension"] = s.offre_extension;
  j["expiree"] = s.expiree;
  j["dernier_refus"] = opt(s.dernier_refus);
  j["dernier_refus_le"] = opt(s.dernier_refus_le);
}

// The stored text counts as present only if its signature still verifies with `keys` and it still
// parses. Otherwise the serial, key and dates stay empty, even when their settings hold values.
Result<RelaisConfigStatus, store::DbError> get_relais_config_status(store::Db& db, UtcInstant now,
                                                                     crypto::SigningKeyTable keys) {
  auto read = [&](std::string_view key) { return store::get_app_setting(db, key); };
  // Accepting a configuration clears the last refusal by storing empty texts, so blank values must
  // be reported as absent.
  auto not_blank = [](const std::optional<std::string>& v) {
    return v && !is_blank(*v) ? v : std::optional<std::string>{};
  };
  std::optional<std::string> json, sig;
  NVS_TRY_ASSIGN(json, read(kRelaisConfigJson));
  NVS_TRY_ASSIGN(sig, read(kRelaisConfigSig));
  std::optional<ConfigRelais> config;
  if (json && sig && !json->empty() && !sig->empty() && crypto::verify_signature_maj(*json, *sig, keys))
    if (auto parsed = parse_config_relais(*json)) config = std::move(*parsed);
  std::optional<std::string> key_id, acceptee, refus, refus_le;
  NVS_TRY_ASSIGN(key_id, read(kRelaisConfigKeyId));
  NVS_TRY_ASSIGN(acceptee, read(kRelaisConfigAccepteeLe));
  NVS_TRY_ASSIGN(refus, read(kRelaisConfigDernierRefus));
  NVS_TRY_ASSIGN(refus_le, read(kRelaisConfigDernierRefusLe));
  RelaisConfigStatus s;
  s.presente = config.has_value();
  if (config) {
    s.serial = config->serial;
    s.key_id = not_blank(key_id);
    s.acceptee_le = not_blank(acceptee);
    s.offre_extension = config->extension.has_value();
    s.expiree = config_relais_is_expired(*config, now);
  }
  // Filled even without a valid configuration, so the reason for a failed first attempt can be
  // shown.
  s.dernier_refus = not_blank(refus);
  s.dernier_refus_le = not_blank(refus_le);
  return s;
}

}  // namespace nvs::relay
