// The update check against the fake update API: settings, the off mode, offers and their
// refusals, and the addresses allowed to reach the browser.

#include <gtest/gtest.h>

#include "fakes/fake_update.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/sandbox.h"
#include "support/test_ca.h"
#include "update/update_check.h"

namespace nvs::update {
namespace {

using fakes::FakeServer;
using fakes::kUpdateService;
using fakes::Scenario;
using fakes::update_offer_scenario;

// The update check runs against a local fake server and a freshly migrated settings database. A
// test stores settings, queues an answer, calls check() and then looks at the JSON or error
// returned, the requests the server received and the settings left behind. Both the server and the
// database live in the fixture, so several checks in one test share their state. The tests after
// the fixture call the HTTPS query, the reading of settings and the address filter directly.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = store::open_database_file(dir_.path() / "nivaloe.db");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(store::migrate_schema(*conn).ok());
    db_ = std::make_unique<store::Db>(std::move(*conn));
    fakes::add_all_services(server_);
    ASSERT_TRUE(server_.start());
  }

  Result<Json, AppError> check(bool manual) {
    // The empty second member means no extra certificate authority, which is enough for the plain
    // fake server.
    const UpdateServer s{server_.base_url(), {}};
    // check_for_update receives the query as a callback, which lets the test choose the server
    // while the real settings logic runs.
    return check_for_update(*db_, manual, [&](bool beta) { return query_update_server(beta, s); });
  }
  std::string failure(bool manual = true) {
    auto r = check(manual);
    // An unexpected success gives a text that matches no expected error, and shows the answer in
    // the failure message.
    return r ? "réussi : " + r->dump() : r.error().display();
  }
  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(store::set_app_setting(*db_, key, value)); }
  // The dereference removes the result of the database call; the optional that remains is empty
  // when the key was never stored.
  std::optional<std::string> get(std::string_view key) { return *store::get_app_setting(*db_, key); }
  // Links must belong to the server that made the offer, so the accepted prefix is built from the
  // fake server's own address.
  std::string downloads() const { return server_.base_url() + "/nvs/downloads/"; }

  nvs::testing::ScratchDir dir_;
  std::unique_ptr<store::Db> db_;
  FakeServer server_;
};

TEST_F(UpdateCheckTest, OffModeSendsNothingUnlessAskedByHand) {
  set(kModeSetting, " off ");
  // The mode was stored as " off " and still counts as off, so surrounding spaces are ignored. An
  // automatic check then answers "checked":false.
  auto r = check(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"current_version":"0.6.2-beta.1","available":null,"skipped":false,"checked":false})");
  EXPECT_TRUE(server_.requests(kUpdateService).empty());
  // A check that was not made must not leave a check time.
  EXPECT_FALSE(get(kLastCheckSetting));

  // The same setting does not stop a check made by hand. Its request carries the platform, the
  // architecture and the running version in the path, and no query on the default stable channel.
  ASSERT_TRUE(check(true));
  ASSERT_EQ(server_.requests(kUpdateService).size(), 1u);
  EXPECT_EQ(server_.requests(kUpdateService)[0].path, "/nvs/api/v1/update/linux/x86_64/0.6.2-beta.1");
  EXPECT_EQ(server_.requests(kUpdateService)[0].query, "");
}

TEST_F(UpdateCheckTest, NoUpdateRecordsTheCheckTime) {
  set(kChannelSetting, "beta");
  // No answer was queued, so the fake server replies with no update; that still counts as a
  // completed check.
  auto r = check(false);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dump(), R"({"current_version":"0.6.2-beta.1","available":null,"skipped":false,"checked":true})");
  EXPECT_EQ(server_.requests(kUpdateService).at(0).query, "channel=beta");
  auto s = read_update_settings(*db_);
  ASSERT_TRUE(s && s->last_check_at);
  // The clock is read twice, at different moments, so the two times are compared with a margin of
  // 60 seconds.
  EXPECT_NEAR(static_cast<double>(*s->last_check_at), static_cast<double>(std::time(nullptr)), 60);
}

