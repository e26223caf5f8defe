// Relay and device commands through the dispatcher: save checks and secret clearing, host-key
// trust, the connection test against a real sshd, and the device's name and colour.

#include <gtest/gtest.h>

#include <cstdlib>

#include "dispatcher_fixture.h"
#include "relay/relay_settings.h"
#include "store/settings.h"
#include "support/with_sshd.h"

namespace nvs::testing {
namespace {

// Fixture that runs relay commands against the sshd provided by WithSshd. XDG_CONFIG_HOME points
// into the test's own scratch folder for the length of each test, so a configuration folder of the
// account running the tests plays no part.
class RelayCommands : public WithSshd<DispatcherTest> {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  // Reads the setting straight from the database instead of through a command, so a test can see
  // what a refused command wrote all the same. A failed read is recorded as a test failure and
  // then looks like an absent key to the caller.
  std::optional<std::string> setting(std::string_view key) {
    auto r = store::get_app_setting(state->db, key);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  // Builds the inner object for a login by key to the test sshd; callers wrap it in {"input":...}.
  // With false, "enabled" is left out entirely rather than sent as false.
  std::string key_input(bool with_enabled = true) const {
    Json in = {{"host", "127.0.0.1"},
               {"port", sshd_->port()},
               {"user", SshdServer::current_user()},
               {"auth_type", "key"},
               {"key_path", sshd_key_.string()}};
    if (with_enabled) in["enabled"] = true;
    return in.dump();
  }
};

TEST_F(RelayCommands, SaveTrimsChecksAndEmptiesSecretsOfAnotherTarget) {
  // The host has spaces on both sides and the port is null: the reply gives the trimmed host and
  // port 22. The camel-case "authType" is accepted here, and the later saves use "auth_type".
  const Json saved = ok("save_ssh_relay_config",
                        R"({"input":{"host":"  relais.example  ","port":null,"user":"alice","authType":"password",)"
                        R"("password":"s3cret"}})");
  EXPECT_EQ(saved["host"], "relais.example");
  EXPECT_EQ(saved["port"], 22);
  EXPECT_EQ(saved["has_password"], true);
  // Same target, no password: the stored one is kept.
  EXPECT_EQ(ok("save_ssh_relay_config",
               R"({"input":{"host":"relais.example","user":"alice","auth_type":"password","password":null}})")["has_password"],
            true);
  // Another user without a password: host, user, port and type written, the password emptied.
  EXPECT_EQ(refused("save_ssh_relay_config",
                    R"({"input":{"host":"relais.example","user":"bob","auth_type":"password"}})"),
            "Le serveur ou l'utilisateur a changé : ressaisissez le mot de passe SSH.");
  // Read from the store because the command itself answered with a refusal: the new account is in
  // place all the same, and alice's password is not left paired with bob.
  EXPECT_EQ(setting(relay::kSshRelayUser), "bob");
  EXPECT_EQ(ok("get_ssh_relay_status")["has_password"], false);

  // `input` is a JSON object pasted unquoted into the arguments; `text` is the whole refusal,
  // compared exactly.
  struct Case {
    std::string input, text;
  };
  // Some rows break two rules, which fixes the order of the checks: port 0 comes without a key
  // path, yet the port message wins. The last row gives a folder that does exist and still gets
  // the "n'existe pas" text, so the path has to name a file.
  const Case cases[] = {
      {R"({"host":" ","user":"u","auth_type":"key"})", "L'adresse de l'hôte SSH ne peut pas être vide."},
      {R"({"host":"h","user":"","auth_type":"key"})", "Le nom d'utilisateur SSH ne peut pas être vide."},
      {R"({"host":"h","user":"u","port":0,"auth_type":"key"})", "Le port SSH doit être compris entre 1 et 65535."},
      {R"({"host":"h","user":"u","auth_type":"key"})", "Veuillez indiquer le chemin vers le fichier de clé privée SSH."},
      {R"({"host":"h","user":"u","auth_type":"key","key_path":")" + dir.path().string() + R"("})",
       "Le fichier de clé privée spécifié n'existe pas : " + dir.path().string()},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("save_ssh_relay_config", R"({"input":)" + c.input + "}"), c.text);
  // A key given under two accepted names is refused by the shell.
  EXPECT_NE(refused("save_ssh_relay_config",
                    R"({"input":{"host":"h","user":"u","auth_type":"key","authType":"key"}})")
                .find(" : valeur donnée deux fois."),
            std::string::npos);
}

TEST_F(RelayCommands, FirstContactThenTrustThenTrusted) {
  // Has to run before the save below: with no input argument the test falls back on the stored
  // relay, and none is stored yet.
  EXPECT_EQ(refused("test_ssh_relay_connection"), "Aucun relai SSH configuré.");
  const Json saved = ok("save_ssh_relay_config", R"({"input":)" + key_input() + "}");
  EXPECT_EQ(saved["enabled"], true);

  // An unknown host key is an answer, not a refusal: the command succeeds with ok=false and hands
  // back the fingerprint, which the caller can then pass to trust_ssh_host_key.
  const Json first = ok("test_ssh_relay_connection", R"({"input":)" + key_input() + "}");
  EXPECT_EQ(first["ok"], false);
  EXPECT_EQ(first["host_key_status"], "unknown");
  EXPECT_EQ(first["host_key"], sshd_->host_fingerprint());

  const std::string port = std::to_string(sshd_->port());
  // The fingerprint is the server's real one, so the port alone causes this refusal.
  EXPECT_EQ(refused("trust_ssh_host_key", R"({"host":"127.0.0.1","port":0,"fingerprint":")" +
                                              sshd_->host_fingerprint() + "\"}"),
            "Hôte ou port SSH invalide.");
  // A SHA-256 digest has 32 bytes, which is 43 characters of unpadded base64; 42 is one too short.
  const std::string short_print = "SHA256:" + std::string(42, 'A');
  EXPECT_EQ(refused("trust_ssh_host_key",
                    R"({"host":"127.0.0.1","port":)" + port + R"(,"fingerprint":")" + short_print + "\"}"),
            "Empreinte invalide : " + short_print);
  // The fingerprint is sent with a space on each side and comes back without them.
  const Json trusted = ok("trust_ssh_host_key", R"({"host":"127.0.0.1","port":)" + port + R"(,"fingerprint":" )" +
                                                    sshd_->host_fingerprint() + " \"}");
  EXPECT_EQ(trusted["trusted_host_key"], sshd_->host_fingerprint());

