// Relay settings: value rules, secrets kept by the protector, the status and the host-key binding.

#include "relay/relay_settings.h"

#include <gtest/gtest.h>

#include "platform/protector.h"
#include "relay/relay_fixture.h"
#include "relay/ssh_client.h"

namespace nvs::relay {
namespace {

// Seven prefix characters, forty times "a" and "+/9" make 50 characters. The 43 after the prefix
// are the length of a 32-byte SHA-256 digest in base64 without padding, and "+" and "/" bring in
// the two symbols of the standard alphabet.
const std::string kFingerprint = "SHA256:" + std::string(40, 'a') + "+/9";

// Each test writes raw settings with set, or protected ones with save_secret, then reads them back
// through load or status. All of them go through the same database and the same protector_, so a
// secret written here opens again unless a test brings in another protector.
class RelaySettingsTest : public testing::RelayDbTest {
 protected:
  // Built from dir_, a base-class member, which C++ constructs before the members of this class.
  platform::SecretProtector protector_{dir_.path() / "config" / "nivaloe" / "cle-locale"};

  // A failed ASSERT leaves only this helper, not the calling test, which goes on with the secret
  // unsaved and the failure recorded.
  void save_secret(std::string_view key, std::string_view value) {
    auto r = write_secret_setting(*db_, protector_, key, value);
    ASSERT_TRUE(r) << r.error().display();
  }
  // An empty result has two sources: a successful load that found no usable relay, and a failed
  // load. Only the second records a test failure, so a test may compare the result with nullopt
  // without mistaking an error for "not configured".
  std::optional<SshRelaySettings> load() {
    auto r = load_ssh_relay_settings(*db_, protector_);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? std::move(*r) : std::nullopt;
  }
  // After a failed load the caller gets a default status, so its later checks still run on a valid
  // object; the failure is already recorded with its text.
  SshRelayStatus status() {
    auto r = load_ssh_relay_status(*db_, protector_);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : SshRelayStatus{};
  }
};

TEST(RelayValueRulesTest, PortEnabledAndAuthType) {
  // Whatever is not a whole number from 1 to 65535 falls back to 22: 65536 is one past the 16-bit
  // range and " 2222" fails on its leading space. A leading plus sign is accepted.
  const std::pair<std::optional<std::string>, std::uint16_t> ports[] = {
      {std::nullopt, 22}, {"0", 22}, {"abc", 22}, {" 2222", 22}, {"65536", 22}, {"", 22}, {"2222", 2222}, {"+2222", 2222}};
  for (const auto& [text, port] : ports) EXPECT_EQ(read_port_setting(text), port) << text.value_or("(absent)");
  for (const char* yes : {"1", "true", "TRUE", "True"}) EXPECT_TRUE(read_enabled_setting(std::string(yes))) << yes;
  // The flag is not trimmed: " 1" reads as false, whereas the authentication type below is
  // accepted with spaces around it.
  for (const char* no : {"0", "yes", " 1", ""}) EXPECT_FALSE(read_enabled_setting(std::string(no))) << no;
  EXPECT_FALSE(read_enabled_setting(std::nullopt));
  // Case and surrounding spaces do not matter, but the word must be "password" itself. Another
  // text, or no value, does not select password authentication.
  EXPECT_TRUE(read_auth_is_password(std::string("  PASSWORD ")));
  EXPECT_FALSE(read_auth_is_password(std::string("mot de passe")));
  EXPECT_FALSE(read_auth_is_password(std::nullopt));
}

TEST(RelayValueRulesTest, FingerprintForm) {
  EXPECT_TRUE(is_host_key_fingerprint(kFingerprint));
  // One character too many, then one too few below: 51 and 49 against the required 50.
  EXPECT_FALSE(is_host_key_fingerprint(kFingerprint + "A"));
  EXPECT_FALSE(is_host_key_fingerprint(kFingerprint.substr(0, 49)));
  EXPECT_FALSE(is_host_key_fingerprint("sha256:" + kFingerprint.substr(7)));
  // 42 letters plus one symbol keep the total at 50, so the length is right and only the last
  // character can cause the refusal. "=" is padding, and "-" belongs to the URL variant of base64.
  EXPECT_FALSE(is_host_key_fingerprint("SHA256:" + std::string(42, 'a') + "="));
  EXPECT_FALSE(is_host_key_fingerprint("SHA256:" + std::string(42, 'a') + "-"));
}

TEST_F(RelaySettingsTest, BlankHostOrUserMeansNotConfigured) {
  set("ssh_relay_enabled", "1");
  set("ssh_relay_host", "  ");
  set("ssh_relay_user", "moi");
  // The enabled flag is set, yet the load succeeds with an empty optional: a host of spaces counts
  // as no host. The second half shows the same for a user made of a tab.
  EXPECT_EQ(load(), std::nullopt);
  set("ssh_relay_host", "relais.example");
  set("ssh_relay_user", "\t");
  EXPECT_EQ(load(), std::nullopt);
}

TEST_F(RelaySettingsTest, PasswordSettingsLoadWithIdentityAndTrustedKey) {
  set("ssh_relay_host", "  relais.example ");
  set("ssh_relay_user", " moi ");
  set("ssh_relay_auth_type", " Password ");
  set("ssh_relay_enabled", "true");
  save_secret("ssh_relay_password", "mot-de-passe-1");
  set("ssh_relay_host_key", kFingerprint);
  set("ssh_relay_host_key_for", "relais.example:22");
  // No port is stored, so it reads as 22. The host is trimmed before it is compared with the
  // stored binding, which is why "  relais.example " matches "relais.example:22" and the trusted
  // key applies.
  const auto s = load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host, "relais.example");
  EXPECT_EQ(s->user, "moi");
  EXPECT_EQ(s->port, 22);
  EXPECT_TRUE(s->enabled);
  ASSERT_TRUE(std::holds_alternative<SshPasswordAuth>(s->auth));
  EXPECT_EQ(std::get<SshPasswordAuth>(s->auth).password, "mot-de-passe-1");
  EXPECT_EQ(s->trusted_host_key, kFingerprint);
  ASSERT_TRUE(s->identite);
  EXPECT_TRUE(is_appareil_id(s->identite->id));

