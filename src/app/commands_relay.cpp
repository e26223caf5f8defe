/*
 * Manages the settings of an SSH relay and tests them, and also answers the relay configuration
 * status, the shared quota and the device's name and colour. read_input turns the page's JSON into
 * an SshRelayInput; save_config stores it, while test_settings combines it with stored values for
 * run_connection_test without saving anything. Stored secrets are tied to the host, user and port:
 * when same_relay_target says the target differs, saving clears them and testing does not use
 * them. Trusting a host key is a separate command that writes the key together with its binding.
 */
#include "app/commands_relay.h"

#include <filesystem>
#include <optional>
#include <string>

#include "core/helpers.h"
#include "core/utf8.h"
#include "relay/appareil_identite.h"
#include "relay/quota_partage.h"
#include "relay/relais_config.h"
#include "relay/relay_settings.h"
#include "relay/ssh_client.h"
#include "shell/dialogs.h"
#include "store/settings.h"

namespace nvs::commands {

namespace {

using relay::SshRelaySettings;

// The form as sent, before any rule on its content is applied. An empty optional means that the
// page left the member out or sent null; what that stands for is decided later, for example 22 for
// the port.
struct SshRelayInput {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string user;
  bool password_auth = false;
  std::optional<std::string> key_path;
  std::optional<std::string> password;
  std::optional<std::string> key_passphrase;
  std::optional<bool> enabled;
};

// One of the accepted names of a member; two of them given is refused like a key given twice.
Result<const char*, std::string> member_name(const Json& o, std::initializer_list<const char*> names,
                                             std::string_view shown) {
  const char* found = nullptr;
  for (const char* n : names) {
    // A member that is null still counts as given, so a null key_path beside a keyPath is a
    // duplicate.
    if (!o.contains(n)) continue;
    if (found) return err("duplicate field `" + std::string(shown) + "`");
    found = n;
  }
  // With none present the first name is returned, so the lookup that follows comes back empty
  // under that name and a missing auth_type is reported as auth_type.
  return found ? found : names.begin()[0];
}

// Stops at the first bad member and words it through args.refusal, so that the refusal names the
// input argument. Members it does not know are ignored.
Result<SshRelayInput, std::string> read_input(const CommandArgs& args, const Json& o) {
  auto refuse = [&](std::string detail) { return args.refusal("input", detail); };
  SshRelayInput in;
  auto text_of = [&](const char* key, bool required) -> Result<std::optional<std::string>, std::string> {
    auto it = o.find(key);
    // Null counts as absent. A required member therefore has a value whenever this succeeds, which
    // is why host, user and auth_type are dereferenced below without a test.
    if (it == o.end() || it->is_null()) {
      if (required) return err(refuse("missing field `" + std::string(key) + "`"));
      return std::optional<std::string>{};
    }
    if (!it->is_string()) return err(refuse("invalid type for `" + std::string(key) + "`, expected a string"));
    return std::optional<std::string>(it->get<std::string>());
  };
  std::optional<std::string> t;
  NVS_TRY_ASSIGN(t, text_of("host", true));
  in.host = *t;
  NVS_TRY_ASSIGN(t, text_of("user", true));
  in.user = *t;
  if (auto it = o.find("port"); it != o.end() && !it->is_null()) {
    // Negative and fractional numbers fail the unsigned test. The range has to be tested before
    // the cast, which would turn 65536 into 0. Port 0 itself passes here and is refused by
    // save_config.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFF)
      return err(refuse("invalid value for `port`, expected u16"));
    in.port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  const char* name = nullptr;
  auto named = member_name(o, {"auth_type", "authType"}, "auth_type");
  if (!named) return err(refuse(named.error()));
  name = *named;
  NVS_TRY_ASSIGN(t, text_of(name, true));
  if (*t != "password" && *t != "key")
    return err(refuse("unknown variant `" + *t + "`, expected `password` or `key`"));
  in.password_auth = *t == "password";
  named = member_name(o, {"key_path", "keyPath"}, "key_path");
  if (!named) return err(refuse(named.error()));
  NVS_TRY_ASSIGN(in.key_path, text_of(*named, false));
  NVS_TRY_ASSIGN(in.password, text_of("password", false));
  named = member_name(o, {"key_passphrase", "keyPassphrase", "passphrase"}, "key_passphrase");
  if (!named) return err(refuse(named.error()));
  NVS_TRY_ASSIGN(in.key_passphrase, text_of(*named, false));
  if (auto it = o.find("enabled"); it != o.end() && !it->is_null()) {
    if (!it->is_boolean()) return err(refuse("invalid type for `enabled`, expected a boolean"));
    in.enabled = it->get<bool>();
  }
  return in;
}

Result<void, AppError> db_write(store::Db& db, std::string_view key, std::string_view value) {
  if (auto r = store::set_app_setting(db, key, value); !r) return err(store::app_error_of(r.error()));
  return {};
}

// Stores the form and answers the status loaded afterwards. Host and user are trimmed first, so
// blanks alone count as empty, and the trimmed text is what gets compared and stored.
Result<relay::SshRelayStatus, AppError> save_config(store::Db& db, const SshRelayInput& in) {
  const auto protector = platform::SecretProtector::for_current_user();
  const std::string host(utf8::trim(in.host));
  const std::string user(utf8::trim(in.user));
  if (host.empty()) return err(AppError::other("L'adresse de l'hôte SSH ne peut pas être vide."));
  if (user.empty()) return err(AppError::other("Le nom d'utilisateur SSH ne peut pas être vide."));
  const std::uint16_t port = in.port.value_or(22);
  if (port == 0) return err(AppError::other("Le port SSH doit être compris entre 1 et 65535."));
  // Has to be asked before the host, user and port are written below, because the comparison is
  // with what the database holds.
  auto same = relay::same_relay_target(db, host, user, port);
  if (!same) return err(store::app_error_of(same.error()));
  // A secret saved for one target must not be offered to another, so both are emptied before the
  // new host is stored.
  if (!*same) {
    NVS_TRY(relay::write_secret_setting(db, protector, relay::kSshRelayPassword, ""));
    NVS_TRY(relay::write_secret_setting(db, protector, relay::kSshRelayKeyPassphrase, ""));
  }
  NVS_TRY(db_write(db, relay::kSshRelayHost, host));
  NVS_TRY(db_write(db, relay::kSshRelayUser, user));
  NVS_TRY(db_write(db, relay::kSshRelayPort, to_decimal(port)));
  NVS_TRY(db_write(db, relay::kSshRelayAuthType, in.password_auth ? "password" : "key"));
  if (!in.password_auth) {
    const std::string path(utf8::trim(in.key_path.value_or("")));
    if (path.empty()) return err(AppError::other("Veuillez indiquer le chemin vers le fichier de clé privée SSH."));
    // The error_code overload does not throw; a path that cannot be examined counts as no file.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
      return err(AppError::other("Le fichier de clé privée spécifié n'existe pas : " + path));
    NVS_TRY(db_write(db, relay::kSshRelayKeyPath, path));
    // A passphrase that was sent replaces the stored one even when empty, which is how it can be
    // removed. An absent one leaves the stored value alone.
    if (in.key_passphrase)
      NVS_TRY(relay::write_secret_setting(db, protector, relay::kSshRelayKeyPassphrase, *in.key_passphrase));
  } else if (in.password) {
    // Unlike the passphrase, an empty password does not overwrite the stored one.
    if (!in.password->empty())
      NVS_TRY(relay::write_secret_setting(db, protector, relay::kSshRelayPassword, *in.password));
  } else {
    // No password was sent, so a stored one must exist. After a change of target it was emptied
    // above, and the second message asks for it to be typed again.
    std::optional<std::string> stored;
    NVS_TRY_ASSIGN(stored, relay::read_secret_setting(db, protector, relay::kSshRelayPassword));
    if (!stored || stored->empty())
      return err(AppError::other(*same ? "Veuillez renseigner le mot de passe SSH."
                                       : "Le serveur ou l'utilisateur a changé : ressaisissez le mot de passe SSH."));
  }
  // When the form does not say, the stored switch keeps its value.
  if (in.enabled) NVS_TRY(db_write(db, relay::kSshRelayEnabled, *in.enabled ? "1" : "0"));
  return relay::load_ssh_relay_status(db, protector);
}

// An empty path is ruled out first, and a filesystem error counts as no file instead of throwing.
bool names_a_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// The settings the connection test uses: the stored ones, or the form's with stored secrets.
Result<SshRelaySettings, AppError> test_settings(store::Db& db, const std::optional<SshRelayInput>& input) {
  const auto protector = platform::SecretProtector::for_current_user();
  if (!input) {
    auto loaded = relay::load_ssh_relay_settings(db, protector);
    if (!loaded) return err(std::move(loaded.error()));
    // Loading worked but found no relay, which is a different case from the loading error above.
    if (!*loaded) return err(AppError::other("Aucun relai SSH configuré."));
    return std::move(**loaded);
  }
  SshRelaySettings s;
  s.host = input->host;
  s.user = input->user;
  s.port = input->port.value_or(22);
  // Looked up for the host and port under test, which may differ from the saved ones.
  auto trusted = relay::trusted_host_key_for(db, s.host, s.port);
  if (!trusted) return err(store::app_error_of(trusted.error()));
  s.trusted_host_key = *trusted;
  auto same = relay::same_relay_target(db, s.host, s.user, s.port);
  if (!same) return err(store::app_error_of(same.error()));
  if (input->password_auth) {
    std::optional<std::string> password;
    if (input->password && !input->password->empty()) {
      password = input->password;
    } else if (*same) {
      NVS_TRY_ASSIGN(password, relay::read_secret_setting(db, protector, relay::kSshRelayPassword));
    }
    if (!password || password->empty()) return err(AppError::other("Mot de passe SSH requis pour le test."));
    s.auth = relay::SshPasswordAuth{*password};
    return s;
  }
  std::string path;
  if (input->key_path && !input->key_path->empty()) {
    path = *input->key_path;
  } else {
    // The stored path serves as a fallback whatever the target, since it only names a local file.
    auto stored = store::get_app_setting(db, relay::kSshRelayKeyPath);
    if (!stored) return err(store::app_error_of(stored.error()));
    path = stored->value_or("");
  }
  if (!names_a_file(path)) return err(AppError::other("Fichier de clé introuvable : " + path));
  std::optional<std::string> passphrase;
  if (input->key_passphrase && !input->key_passphrase->empty()) {
    passphrase = input->key_passphrase;
  } else if (*same) {
    NVS_TRY_ASSIGN(passphrase, relay::read_secret_setting(db, protector, relay::kSshRelayKeyPassphrase));
  } else {
    // Reached when the target differs and the form's passphrase is absent or empty; after the
    // reset below both mean a key without a passphrase. The stored one is not used, for the same
    // reason as the password.
    passphrase = input->key_passphrase;
  }
  if (passphrase && passphrase->empty()) passphrase.reset();
  s.auth = relay::SshKeyAuth{path, passphrase};
  return s;
}

Json test_result(bool ok, std::string message, std::string_view status, std::optional<std::string> host_key) {
  Json j = Json::object();
  j["ok"] = ok;
  j["message"] = std::move(message);
  j["host_key_status"] = status;
  j["host_key"] = host_key ? Json(*host_key) : Json(nullptr);
  return j;
}

// Failures come back as results with ok set to false, so the page can show the fingerprint and
// decide whether to offer trusting it. The status is unknown for a first contact, changed for a
// different key, trusted on success and unchecked otherwise.
Json run_connection_test(const SshRelaySettings& s) {
  // which prints the path of curl and fails when there is none; && then skips the second command
  // and the exit status is not zero.
  auto out = relay::run_ssh_command(s, "which curl && curl --version");
  if (!out) {
    const auto& e = out.error();
    switch (e.kind) {
      case relay::SshRelayError::Kind::UntrustedHostKey:
        return test_result(false,
                           "Premier contact avec ce serveur : vérifiez son empreinte avant de lui faire confiance. "
                           "Aucun identifiant n'a été envoyé.",
                           "unknown", e.fingerprint);
      case relay::SshRelayError::Kind::ChangedHostKey:
        return test_result(false, e.display(), "changed", e.fingerprint);
      case relay::SshRelayError::Kind::Failed:
        return test_result(false, e.message, "unchecked", std::nullopt);
    }
  }
  const std::string stdout_text = utf8::lossy(out->stdout_bytes);
  if (out->exit_status != 0)
    return test_result(false,
                       "Connexion SSH réussie, mais 'curl' est absent ou a échoué (code " +
                           to_decimal(out->exit_status) + ") :\n" + stdout_text + utf8::lossy(out->stderr_bytes),
                       "unchecked", std::nullopt);
  std::string line = "curl présent";
  // Keeps the first line that mentions curl. As which runs first, that is normally its path, such
  // as /usr/bin/curl. The default text stays if no line matches.
  for (std::string_view l : text_lines(stdout_text))
    if (l.find("curl") != std::string_view::npos) {
      line = std::string(l);
      break;
    }
  return test_result(true,
                     "Connexion SSH réussie à " + s.user + "@" + s.host + " (port " + to_decimal(s.port) + ") !\n" +
                         line,
                     "trusted", s.trusted_host_key);
}

Reply status_reply(store::Db& db) { return map_value_result(relay::load_ssh_relay_status(db)); }

// The trusted key and the host it was trusted for change together.
Reply write_host_key(store::Db& db, const std::string& print, const std::string& binding) {
  auto written = relay::set_app_settings_in_transaction(
      db, {{relay::kSshRelayHostKey, print}, {relay::kSshRelayHostKeyFor, binding}});
  if (!written) return map_unit_result(err(store::app_error_of(written.error())));
  return status_reply(db);
}

// Loads the identity again each time, so after appareil_changer the answer shows what was stored.
Reply identity_reply(store::Db& db) {
  auto identite = relay::load_appareil_identite(db);
  if (!identite) return map_value_result(Result<Json, AppError>(err(store::app_error_of(identite.error()))));
  return answer_json(Json(*identite));
}

}  // namespace

Reply get_ssh_relay_status(const CommandContext& ctx, const CommandArgs&) {
  // Reads through db.read(), whereas the handlers that write pass the database itself. A temporary
  // made here lives until status_reply has returned.
  return status_reply(*ctx.state->db.read());
}

Reply save_ssh_relay_config(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(record, args.record("input", "SshRelayInput"));
  auto input = read_input(args, record);
  if (!input) return reject_with_text(std::move(input.error()));
  return map_value_result(save_config(ctx.state->db, *input));
}

Reply set_ssh_relay_enabled(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(enabled, args.boolean("enabled"));
  if (auto r = db_write(ctx.state->db, relay::kSshRelayEnabled, enabled ? "1" : "0"); !r)
    return map_unit_result(std::move(r));
  return status_reply(ctx.state->db);
}

Reply test_ssh_relay_connection(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(record, args.opt_record("input", "SshRelayInput"));
  // Stays empty when no form was sent, which makes test_settings load the stored relay.
  std::optional<SshRelayInput> input;
  if (record) {
    auto read = read_input(args, *record);
    if (!read) return reject_with_text(std::move(read.error()));
    input = std::move(*read);
  }
  auto settings = test_settings(ctx.state->db, input);
  // Settings that cannot be put together are answered as an error; a connection that fails is an
  // ordinary answer from run_connection_test.
  if (!settings) return map_value_result(Result<Json, AppError>(err(std::move(settings.error()))));
  return answer_json(run_connection_test(*settings));
}

Reply pick_ssh_key_file(const CommandContext&, const CommandArgs&) {
  shell::OpenDialog dlg;
  dlg.title = "Sélectionner la clé privée SSH";
  auto chosen = shell::open_blocking(std::move(dlg));
  if (!chosen) return reject_with_text("Sélection de fichier interrompue : " + chosen.error());
  // Closing the dialog without a choice is not an error: it is answered as null, as is an empty
  // list.
  if (!*chosen || (*chosen)->empty()) return answer_json(Json(nullptr));
  return answer_json(Json(utf8::lossy((*chosen)->front())));
}

Reply trust_ssh_host_key(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(host, args.text("host"));
  NVS_ARG(port, args.u16("port"));
  NVS_ARG(fingerprint, args.text("fingerprint"));
  // Trimmed first, so that the check and the stored value see the same text.
  const std::string print(utf8::trim(fingerprint));
  if (!relay::is_host_key_fingerprint(print)) return reject_with_text("Empreinte invalide : " + print);
  if (utf8::trim(host).empty() || port == 0) return reject_with_text("Hôte ou port SSH invalide.");
  return write_host_key(ctx.state->db, print, relay::host_key_binding(host, port));
}

Reply forget_ssh_host_key(const CommandContext& ctx, const CommandArgs&) {
  // Forgetting stores empty texts in both settings, through the same transaction that trusting
  // uses.
  return write_host_key(ctx.state->db, "", "");
}

Reply get_relais_config_status(const CommandContext& ctx, const CommandArgs&) {
  const auto now = now_utc();
  auto status =
      relay::get_relais_config_status(*ctx.state->db.read(), UtcInstant{now.time_since_epoch().count(), 0});
  if (!status) return map_value_result(Result<Json, AppError>(err(store::app_error_of(status.error()))));
  return answer_json(Json(*status));
}

Reply quota_partage(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(forcer, args.boolean("forcer"));
  // Two layers come back: the outer result carries a failure, the inner optional the quota, and no
  // quota is answered as null. The relay:: prefix is needed because the bare name is this handler.
  auto q = relay::quota_partage(ctx.state->db, forcer);
  if (!q) return map_value_result(Result<Json, AppError>(err(std::move(q.error()))));
  return answer_json(*q ? Json(**q) : Json(nullptr));
}

Reply appareil_identite(const CommandContext& ctx, const CommandArgs&) { return identity_reply(ctx.state->db); }

Reply appareil_changer(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(nom, args.text("nom"));
  NVS_ARG(couleur, args.u8("couleur"));
  // The test for an empty name comes after cleaning, so a name from which sanitize_label leaves
  // nothing is refused too.
  const std::string cleaned = sanitize_label(nom);
  if (cleaned.empty()) return reject_with_text("Donnez un nom à cet appareil.");
  // Colours run from 0 to 7; the u8 reader alone would let 8 to 255 through.
  if (couleur >= 8) return reject_with_text("Couleur inconnue.");
  auto written = relay::set_app_settings_in_transaction(
      ctx.state->db, {{"appareil_nom", cleaned}, {"appareil_couleur", to_decimal(couleur)}});
  if (!written) return map_value_result(Result<Json, AppError>(err(store::app_error_of(written.error()))));
  // Cleared once the new identity is stored, so that a quota cached before the change is not
  // answered after it. A failed write returns earlier and leaves the cache as it was.
  relay::clear_quota_partage_cache();
  return identity_reply(ctx.state->db);
}

}  // namespace nvs::commands