  // The first round has no input and so uses the stored relay; the second passes the same relay as
  // input. Both have to find the key trusted just before.
  for (const std::string& args : {std::string("{}"), R"({"input":)" + key_input() + "}"}) {
    const Json again = ok("test_ssh_relay_connection", args);
    EXPECT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(again["host_key_status"], "trusted");
    EXPECT_EQ(again["host_key"], sshd_->host_fingerprint());
    EXPECT_TRUE(again["message"].get<std::string>().starts_with("Connexion SSH réussie à " +
                                                                SshdServer::current_user() + "@127.0.0.1 (port " +
                                                                port + ") !\n"));
  }
  // Without curl on the PATH: connected, but the check fails.
  sshd_->set_command_path("/nonexistent");
  // The command path is put back right after this one call, before the checks, so that it affects
  // no other connection.
  const Json no_curl = ok("test_ssh_relay_connection");
  sshd_->set_command_path("/usr/bin:/bin");
  EXPECT_EQ(no_curl["ok"], false);
  // The key is still the trusted one, but a connection whose curl step fails reports "unchecked"
  // instead of "trusted".
  EXPECT_EQ(no_curl["host_key_status"], "unchecked");
  // The comparison stops just before the exit code, which is left open.
  EXPECT_TRUE(no_curl["message"].get<std::string>().starts_with(
      "Connexion SSH réussie, mais 'curl' est absent ou a échoué (code "));

  EXPECT_EQ(ok("forget_ssh_host_key")["trusted_host_key"], nullptr);
  EXPECT_EQ(ok("set_ssh_relay_enabled", R"({"enabled":false})")["enabled"], false);
  // The text names the missing password and not a failed connection to "h", so the input is
  // checked before the network is used.
  EXPECT_EQ(refused("test_ssh_relay_connection",
                    R"({"input":{"host":"h","user":"u","auth_type":"password"}})"),
            "Mot de passe SSH requis pour le test.");
}

// A trusted key and the host it belongs to are two separate settings. If only one of them were
// replaced, the store would vouch for a key on the wrong host, so both have to change or neither.
TEST_F(DispatcherTest, TrustedHostKeyAndItsHostAreWrittenTogether) {
  const std::string print = "SHA256:" + std::string(43, 'A');
  const std::string args = R"({"host":"relais.example","port":22,"fingerprint":")" + print + "\"}";
  // This first call creates both rows, so the second one has to update them. The trigger below
  // watches updates only.
  ok("trust_ssh_host_key", args);
  // The store refuses the host of a second key: the first key and its host stay.
  const std::string other = "SHA256:" + std::string(43, 'B');
  // The trigger fires on the host value alone; the new key's own value does not match it. The key
  // therefore stays out only if both writes share one transaction.
  ASSERT_TRUE(state->db.lock()->exec("CREATE TEMP TRIGGER plein BEFORE UPDATE ON app_settings WHEN NEW.value = "
                                     "'autre.example:22' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                  .ok());
  EXPECT_NE(refused("trust_ssh_host_key", R"({"host":"autre.example","port":22,"fingerprint":")" + other + "\"}")
                .find("database or disk is full"),
            std::string::npos);
  EXPECT_EQ(*store::get_app_setting(state->db, relay::kSshRelayHostKey), print);
  EXPECT_EQ(*store::get_app_setting(state->db, relay::kSshRelayHostKeyFor), "relais.example:22");
}

TEST_F(RelayCommands, DeviceNameAndColour) {
  const Json first = ok("appareil_identite");
  // The id is kept for comparison: renaming and recolouring further down must leave it as it is.
  EXPECT_EQ(first["id"].get<std::string>().size(), 16u);
  // Both fields are wrong here and the name's message wins, so the name is checked before the
  // colour.
  EXPECT_EQ(refused("appareil_changer", R"({"nom":"   ","couleur":9})"), "Donnez un nom à cet appareil.");
  EXPECT_EQ(refused("appareil_changer", R"({"nom":"Bureau","couleur":8})"), "Couleur inconnue.");
  // Two spaces and 60 letters go in and 40 letters come out: the name is trimmed first and cut
  // afterwards. Cutting first would leave 38.
  const Json changed = ok("appareil_changer", R"({"nom":"  )" + std::string(60, 'x') + R"(","couleur":5})");
  EXPECT_EQ(changed["nom"], std::string(40, 'x'));
  EXPECT_EQ(changed["couleur"], 5);
  EXPECT_EQ(changed["id"], first["id"]);
  // Reading the identity again gives the same object, so the change was kept and not merely
  // echoed.
  EXPECT_EQ(ok("appareil_identite"), changed);
  EXPECT_EQ(ok("quota_partage", R"({"forcer":false})"), nullptr);  // relay not configured
  EXPECT_EQ(ok("get_relais_config_status")["presente"], false);
}

}  // namespace
}  // namespace nvs::testing