  // The trust follows the port: not applied on 2222, applied again on 22.
  set("ssh_relay_port", "2222");
  EXPECT_EQ(load()->trusted_host_key, std::nullopt);
  set("ssh_relay_port", "22");
  EXPECT_EQ(load()->trusted_host_key, kFingerprint);
  // A stored key of the wrong form is ignored.
  set("ssh_relay_host_key", "SHA256:court");
  // The port is back to 22, so the binding matches again and the form of the key is the only
  // reason left to drop it.
  EXPECT_EQ(load()->trusted_host_key, std::nullopt);
}

TEST_F(RelaySettingsTest, KeySettingsAndOlderPlainSecrets) {
  set("ssh_relay_host", "relais.example");
  set("ssh_relay_user", "moi");
  set("ssh_relay_auth_type", "cle");
  set("ssh_relay_key_path", " /home/moi/.ssh/id_ed25519");
  set("ssh_relay_key_passphrase", "ancienne phrase");  // left by an earlier storage, in clear
  // The passphrase was written with set, so it lacks the mark of a protected value and is taken as
  // it stands. "cle" is not "password", which selects key authentication. The key path keeps its
  // leading space, unlike host and user, since a space can be part of a file name.
  auto s = load();
  ASSERT_TRUE(s);
  ASSERT_TRUE(std::holds_alternative<SshKeyAuth>(s->auth));
  EXPECT_EQ(std::get<SshKeyAuth>(s->auth).key_path, " /home/moi/.ssh/id_ed25519");
  EXPECT_EQ(std::get<SshKeyAuth>(s->auth).key_passphrase, "ancienne phrase");
  EXPECT_FALSE(s->enabled);

  // Saving an empty secret removes the setting instead of storing a protected empty text, so the
  // passphrase afterwards reads as absent, not as "".
  save_secret("ssh_relay_key_passphrase", "");
  EXPECT_EQ(get("ssh_relay_key_passphrase"), std::nullopt);
  EXPECT_EQ(std::get<SshKeyAuth>(load()->auth).key_passphrase, std::nullopt);
}

TEST_F(RelaySettingsTest, StatusInItsOrderWithoutSecrets) {
  // Comparing the dumped text, not single fields, also fixes the order of the keys. With nothing
  // stored, the port shows 22 and the authentication type shows key.
  EXPECT_EQ(Json(status()).dump(),
            "{\"configured\":false,\"host\":\"\",\"port\":22,\"user\":\"\",\"auth_type\":\"key\",\"key_path\":null,"
            "\"has_password\":false,\"has_passphrase\":false,\"enabled\":false,\"trusted_host_key\":null,"
            "\"unreadable_secret\":null}");
  set("ssh_relay_host", " relais.example ");
  set("ssh_relay_user", "moi");
  set("ssh_relay_port", "2222");
  set("ssh_relay_auth_type", "password");
  set("ssh_relay_enabled", "1");
  set("ssh_relay_host_key", kFingerprint);
  set("ssh_relay_host_key_for", "relais.example:2222");
  EXPECT_FALSE(status().configured);  // password auth without a password
  save_secret("ssh_relay_password", "secret-du-relais");
  save_secret("ssh_relay_key_passphrase", "phrase-du-relais");
  const std::string json = Json(status()).dump();
  // The host is shown with its spaces, as stored, while the binding is still matched on the
  // trimmed host. Secrets appear only as two flags, and has_passphrase is true even though
  // password authentication is selected.
  EXPECT_EQ(json, "{\"configured\":true,\"host\":\" relais.example \",\"port\":2222,\"user\":\"moi\",\"auth_type\":"
                  "\"password\",\"key_path\":null,\"has_password\":true,\"has_passphrase\":true,\"enabled\":true,"
                  "\"trusted_host_key\":\"" + kFingerprint + "\",\"unreadable_secret\":null}");
  set("ssh_relay_auth_type", "key");
  set("ssh_relay_key_path", "  ");
  // Key authentication needs a path that is not blank; the stored password does not make up for
  // it.
  EXPECT_FALSE(status().configured);
  set("ssh_relay_key_path", "/k");
  EXPECT_TRUE(status().configured);
}

TEST_F(RelaySettingsTest, SecretsNeverLieInClearInTheDatabaseFile) {
  save_secret("ssh_relay_password", "mot-de-passe-tres-secret");
  save_secret("ssh_relay_key_passphrase", "phrase-tres-secrete");
  const auto stored = get("ssh_relay_password");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("nvsprot1:"));
  auto conn = db_->lock();
  // In WAL mode, recent writes may still sit in the side file. The checkpoint moves them into the
  // main file, so the search below really covers the rows just saved.
  ASSERT_TRUE(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  std::string bytes = nvs::testing::read_file(db_file_);
  bytes += nvs::testing::read_file(db_file_.string() + "-wal");
  // Without this check, files that could not be read would give an empty text, and both searches
  // would succeed without having looked at anything.
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("mot-de-passe-tres-secret"), std::string::npos);
  EXPECT_EQ(bytes.find("phrase-tres-secrete"), std::string::npos);
}