TEST_F(UpdateCheckTest, OfferIsHandedOnWithNotesCutToFourThousandCharacters) {
  std::string notes;
  // Each "é" takes two bytes in UTF-8. The 5000 characters are cut to 4000, which makes the 8000
  // bytes expected below; a cut counted in bytes would give 4000.
  for (int i = 0; i < 5000; ++i) notes += "é";
  set(kSkippedSetting, "0.7.0");
  server_.queue(kUpdateService, update_offer_scenario("0.7.0", downloads() + "nivaloe-0.7.0.nvs", notes));
  auto r = check(true);
  ASSERT_TRUE(r) << r.error().display();
  // The version equals the skipped one, yet the offer is still returned with a flag, leaving the
  // choice to the caller.
  EXPECT_TRUE((*r)["skipped"].get<bool>());
  const Json& offer = (*r)["available"];
  EXPECT_EQ(offer["version"], "0.7.0");
  EXPECT_EQ(offer["notes"].get<std::string>().size(), 8000u);
  EXPECT_EQ(offer["pub_date"], nullptr);
  EXPECT_EQ(offer["prerelease"], false);

  // "0.7.0+build5" differs from the stored "0.7.0", so it is not skipped, even though build
  // metadata has no weight in semantic version order.
  server_.queue(kUpdateService, update_offer_scenario("0.7.0+build5", downloads() + "x.nvs", "", "2030-01-01"));
  r = check(true);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)["skipped"].get<bool>());
  EXPECT_EQ((*r)["available"]["notes"], "");
  EXPECT_EQ((*r)["available"]["pub_date"], "2030-01-01");
}

