/*
 * Runs account registration, login, logout and status reading against a fake cloud server, then
 * compares the requests it received with the settings left in the local store. The tests share the
 * fixture's database, protector and server; a second device is a separate TestStore with its own
 * database and protector that talks to the same server. Tests that need a session or a server
 * account get one from register_account. Failure tests put a canned server answer or an SQL
 * trigger in place before the call, then check which settings remain.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/account.h"
#include "cloud/api.h"
#include "cloud/month_packet.h"
#include "cloud/sealed.h"
#include "crypto/base64.h"
#include "cloud/synced_hashes.h"
#include "cloud_test_util.h"
#include "fakes/fake_cloud.h"
#include "store/settings.h"

namespace nvs::cloud {
namespace {

// GoogleTest builds a new fixture object for each test, so neither the store nor the server's
// accounts carry over from one test to the next.
class Account : public testing::StoreFixture {
 protected:
  // The dereference assumes the read itself succeeded; an absent key comes back as an empty
  // optional, which the tests use to check that a setting is gone.
  std::optional<std::string> setting(const char* key) { return *store::get_app_setting(*db_, key); }
  std::string base() { return server_.api_base(); }
  fakes::FakeCloudServer server_;
};

// The name goes in as " Alice " and the invitation with spaces around it; the body must hold
// "alice" and "invitation-test", so both are trimmed and the name is lowercased before sending.
// That is also why the login as "ALICE" below reaches the same account.
TEST_F(Account, RegisterThenLoginOnAnotherDeviceGivesTheSameDataKey) {
  auto status = register_account(*db_, protector_, base(), " Alice ", "mot de passe é", "  invitation-test ");
  ASSERT_TRUE(status.ok()) << status.error().display();
  EXPECT_EQ(to_json(*status).dump(), R"({"logged_in":true,"account":"alice","last_sync_at":null,"auto_sync":true})");

  const auto requests = server_.cloud().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/nvs/api/v1/cloud/register");
  EXPECT_EQ(requests[0].content_type, "application/json");
  const auto body = nlohmann::ordered_json::parse(requests[0].body);
  // ordered_json keeps the order of the received members, so dumping it again gives the same text
  // only if the body had no extra whitespace. The key list built below is therefore the order on
  // the wire.
  EXPECT_EQ(requests[0].body, body.dump()) << "compact";
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "auth_key", "invite", "kdf_salt", "wrapped_key"}));
  EXPECT_EQ(body["account"], "alice");
  EXPECT_EQ(body["invite"], "invitation-test");
  // Base64 writes 3 bytes as 4 characters: 24 characters hold 16 to 18 bytes, 44 hold 31 to 33 and
  // 80 hold 58 to 60. The wrapped key is thus longer than the 32-byte data key inside it.
  EXPECT_EQ(body["kdf_salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(body["auth_key"].get<std::string>().size(), 44u);
  EXPECT_EQ(body["wrapped_key"].get<std::string>().size(), 80u);
  EXPECT_EQ(setting("cloud_kdf_salt"), body["kdf_salt"].get<std::string>());
  EXPECT_EQ(setting("cloud_wrapped_key"), body["wrapped_key"].get<std::string>());

  auto data_key = decode_data_key(protector_, *setting("cloud_data_key"));
  ASSERT_TRUE(data_key.ok());
  ASSERT_EQ(data_key->size(), 32u);

  // The server's wrapped key opens with the key derived from the password and the salt.
  auto salt = crypto::base64_decode(body["kdf_salt"].get<std::string>());
  ASSERT_TRUE(salt);
  // Deriving again from the same password and salt must give the same pair. The auth_key half is
  // sent to the server, while the kek half, which opens the wrapped key, is not among the body's
  // members.
  auto keys_again = derive_account_keys("mot de passe é", crypto::to_string(*salt));
  ASSERT_TRUE(keys_again.ok());
  EXPECT_EQ(crypto::base64_encode(std::string_view(keys_again->auth_key)), body["auth_key"].get<std::string>());
  auto wrapped = crypto::base64_decode(body["wrapped_key"].get<std::string>());
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*open_box(keys_again->kek, crypto::to_string(*wrapped)), *data_key);

  testing::TestStore other;
  // This store starts without any cloud setting, so the data key can only come from the server's
  // wrapped key, opened with the password.
  auto logged = login_account(*other.db_, other.protector_, base(), "ALICE", "mot de passe é");
  ASSERT_TRUE(logged.ok()) << logged.error().display();
  EXPECT_TRUE(logged->logged_in);
  // Each device protects the key with its own protector, so the decoded keys are compared, not the
  // stored settings.
  auto other_key = decode_data_key(other.protector_, **store::get_app_setting(*other.db_, "cloud_data_key"));
  ASSERT_TRUE(other_key.ok());
  EXPECT_EQ(*other_key, *data_key);
}

// Both accounts use the same password, so the differences must come from values drawn at
// registration. The auth keys differ because each is derived with its own salt.
TEST_F(Account, TwoRegistrationsDrawDifferentKeys) {
  ASSERT_TRUE(register_account(*db_, protector_, base(), "alice", "motdepasse", "invitation-test").ok());
  ASSERT_TRUE(register_account(*db_, protector_, base(), "bruno", "motdepasse", "invitation-test").ok());
  auto a = *server_.cloud().account("alice");
  auto b = *server_.cloud().account("bruno");
  EXPECT_NE(a.kdf_salt, b.kdf_salt);
  EXPECT_NE(a.wrapped_key, b.wrapped_key);
  EXPECT_NE(a.auth_key, b.auth_key);
}

TEST_F(Account, InputRulesRefuseBeforeAnyExchange) {
  const std::string bad_name = "Identifiant invalide : 3 à 32 lettres minuscules (a-z uniquement).";
  const std::string bad_password = "Mot de passe invalide : 8 à 30 caractères requis.";
  // Each row breaks a single rule, so the message shows which check refused it. The lengths sit
  // just outside the limits: 2 and 33 letters for a name of 3 to 32, 7 and 31 characters for a
  // password of 8 to 30. The blank invitation counts as missing.
  struct Case {
    std::string account, password, invite, error;
  } cases[] = {
      {"andré", "motdepasse", "i", bad_name},
      {"al", "motdepasse", "i", bad_name},
      {std::string(33, 'a'), "motdepasse", "i", bad_name},
      {"alice", "1234567", "i", bad_password},
      {"alice", std::string(31, 'x'), "i", bad_password},
      {"alice", "motdepasse", "   ", "Code d'invitation requis pour la première inscription."},
  };
  for (const auto& c : cases) {
    auto r = register_account(*db_, protector_, base(), c.account, c.password, c.invite);
    ASSERT_FALSE(r.ok()) << c.account;
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(login_account(*db_, protector_, base(), "al", "motdepasse").error().display(), bad_name);
  // No request at all may have reached the server, from the registrations or from the login with a
  // bad name.
  EXPECT_TRUE(server_.cloud().requests().empty());
  // 30 characters with accented letters, spaces at the ends included, are accepted.
  EXPECT_TRUE(check_password(" éééééééééééééééééééééééééééé ").ok());
}

TEST_F(Account, WrongPasswordAndUnopenableKeyWriteNothing) {
  ASSERT_TRUE(register_account(*db_, protector_, base(), "alice", "motdepasse", "invitation-test").ok());
  testing::TestStore other;
  // A wrong password and an unknown account must give the same text, so the message does not tell
  // which of the two was wrong.
  EXPECT_EQ(login_account(*other.db_, other.protector_, base(), "alice", "mauvaispasse").error().display(),
            "Identifiant ou mot de passe incorrect.");
  EXPECT_EQ(login_account(*other.db_, other.protector_, base(), "nobody", "motdepasse").error().display(),
            "Identifiant ou mot de passe incorrect.");

  auto account = *server_.cloud().account("alice");
  auto wrapped = crypto::to_string(*crypto::base64_decode(account.wrapped_key));
  // Flipping one bit keeps the length and the Base64 valid, so the refusal has to come from
  // opening the box. The salt in the answer is the real one and the password is right, which
  // leaves the altered key as the only cause.
  wrapped.back() = static_cast<char>(wrapped.back() ^ 1);
  const nlohmann::json answer = {{"token", "t"}, {"expires_at", 1}, {"kdf_salt", account.kdf_salt},
                                 {"wrapped_key", crypto::base64_encode(std::string_view(wrapped))}};
  fakes::CloudScenario unopenable;
  unopenable.method = "POST";
  unopenable.path_prefix = "/cloud/login";
  unopenable.status = 200;
  unopenable.body = answer.dump();
  server_.cloud().push_scenario(unopenable);
  EXPECT_EQ(login_account(*other.db_, other.protector_, base(), "alice", "motdepasse").error().display(),
            "Mot de passe incorrect ou clé corrompue.");
  // The last login did receive a token with status 200, yet nothing may be stored until the
  // wrapped key has opened.
  EXPECT_TRUE(other.rows("SELECT key FROM app_settings WHERE key LIKE 'cloud%'").empty());
}

TEST_F(Account, TokensThatCannotGoInAHeaderAreRefused) {
  fakes::CloudScenario injected;
  injected.method = "POST";
  injected.path_prefix = "/cloud/register";
  injected.status = 200;
  // In a raw string the backslashes reach the JSON parser, which turns them into a real line break
  // inside the token. Placed in an Authorization header, that would begin a second header line.
  injected.body = R"({"token":"abc\r\nX-Evil: 1","expires_at":1})";
  server_.cloud().push_scenario(injected);
  auto r = register_account(*db_, protector_, base(), "alice", "motdepasse", "invitation-test");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(setting("cloud_token"));
}

TEST_F(Account, LogoutWithoutServerStillEndsTheSession) {
  ASSERT_TRUE(register_account(*db_, protector_, base(), "alice", "motdepasse", "invitation-test").ok());
  ASSERT_TRUE(store::set_app_setting(*db_, "cloud_last_sync_seq", "12").ok());
  ASSERT_TRUE(store::set_app_setting(*db_, "cloud_last_sync_at", "1700000000").ok());
  ASSERT_TRUE(store::set_app_setting(*db_, "cloud_auto_sync", "0").ok());
  ASSERT_TRUE(store_synced_hash(*db_, "project:p1", "h").ok());
  // With the server stopped the token cannot be revoked, but the local session must end and the
  // call still report success.
  server_.stop();
  auto status = logout_account(*db_, protector_, base());
  ASSERT_TRUE(status.ok()) << status.error().display();
  EXPECT_EQ(to_json(*status).dump(),
            R"({"logged_in":false,"account":null,"last_sync_at":1700000000,"auto_sync":false})");
  // Only the automatic sync choice and the date of the last sync outlive the logout. The token,
  // the account, the keys and the sync position go, and so do the synced hashes.
  EXPECT_EQ(rows("SELECT key FROM app_settings WHERE key LIKE 'cloud%' ORDER BY key"),
            (std::vector<std::string>{"cloud_auto_sync", "cloud_last_sync_at"}));
  EXPECT_TRUE(list_synced_keys(*db_)->empty());
}

TEST_F(Account, LogoutRevokesTheTokenAtTheServer) {
  ASSERT_TRUE(register_account(*db_, protector_, base(), "alice", "motdepasse", "invitation-test").ok());
  EXPECT_EQ(server_.cloud().live_tokens(), 1u);
  ASSERT_TRUE(logout_account(*db_, protector_, base()).ok());
  EXPECT_EQ(server_.cloud().live_tokens(), 0u);
  const auto last = server_.cloud().requests().back();
  EXPECT_EQ(last.path, "/nvs/api/v1/cloud/logout");
  // The logout request carries the token, so it has to be read before the local settings are
  // removed.
  EXPECT_EQ(last.authorization.rfind("Bearer jeton-", 0), 0u);
}

TEST_F(Account, LoginIntoAnotherAccountForgetsTheOldSyncPosition) {
  ASSERT_TRUE(register_account(*db_, protector_, base(), "alice", "motdepasse", "invitation-test").ok());
  ASSERT_TRUE(register_account(*db_, protector_, base(), "bruno", "motdepasse", "invitation-test").ok());
  // Registering bruno made him the current account; this login brings alice back before her sync
  // position and hash are written.
  ASSERT_TRUE(login_account(*db_, protector_, base(), "alice", "motdepasse").ok());
  ASSERT_TRUE(store::set_app_setting(*db_, "cloud_last_sync_seq", "40").ok());
  ASSERT_TRUE(store_synced_hash(*db_, "project:p1", "h").ok());

  ASSERT_TRUE(login_account(*db_, protector_, base(), "alice", "motdepasse").ok());  // the same account keeps them
  EXPECT_EQ(setting("cloud_last_sync_seq"), "40");
  EXPECT_EQ(list_synced_keys(*db_)->size(), 1u);

  ASSERT_TRUE(login_account(*db_, protector_, base(), "bruno", "motdepasse").ok());
  // A position counts changes within one account. Keeping 40 for bruno would make the next sync
  // skip his changes up to that number.
  EXPECT_FALSE(setting("cloud_last_sync_seq"));
  EXPECT_TRUE(list_synced_keys(*db_)->empty());
}

TEST_F(Account, ALoginOrLogoutThatFailsHalfWayLeavesTheFormerSessionWhole) {
  ASSERT_TRUE(register_account(*db_, protector_, base(), "bruno", "motdepasse", "invitation-test").ok());
  // Alice registers last, so the stored session is hers, while bruno exists on the server and his
  // login can fail only in the local store.
  ASSERT_TRUE(register_account(*db_, protector_, base(), "alice", "motdepasse", "invitation-test").ok());
  ASSERT_TRUE(store::set_app_setting(*db_, "cloud_last_sync_seq", "40").ok());
  ASSERT_TRUE(store_synced_hash(*db_, "project:p1", "h").ok());
  const auto session = rows("SELECT key, value FROM app_settings WHERE key LIKE 'cloud%' ORDER BY key");

  // The store refuses the last setting of the login (the data key), then the removal of the salt.
  rows(
      "CREATE TEMP TRIGGER plein BEFORE INSERT ON app_settings WHEN NEW.key = 'cloud_data_key' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  // RAISE(ABORT) undoes only the statement that failed. The settings written before it return to
  // their former values only if the whole login is one transaction that gets rolled back.
  EXPECT_FALSE(login_account(*db_, protector_, base(), "bruno", "motdepasse").ok());
  // The trigger has to go before the next one is created under the same name, and before the final
  // login, which inserts the same key.
  rows("DROP TRIGGER temp.plein");
  rows(
      "CREATE TEMP TRIGGER plein BEFORE DELETE ON app_settings WHEN OLD.key = 'cloud_kdf_salt' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  EXPECT_FALSE(logout_account(*db_, protector_, base()).ok());
  rows("DROP TRIGGER temp.plein");
  // One comparison covers both failures: keys and values must equal the snapshot taken before the
  // failed login and logout.
  EXPECT_EQ(rows("SELECT key, value FROM app_settings WHERE key LIKE 'cloud%' ORDER BY key"), session);
  EXPECT_EQ(*list_synced_keys(*db_), std::vector<std::string>{"project:p1"});

  // The same login succeeds once the triggers are gone, so the failed calls left nothing behind
  // that blocks later writes.
  ASSERT_TRUE(login_account(*db_, protector_, base(), "bruno", "motdepasse").ok());
  EXPECT_EQ(setting("cloud_account"), "bruno");
  EXPECT_FALSE(setting("cloud_last_sync_seq"));
  EXPECT_TRUE(list_synced_keys(*db_)->empty());
}

TEST_F(Account, StatusReadsItsSettingsLeniently) {
  ASSERT_TRUE(store::set_app_setting(*db_, "cloud_account", "alice").ok());
  ASSERT_TRUE(store::set_app_setting(*db_, "cloud_last_sync_at", "hier").ok());
  ASSERT_TRUE(store::set_app_setting(*db_, "cloud_auto_sync", "oui").ok());
  // An account name alone does not make a session. A date that is not a number reads as null and
  // an unknown switch value as false, without an error.
  EXPECT_EQ(to_json(*read_cloud_status(*db_)).dump(),
            R"({"logged_in":false,"account":"alice","last_sync_at":null,"auto_sync":false})");
  ASSERT_TRUE(store::set_app_setting(*db_, "cloud_last_sync_at", "+17").ok());
  EXPECT_EQ(read_cloud_status(*db_)->last_sync_at, 17);
  EXPECT_EQ(decode_data_key(protector_, "pas du base64!").error().display(), "Clé locale corrompue.");
  // A key stored in the clear by an earlier version still reads; a protected one that does not open does not.
  const std::string key(32, 'k');
  EXPECT_EQ(*decode_data_key(protector_, crypto::base64_encode(std::string_view(key))), key);
  // "AAAA" is valid Base64, so the prefix decides here: a value marked as protected must never be
  // taken for a clear key when it fails to open.
  EXPECT_EQ(decode_data_key(protector_, "nvsprot1:AAAA").error().display(), "Clé locale corrompue.");
}

}  // namespace
}  // namespace nvs::cloud