TEST_F(RelaySettingsTest, ASecretThatNoLongerOpensIsNamedAndOnlyStopsTheConnection) {
  set("ssh_relay_host", "relais.example");
  set("ssh_relay_user", "moi");
  set("ssh_relay_auth_type", "password");
  set("ssh_relay_enabled", "1");
  save_secret("ssh_relay_password", "mot-de-passe-1");
  save_secret("ssh_relay_key_passphrase", "phrase-1");
  // The text names the key file of the protector used for reading, here the one under "autre", not
  // the one that protected the secret.
  const std::string password_text =
      "Impossible de relire le mot de passe du relai SSH : la clé locale de protection (" +
      (dir_.path() / "autre" / "cle-locale").string() +
      ") est absente ou a été remplacée (autre poste ou autre compte). Saisissez-le de nouveau dans Paramètres → "
      "Relai serveur (SSH).";
  // The data folder moved to another account: its key is not the one that protected the secrets.
  for (const bool replaced : {false, true}) {
    // In the first round this protector has protected nothing; in the second it has already
    // protected a value of its own. Both rounds must give the same texts.
    const platform::SecretProtector other(dir_.path() / "autre" / "cle-locale");
    if (replaced) {
      ASSERT_TRUE(other.protect("x"));
    }
    // The load itself succeeds: the problem travels in unreadable_secret and the password is left
    // empty, so the other settings stay usable.
    auto loaded = load_ssh_relay_settings(*db_, other);
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->unreadable_secret, password_text);
    EXPECT_EQ(std::get<SshPasswordAuth>((*loaded)->auth).password, "");
    EXPECT_TRUE((*loaded)->enabled);
    // A connection is never attempted: the call fails at once with the same text.
    auto ran = run_ssh_command(**loaded, "echo jamais");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().display(), password_text);

    auto st = load_ssh_relay_status(*db_, other);
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(st->unreadable_secret, password_text);
    // A password row does exist, but one that cannot be opened counts as no password, which in
    // turn makes the relay not configured.
    EXPECT_FALSE(st->has_password);
    EXPECT_FALSE(st->configured);
    EXPECT_EQ(Json(*st).dump().find("mot-de-passe-1"), std::string::npos);
    // The reader that must have the value fails with the text.
    EXPECT_EQ(read_secret_setting(*db_, other, kSshRelayPassword).error().display(), password_text);

    // With key authentication, the passphrase is the secret named.
    set("ssh_relay_auth_type", "key");
    set("ssh_relay_key_path", "/cle");
    // Both stored secrets are unreadable with this protector, but the one reported is the one the
    // selected authentication type uses.
    loaded = load_ssh_relay_settings(*db_, other);
    ASSERT_TRUE(loaded && *loaded);
    ASSERT_TRUE((*loaded)->unreadable_secret);
    EXPECT_TRUE((*loaded)->unreadable_secret->starts_with(
        "Impossible de relire la phrase secrète de la clé SSH du relai : "))
        << *(*loaded)->unreadable_secret;
    EXPECT_TRUE((*loaded)->unreadable_secret->ends_with("Saisissez-la de nouveau dans Paramètres → Relai serveur (SSH)."));
    EXPECT_EQ(std::get<SshKeyAuth>((*loaded)->auth).key_passphrase, std::nullopt);
    EXPECT_EQ(load_ssh_relay_status(*db_, other)->unreadable_secret, (*loaded)->unreadable_secret);
    set("ssh_relay_auth_type", "password");
  }
  // With its own key everything opens again.
  EXPECT_EQ(load()->unreadable_secret, std::nullopt);
  // Reading with the other protector must leave the stored values as they were, or the original
  // key could not open them now.
  EXPECT_EQ(status().unreadable_secret, std::nullopt);
}

TEST_F(RelaySettingsTest, SameRelayTarget) {
  auto same = [&](std::string_view host, std::string_view user, std::uint16_t port) {
    auto r = same_relay_target(*db_, host, user, port);
    EXPECT_TRUE(r);
    return r && *r;
  };
  // Even an empty host and user on the default port do not match an empty database, so "nothing
  // stored" is never taken for the same relay.
  EXPECT_FALSE(same("", "", 22));  // nothing stored
  set("ssh_relay_host", " relais.example ");
  set("ssh_relay_user", "moi ");
  // Spaces are ignored on both sides, the stored values and the arguments, and the missing port
  // counts as 22.
  EXPECT_TRUE(same("relais.example", " moi", 22));
  EXPECT_FALSE(same("relais.example", "moi", 2222));
  EXPECT_FALSE(same("autre.example", "moi", 22));
  EXPECT_FALSE(same("relais.example", "toi", 22));
  set("ssh_relay_port", "2222");
  EXPECT_TRUE(same("relais.example", "moi", 2222));
  // This is the form that ssh_relay_host_key_for holds: trimmed host, colon, port.
  EXPECT_EQ(host_key_binding(" relais.example ", 2222), "relais.example:2222");
}

}  // namespace
}  // namespace nvs::relay
