// The Infoclimat commands through the dispatcher against the fake Infoclimat service: the first
// fetch creates the series, a call inside the minimal interval is refused unless forced, settings.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/dispatcher_fixture.h"
#include "fakes/fake_infoclimat.h"
#include "platform/protector.h"
#include "relay/relay_settings.h"
#include "store/settings.h"
#include "store/queries.h"

namespace nvs::testing {
namespace {

// Gives each test a running fake service and one point "pt" in project "p", tied to station
// STATIC0479. Environment variables send the client to that service, so commands run through the
// dispatcher without a real network. Those variables and the working directory belong to the whole
// process, which is why TearDown has to put them back.
class InfoclimatCommands : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    fakes::add_infoclimat_service(server_);
    ASSERT_TRUE(server_.start());
    ::setenv("NVS_INFOCLIMAT_BASE_URL", server_.base_url().c_str(), 1);
    ::setenv("NVS_INFOCLIMAT_TOKEN", "cle-test", 1);
    // The request counter lives beside the key files: keep it in the scratch folder.
    old_cwd_ = std::filesystem::current_path();
    // The folder has to exist before the switch, since current_path() throws on a missing
    // directory.
    std::filesystem::create_directories(dir.path() / "cwd");
    std::filesystem::current_path(dir.path() / "cwd");
    ASSERT_TRUE(raw_conn().exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Projet', 1, 1)").ok());
    // The raw connection is given back before the store is used again through state->db; the tests
    // below do the same after their own raw write.
    release_conn();
    store::NewPoint f;
    f.project_id = "p";
    f.name = "Combe";
    f.latitude = 45;
    f.longitude = 5;
    f.category = "Cat1";
    f.infoclimat_station_id = "STATIC0479";
    // insert_point() takes the validated result, so the id "pt" given here is the one every
    // payload below refers to.
    auto p = store::validate_point_input("pt", UtcInstant{1000, 0}, f);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(store::insert_point(state->db, *p).ok());
  }
  void TearDown() override {
    // Without this the next test would start in this test's scratch folder and save it as its own
    // old_cwd_.
    std::filesystem::current_path(old_cwd_);
    ::unsetenv("NVS_INFOCLIMAT_BASE_URL");
    ::unsetenv("NVS_INFOCLIMAT_TOKEN");
  }