TEST_F(UpdateCheckTest, RefusedAnswersLeaveTheSettingsUnchanged) {
  const std::string prefix = "Vérification des mises à jour impossible : ";
  const std::string link = prefix + "lien de téléchargement hors du domaine attendu, ignoré";
  Scenario server_error;
  server_error.status = 500;
  server_error.body = "boom";
  Scenario not_json;
  not_json.body = "<html>";
  struct Case {
    Scenario scenario;
    std::string expected;
  };
  // Version 0.6.2 is newer than the running 0.6.2-beta.1, so the link does get checked: another
  // host, a length of exactly 301 characters and a ".." segment are each refused. The version
  // cases use a good link, so the leading "v" or the missing third number is what fails.
  const std::vector<Case> cases = {
      {update_offer_scenario("0.6.2", "https://ailleurs.example/nvs/downloads/x.nvs"), link},
      {update_offer_scenario("0.6.2", downloads() + std::string(301 - downloads().size(), 'a')), link},
      {update_offer_scenario("0.6.2", downloads() + "../x.nvs"), link},
      {update_offer_scenario("v0.7.0", downloads() + "x.nvs"), prefix + "numéro de version invalide : v0.7.0"},
      {update_offer_scenario("0.7", downloads() + "x.nvs"), prefix + "numéro de version invalide : 0.7"},
      {server_error, prefix + "statut HTTP 500"},
      {not_json, prefix + "réponse illisible ("},
  };
  for (const auto& c : cases) {
    // Each queued answer serves one request, so it is queued just before its check.
    server_.queue(kUpdateService, c.scenario);
    const std::string got = failure();
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  // None of the refused answers above recorded a check time.
  EXPECT_FALSE(get(kLastCheckSetting));

  // Garbled answers near the 64 KiB cap: the error quotes at most 300 characters of them.
  Scenario garbage;
  // The answers stay under the cap of 65536 bytes: 60001 here, and 30000 accents of two bytes each
  // in long_field. They are therefore read whole and fail on their content, not on their size.
  garbage.body = "\"" + std::string(60000, 'x');  // a string never closed
  Scenario long_version = update_offer_scenario(std::string(60000, 'v'), downloads() + "x.nvs");
  Scenario long_field = update_offer_scenario("0.7.0", downloads() + "x.nvs");
  std::string accents;
  for (int i = 0; i < 30000; ++i) accents += "é";
  // The url is a number instead of a string, so the answer is valid JSON with a wrong type.
  long_field.body = R"({"version":")" + accents + R"(","url":1})";
  for (const Scenario& s : {garbage, long_version, long_field}) {
    server_.queue(kUpdateService, s);
    const std::string got = failure();
    EXPECT_TRUE(got.starts_with(prefix)) << got.substr(0, 200);
    // The bound allows 300 quoted characters of two bytes each, plus 200 bytes for the rest of the
    // message.
    EXPECT_LT(got.size(), prefix.size() + 300 * 2 + 200) << got.substr(0, 200);
  }

  // Not newer: no offer, and the address is not even looked at.
  for (const char* version : {"0.6.2-beta.1", "0.6.1"}) {
    server_.queue(kUpdateService, update_offer_scenario(version, "https://ailleurs.example/"));
    auto r = check(true);
    ASSERT_TRUE(r) << version;
    EXPECT_EQ((*r)["available"], nullptr);
  }
}

TEST(UpdateCheckOverHttps, TrustsTheCaHandedToTheClient) {
  nvs::testing::TestCa ca;
  FakeServer server;
  // TLS is set up before the server starts and before its base address is used in the offer.
  server.use_tls(ca.cert, ca.key);
  fakes::add_update_service(server);
  ASSERT_TRUE(server.start());
  server.queue(kUpdateService, update_offer_scenario("0.8.0-beta.2", server.base_url() + "/nvs/downloads/a.nvs"));
  auto offer = query_update_server(true, UpdateServer{server.base_url(), ca.pem});
  ASSERT_TRUE(offer) << offer.error();
  // The first check was for a failed request; this one is for a successful answer that holds no
  // offer.
  ASSERT_TRUE(*offer);
  EXPECT_TRUE((*offer)->prerelease);
  // Without the test authority the certificate is not trusted. An answer with no offer would still
  // be a success, so a false result means that the request itself failed.
  EXPECT_FALSE(query_update_server(false, UpdateServer{server.base_url(), {}}));
}

TEST(UpdateSettingsText, StoredValuesAreReadAsTheyAre) {
  nvs::testing::ScratchDir dir;
  auto conn = store::open_database_file(dir.path() / "nivaloe.db");
  ASSERT_TRUE(conn.ok() && store::migrate_schema(*conn).ok());
  store::Db db(std::move(*conn));
  auto json = [&] { return update_settings_json(*read_update_settings(db)).dump(); };
  // An empty database gives the defaults: notify, stable and no stored values.
  EXPECT_EQ(json(),
            R"({"mode":"notify","channel":"stable","current_version":"0.6.2-beta.1","current_is_prerelease":true,"skipped_version":null,"last_check_at":null})");
  ASSERT_TRUE(store::set_app_setting(db, kModeSetting, "OFF"));
  ASSERT_TRUE(store::set_app_setting(db, kChannelSetting, " beta\n"));
  ASSERT_TRUE(store::set_app_setting(db, kSkippedSetting, " 0.7.0 "));
  ASSERT_TRUE(store::set_app_setting(db, kLastCheckSetting, "+1700000000"));
  // "OFF" in capitals is not recognised and falls back to notify, while " beta\n" is trimmed and
  // accepted. The skipped version keeps its spaces, and a plus sign is allowed before the time.
  EXPECT_EQ(json(),
            R"({"mode":"notify","channel":"beta","current_version":"0.6.2-beta.1","current_is_prerelease":true,"skipped_version":" 0.7.0 ","last_check_at":"2023-11-14T22:13:20Z"})");
  // Text, a trailing space, an empty value and a number too large for 64 bits are read as no check
  // time, without making the settings unreadable.
  for (const char* bad : {"abc", "1 ", "", "99999999999999999999"}) {
    ASSERT_TRUE(store::set_app_setting(db, kLastCheckSetting, bad));
    EXPECT_FALSE(read_update_settings(db)->last_check_at) << bad;
  }
}

TEST(DownloadUrl, OnlyTheDownloadsFolderAndTheDownloadPage) {
  const std::string o = "https://nivaloe.invalid";
  const std::string page = o + "/nvs/download/?maj=";
  // Two forms are allowed: a file in the downloads folder, and the download page followed by a
  // complete version, with or without a prerelease part.
  for (const std::string& ok : {o + "/nvs/downloads/nivaloe-0.7.0.nvs", page + "0.7.0-beta.2", page + "0.7.0"})
    EXPECT_TRUE(check_download_url(ok, o)) << ok;
  // The page refuses extra characters after the version, a two-part version and a version of 41
  // characters. The folder refuses "..", another host and an overlong address, and the parent
  // folder alone is not enough.
  for (const std::string& bad : {page + "0.7.0;x", page + "0.7", page + "0.7.0-" + std::string(35, 'a'),
                                 o + "/nvs/downloads/../x", std::string("https://autre.example/nvs/downloads/x.nvs"), o + "/nvs/",
                                 o + "/nvs/downloads/" + std::string(300, 'a')}) {
    auto r = check_download_url(bad, o);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Adresse de téléchargement non autorisée : " + bad);
  }
}

}  // namespace
}  // namespace nvs::update
