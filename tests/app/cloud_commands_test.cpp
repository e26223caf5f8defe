#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "cloud/account.h"
#include "crypto/base64.h"
#include "platform/protector.h"
#include "dispatcher_fixture.h"
#include "fakes/fake_cloud.h"
#include "store/demo_project.h"
#include "store/queries.h"
#include "store/settings.h"

namespace nvs::testing {
namespace {

class CloudCommands : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    ::setenv("NVS_SERVER_ORIGIN", server.origin().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NVS_SERVER_ORIGIN");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fakes::FakeCloudServer server;
};

TEST_F(CloudCommands, PreferencesOfProjectsAndDemo) {
  EXPECT_EQ(ok("cloud_project_prefs"), Json::array());
  auto created = store::create_project_record(state->db, "Combe");
  ASSERT_TRUE(created.ok());
  auto demo = store::create_demo_project(state->db, UtcInstant{1700000000, 0});
  ASSERT_TRUE(demo.ok());
  const std::string id = created->id;

  auto prefs = ok("cloud_project_prefs");
  ASSERT_EQ(prefs.size(), 2u);
  for (const auto& p : prefs) {
    EXPECT_TRUE(p["excluded"].is_null());
    EXPECT_EQ(p["demo"].get<bool>(), p["id"] == demo->id);
  }
  EXPECT_TRUE(ok("cloud_set_project_excluded", R"({"project_id":")" + id + R"(","excluded":false})").is_null());
  ok("cloud_set_project_excluded", R"({"project_id":")" + demo->id + R"(","excluded":true})");
  EXPECT_EQ(refused("cloud_set_project_excluded", R"({"project_id":")" + demo->id + R"(","excluded":false})"),
            "Un projet d'exemple n'est jamais synchronisé vers le Cloud.");
  EXPECT_EQ(*store::get_app_setting(state->db, store::cloud_exclude_key(demo->id)), std::optional<std::string>("1"));
  for (const auto& p : ok("cloud_project_prefs")) EXPECT_EQ(p["excluded"].get<bool>(), p["id"] == demo->id);

  EXPECT_TRUE(ok("cloud_set_auto_sync", R"({"enabled":false})").is_null());
  EXPECT_FALSE(ok("cloud_status")["auto_sync"].get<bool>());
  ok("cloud_set_auto_sync", R"({"enabled":true})");
  EXPECT_TRUE(ok("cloud_status")["auto_sync"].get<bool>());
}

TEST_F(CloudCommands, AccountThroughTheCommandsKeepsSecretsOutOfTheDatabaseFile) {
  auto status = ok("cloud_register", R"({"account":" Alice ","password":"un mot de passe","invite":"invitation-test"})");
  EXPECT_EQ(status.dump(), R"({"logged_in":true,"account":"alice","last_sync_at":null,"auto_sync":true})");
  EXPECT_EQ(refused("cloud_login", R"({"account":"alice","password":"pas le bon"})"),
            "Identifiant ou mot de passe incorrect.");
  EXPECT_EQ(refused("cloud_login", R"({"account":"alice","password":"court"})"),
            "Mot de passe invalide : 8 à 30 caractères requis.");
  ASSERT_EQ(ok("cloud_login", R"({"account":"ALICE","password":"un mot de passe"})")["account"], "alice");

  // What the server issued and what opens the records must not be readable in the store's files.
  std::string token;
  for (const auto& r : server.cloud().requests())
    if (!r.authorization.empty()) token = r.authorization;
  auto stored_key = store::get_app_setting(state->db, "cloud_data_key");
  ASSERT_TRUE(stored_key.ok() && stored_key->has_value());
  auto data_key = cloud::decode_data_key(platform::SecretProtector::for_current_user(), **stored_key);
  ASSERT_TRUE(data_key.ok());
  const auto stored_token = *store::get_app_setting(state->db, "cloud_token");
  ASSERT_TRUE(stored_token);
  EXPECT_EQ(stored_token->rfind("nvsprot1:", 0), 0u);
  EXPECT_EQ(stored_key->value().rfind("nvsprot1:", 0), 0u);

  auto token_plain = cloud::read_cloud_token(state->db, platform::SecretProtector::for_current_user());
  ASSERT_TRUE(token_plain.ok() && token_plain->has_value());
  ok("cloud_status");
  std::string files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "data")) {
    std::ifstream in(entry.path(), std::ios::binary);
    files += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(files.find(**token_plain), std::string::npos);
  EXPECT_EQ(files.find(*data_key), std::string::npos);
  EXPECT_EQ(files.find(crypto::base64_encode(std::string_view(*data_key))), std::string::npos);

  auto out = ok("cloud_logout");
  EXPECT_EQ(out.dump(), R"({"logged_in":false,"account":null,"last_sync_at":null,"auto_sync":true})");
  EXPECT_EQ(server.cloud().live_tokens(), 1u);  // the registration's; the login's was revoked
}

// The local protection key lost, then replaced by another: the status tells why the session no
// longer opens and how to go on; a new login opens it again.
TEST_F(CloudCommands, StatusTellsWhenTheSessionNoLongerOpensHere) {
  ok("cloud_register", R"({"account":"alice","password":"un mot de passe","invite":"invitation-test"})");
  EXPECT_TRUE(ok("cloud_status")["session_error"].is_null());
  const auto key_file = platform::default_protector_key_file();
  ASSERT_TRUE(key_file);
  const std::string lost = "Impossible de relire la session du compte Cloud : la clé locale de protection (" +
                           key_file->string() + ") est absente ou a été remplacée (autre poste ou autre compte). "
                           "Reconnectez-vous.";

  std::filesystem::remove(*key_file);
  auto status = ok("cloud_status");
  EXPECT_TRUE(status["logged_in"].get<bool>());
  EXPECT_EQ(status["session_error"], lost);
  EXPECT_EQ(refused("cloud_sync"), lost);

  ASSERT_TRUE(platform::SecretProtector(*key_file).protect("une autre clé").ok());  // a fresh key in its place
  EXPECT_EQ(ok("cloud_status")["session_error"], lost);
  ok("cloud_login", R"({"account":"alice","password":"un mot de passe"})");
  EXPECT_TRUE(ok("cloud_status")["session_error"].is_null());
  EXPECT_TRUE(ok("cloud_sync").is_object());
}

// Keeps every event sent to the page.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(CloudCommands, SyncAnswersItsOutcomeAndAlwaysClosesTheProgress) {
  auto sink = std::make_shared<RecordingSink>();
  ctx.events = sink;
  dispatcher = std::make_unique<Dispatcher>(ctx);

  EXPECT_EQ(refused("cloud_sync"), "Aucun compte Cloud configuré. Connectez-vous d'abord.");
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "cloud-progress-end");
  EXPECT_TRUE(sink->events[0].second.is_null());

  ok("cloud_register", R"({"account":"alice","password":"un mot de passe","invite":"invitation-test"})");
  auto project = ok("create_project", R"({"name":"Combe"})");
  sink->events.clear();
  auto out = ok("cloud_sync");
  EXPECT_EQ(out.dump(),
            R"j({"uploaded":1,"downloaded":0,"deleted":0,"details":["1 élément(s) envoyé(s)","0 élément(s) reçu(s)"]})j");
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].first, "cloud-progress");
  EXPECT_EQ(sink->events[0].second.dump(),
            R"({"phase":"envoi","projet":"Combe","label":"Projet « Combe »","done":0,"total":0})");
  EXPECT_EQ(sink->events[1].first, "cloud-progress-end");
  EXPECT_EQ(server.cloud().records("alice").count("project:" + project["id"].get<std::string>()), 1u);
}

}  // namespace
}  // namespace nvs::testing