  fakes::FakeServer server_;
  std::filesystem::path old_cwd_;
};

TEST_F(InfoclimatCommands, FirstFetchCreatesTheSeriesThenTheIntervalGuards) {
  const Json first = ok("fetch_infoclimat", R"({"payload":{"point_id":"pt"}})");
  ASSERT_EQ(first.value("outcome", ""), "fetched") << first.dump();
  const Json& report = first["report"];
  EXPECT_EQ(report["created_series"], true);
  EXPECT_EQ(report["window_count"], 1);
  EXPECT_EQ(report["station_name"], "Station de test");
  EXPECT_EQ(report["data_license"], "CC BY-NC 4.0");
  // Seven days of 24 hourly rows make 168. They fit in one window because a request may cover up
  // to 7 days, hence a single recorded request.
  EXPECT_EQ(report["inserted"], 7 * 24);
  EXPECT_EQ(server_.requests(fakes::kInfoclimatService).size(), 1u);

  // Moves the last fetch back 600 seconds so the refusal has predictable numbers: 10 minutes
  // elapsed out of 60 leaves 50 to wait.
  ASSERT_TRUE(raw_conn().exec("UPDATE logger_series SET last_api_fetch_at = strftime('%s','now') - 600").ok());
  release_conn();
  EXPECT_EQ(refused("fetch_infoclimat", R"({"payload":{"point_id":"pt"}})"),
            "Dernier appel à l'API il y a 10 minute(s). L'intervalle minimal configuré est de 60 minute(s) : "
            "réessayez dans 50 minute(s), ou relancez en forçant.");
  // Still one request: the interval is checked before anything is sent.
  EXPECT_EQ(server_.requests(fakes::kInfoclimatService).size(), 1u);

  // Forcing passes the interval guard but reuses the existing series.
  const Json forced = ok("fetch_infoclimat", R"({"payload":{"point_id":"pt","force":true}})");
  ASSERT_EQ(forced.value("outcome", ""), "fetched") << forced.dump();
  EXPECT_EQ(forced["report"]["created_series"], false);
  EXPECT_EQ(forced["report"]["inserted"], 0);
  // The hours read again match the stored ones, so they count as unchanged and none is inserted.
  // Only a lower bound is checked, which leaves open how far back a refetch reaches.
  EXPECT_GE(forced["report"]["unchanged"].get<int>(), 24);

  const Json quota = ok("get_infoclimat_quota");
  // The first fetch and the forced one are counted; the refused call in between costs nothing.
  EXPECT_EQ(quota["requests_today"], 2);
  EXPECT_EQ(quota["max_daily_requests"], 5000);
}

TEST_F(InfoclimatCommands, ARelaySecretThatNoLongerOpensStopsOnlyTheRelay) {
  // A relay saved with its password under one local key; then the key is replaced (the data folder
  // moved to another account).
  const std::filesystem::path config = dir.path() / "config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Spelling out std::pair in the first entry lets the compiler deduce the element type for the
  // plain braces after it. The relay starts disabled, with "0".
  for (const auto& [key, value] : {std::pair{"ssh_relay_host", "relais.example"}, {"ssh_relay_user", "moi"},
                                   {"ssh_relay_auth_type", "password"}, {"ssh_relay_enabled", "0"}})
    ASSERT_TRUE(store::set_app_setting(state->db, key, value).ok());
  // Must run after XDG_CONFIG_HOME is set and before the key file is overwritten: a password
  // written under the new key would open normally and the test would prove nothing.
  ASSERT_TRUE(relay::write_secret_setting(state->db, platform::SecretProtector::for_current_user(),
                                          relay::kSshRelayPassword, "mot-de-passe")
                  .ok());
  write_file(config / "nivaloe" / "cle-locale", std::string(32, 'k'));
  // Built at run time because it contains the scratch path. The status carries it alone, while the
  // refusals further down embed it in their own text.
  const std::string named = "Impossible de relire le mot de passe du relai SSH : la clé locale de protection (" +
                            (config / "nivaloe" / "cle-locale").string() +
                            ") est absente ou a été remplacée (autre poste ou autre compte). Saisissez-le de "
                            "nouveau dans Paramètres → Relai serveur (SSH).";

  // Relay off: the direct fetch, the relay form and the shared quota all work.
  const Json fetched = ok("fetch_infoclimat", R"({"payload":{"point_id":"pt"}})");
  EXPECT_EQ(fetched.value("outcome", ""), "fetched") << fetched.dump();
  const Json status = ok("get_ssh_relay_status");
  EXPECT_EQ(status["host"], "relais.example");
  // An unreadable password is reported as no password plus a reason, and the status command still
  // succeeds so the form can be shown.
  EXPECT_EQ(status["has_password"], false);
  EXPECT_EQ(status["unreadable_secret"], named);
  EXPECT_EQ(ok("quota_partage", R"({"forcer":true})"), Json(nullptr));

  // Relay on: the features that need the password say which secret to type again; nothing is sent.
  ASSERT_TRUE(store::set_app_setting(state->db, "ssh_relay_enabled", "1").ok());
  // Taken before the refused call, to show afterwards that the count has not moved. That call is
  // forced so that the minimal interval, started by the fetch above, cannot be the cause of the
  // refusal.
  const auto requests = server_.requests(fakes::kInfoclimatService).size();
  EXPECT_NE(refused("fetch_infoclimat", R"({"payload":{"point_id":"pt","force":true}})").find(named),
            std::string::npos);
  EXPECT_EQ(server_.requests(fakes::kInfoclimatService).size(), requests);
  EXPECT_EQ(refused("quota_partage", R"({"forcer":true})"), "Quota partagé illisible : " + named);
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(InfoclimatCommands, SettingsAndBounds) {
  const Json settings = ok("infoclimat_settings");
  EXPECT_EQ(settings["refresh_min_minutes"], 60);
  EXPECT_EQ(settings["max_days_per_request"], 7);
  EXPECT_EQ(settings["key_file"], "Clee.API/API.Infoclimat.env");
  EXPECT_EQ(settings["key"]["configured"], true);
  EXPECT_EQ(ok("set_infoclimat_refresh_minutes", R"({"minutes":120})")["refresh_min_minutes"], 120);
  // 0 and 10081 sit just outside the accepted range; the upper limit is 7 * 24 * 60 = 10080
  // minutes.
  for (const char* bad : {"0", "-5", "10081"})
    EXPECT_EQ(refused("set_infoclimat_refresh_minutes", std::string(R"({"minutes":)") + bad + "}"),
              std::string("Intervalle hors bornes : ") + bad +
                  " minute(s). Attendu entre 1 et 10080 minutes (7 jours).");
  // The limit itself is accepted, so the range is inclusive at the top.
  EXPECT_EQ(ok("set_infoclimat_refresh_minutes", R"({"minutes":10080})")["refresh_min_minutes"], 10080);
}

}  // namespace
}  // namespace nvs::testing

namespace nvs::testing {
namespace {

using InfoclimatCorrections = InfoclimatCommands;

// A value corrected by hand survives the next fetch of the same period, and the report says so;
// undoing the correction gives the row back to the next fetch.
TEST_F(InfoclimatCorrections, HandCorrectionSurvivesARefetch) {
  ASSERT_EQ(ok("fetch_infoclimat", R"({"payload":{"point_id":"pt"}})").value("outcome", ""), "fetched");
  const std::string series = scalar_sql("SELECT id FROM logger_series");
  // The third newest hour, recent enough to lie in the period a forced refetch reads again; an
  // older row might never be compared with the service's value.
  const std::string id = scalar_sql("SELECT id FROM measurements ORDER BY timestamp_utc DESC LIMIT 1 OFFSET 2");
  // Read before the correction, as the same SQL text that the later comparisons use.
  const std::string fetched_value = scalar_sql("SELECT temperature_celsius FROM measurements WHERE id = " + id);
  EXPECT_TRUE(ok("set_measurement_temperature",
                 R"({"series_id":")" + series + R"(","id":)" + id + R"(,"celsius":-12.5})")
                  .is_null());

  struct Step {
    const char* name;
    const char* undo;  // before the fetch
    // Null means the value first fetched is expected, which is only known at run time.
    const char* value;
    // Expected number of hand-corrected rows the fetch leaves alone.
    int kept;
  };
  // The order matters: the second step undoes the correction that the first step's fetch has just
  // left in place. It also shows that undo_last still reaches the correction after a fetch has run
  // in between.
  const Step steps[] = {
      {"corrected value kept", nullptr, "-12.5", 1},
      {"undone correction refetched", "undo_last", nullptr, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.undo) ok(step.undo);
    const Json again = ok("fetch_infoclimat", R"({"payload":{"point_id":"pt","force":true}})");
    ASSERT_EQ(again.value("outcome", ""), "fetched") << again.dump();
    EXPECT_EQ(again["report"]["corrected_kept"], step.kept);
    // Zero in both steps, for different reasons: the corrected row is skipped, and once undone the
    // row already holds the value the service sends.
    EXPECT_EQ(again["report"]["updated"], 0);
    EXPECT_EQ(scalar_sql("SELECT temperature_celsius FROM measurements WHERE id = " + id),
              step.value ? step.value : fetched_value);
    // Still 168 rows: a refetch neither duplicates hours nor drops the corrected one.
    EXPECT_EQ(scalar_sql("SELECT COUNT(*) FROM measurements"), std::to_string(7 * 24));
  }
  // Redone, the correction is marked again and kept again.
  EXPECT_EQ(ok("redo_last"), "correction d'une valeur");
  // The mark that protects the row has to come back with the value, otherwise this fetch would
  // overwrite -12.5.
  const Json third = ok("fetch_infoclimat", R"({"payload":{"point_id":"pt","force":true}})");
  EXPECT_EQ(third["report"]["corrected_kept"], 1);
  EXPECT_EQ(scalar_sql("SELECT temperature_celsius FROM measurements WHERE id = " + id), "-12.5");
}

}  // namespace
}  // namespace nvs::testing
