// Undo and redo on one device after another device changed the same data and both synced through
// the cloud: a step whose series, point or project is gone lets the older ones go, and a step
// whose readings were re-timed elsewhere touches its own readings only.

#include <cstdlib>

#include "dispatcher_fixture.h"
#include "fakes/fake_cloud.h"

namespace nvs::testing {
namespace {

constexpr std::int64_t kMarch5 = 1709596800;  // 2024-03-05T00:00:00Z
constexpr std::int64_t kHour = 3600;

// One device: the commands of the page over a data folder of its own.
class Device : public DispatcherTest {
 public:
  void TestBody() override {}
  void start() { SetUp(); }
  using DispatcherTest::ok;
  using DispatcherTest::refused;
  using DispatcherTest::vercors_and_combe;

  void exec(const std::string& text) {
    auto done = raw_conn().exec(text);
    release_conn();
    ASSERT_TRUE(done.ok()) << text << "\n-> " << done.error().message;
  }
  std::string sql(const std::string& text) { return scalar_sql(text); }
  std::string id_at(const std::string& series, int hour) {
    return sql("SELECT id FROM measurements WHERE series_id = " + q(series) +
               " AND timestamp_utc = " + std::to_string(kMarch5 + hour * kHour));
  }
  // "HH=value" of each reading of a series in time order, "*" after a value corrected by hand.
  std::string readings(const std::string& series) {
    return sql(
        "SELECT COALESCE(group_concat(r, ' '), '') FROM (SELECT strftime('%H', timestamp_utc, 'unixepoch') "
        "|| "
        "'=' || CAST(temperature_celsius AS TEXT) || CASE WHEN corrected_at IS NULL THEN '' ELSE '*' END AS "
        "r "
        "FROM measurements WHERE series_id = " +
        q(series) + " ORDER BY timestamp_utc)");
  }
  void correct(const std::string& series, int hour, double celsius) {
    ok("set_measurement_temperature", R"({"series_id":)" + q(series) + R"(,"id":)" + id_at(series, hour) +
                                          R"(,"celsius":)" + std::to_string(celsius) + "}");
  }
  void delete_reading(const std::string& series, int hour) {
    EXPECT_EQ(ok("delete_measurements",
                 R"({"series_id":)" + q(series) + R"(,"ids":[)" + id_at(series, hour) + "]}"),
              1);
  }
  void sync() {
    const Json out = ok("cloud_sync");
    EXPECT_TRUE(out.is_object()) << out.dump();
  }
};

// Devices A and B of one account. A holds project "Vercors" (point "Combe", series "s": 5 March
// 2024 at 09:00 to 12:00, valued 1 to 4, raw time = instant) and project "Autre" (point "Col",
// series "o", the same hours valued 5 to 8); B received both.
class UndoRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NVS_SERVER_ORIGIN", server.origin().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (config.path() / "config").c_str(), 1);
    a.start();
    b.start();
    ASSERT_TRUE(a.ok("cloud_register",
                     R"({"account":"alice","password":"un mot de passe","invite":"invitation-test"})")
                    .is_object());
    ASSERT_TRUE(b.ok("cloud_login", R"({"account":"alice","password":"un mot de passe"})").is_object());
    std::tie(vercors, combe) = a.vercors_and_combe();
    add_series("s", combe, 1);
    a.exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('autre', 'Autre', 0, 0)");
    a.exec(
        "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) VALUES ('col', "
        "'autre', 'Col', 45, 5, 'Cat1', 0)");
    add_series("o", "col", 5);
    a.sync();
    b.sync();
    ASSERT_EQ(b.readings("s"), "09=1.0 10=2.0 11=3.0 12=4.0");
    ASSERT_EQ(b.readings("o"), "09=5.0 10=6.0 11=7.0 12=8.0");
  }
  void TearDown() override {
    ::unsetenv("NVS_SERVER_ORIGIN");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  void add_series(const std::string& id, const std::string& point, int first_value) {
    a.exec("INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES (" + q(id) +
           ", " + q(point) + ", 'ElitechImport', 'Primary', 0)");
    for (int h = 9; h <= 12; ++h) {
      const std::string ts = std::to_string(kMarch5 + h * kHour);
      a.exec(
          "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES (" +
          q(id) + ", " + ts + ", " + ts + ", " + std::to_string(first_value + h - 9) + ")");
    }
  }

  // A recalibrates series "s" by one hour and syncs; with `series_document_fails`, the series
  // document is refused once by the server, so its months reach B before it.
  void recalibrate_on_a(bool series_document_fails) {
    a.ok("recalibrate_series", R"({"series_id":"s","clock_offset_seconds":3600})");
    if (series_document_fails) {
      fakes::CloudScenario refused;
      refused.method = "PUT";
      refused.path_prefix = "/cloud/records/series:s";
      server.cloud().push_scenario(refused);
    }
    a.sync();
    b.sync();
  }

  fakes::FakeCloudServer server;
  ScratchDir config{"nvs-undo-remote"};
  Device a, b;
  std::string vercors, combe;
};

const char kShifted[] = "10=1.0 11=2.0 12=3.0 13=4.0";

struct GoneCase {
  const char* name;
  const char* b_deletes;  // on B, the newest step
  const char* a_deletes;  // on A, then both sync
  const char* refusal;
};

const GoneCase kGone[] = {
    {"reading_then_its_series", "delete_measurements", R"({"series_id":"s"})",
     "Annulation impossible : la série de ces mesures n'existe plus (supprimée ici ou sur un autre "
     "appareil)."},
    {"series_then_its_point", "delete_series", R"({"point_id":"POINT"})",
     "Annulation impossible : la station de cette série n'existe plus (supprimée ici ou sur un autre "
     "appareil)."},
    {"point_then_its_project", "delete_point", R"({"project_id":"PROJECT"})",
     "Annulation impossible : le projet de cette station n'existe plus (supprimé ici ou sur un autre "
     "appareil)."},
};

class GoneElsewhere : public UndoRemote, public ::testing::WithParamInterface<GoneCase> {};

// B corrects a reading of "o", then deletes something of "Vercors"; A deletes what held it and both
// sync. B's first Ctrl+Z says why it cannot undo and changes nothing; the next goes past that step
// and undoes the correction, which then reaches A.
TEST_P(GoneElsewhere, CtrlZGoesPastTheStepAndUndoesTheOlderOne) {
  const GoneCase& c = GetParam();
  b.correct("o", 10, 16);
  if (std::string(c.b_deletes) == "delete_measurements") {
    b.delete_reading("s", 11);
  } else if (std::string(c.b_deletes) == "delete_series") {
    b.ok("delete_series", R"({"series_id":"s"})");
  } else {
    b.ok("delete_point", R"({"point_id":)" + q(combe) + "}");
  }
  std::string gone = c.a_deletes;
  if (auto at = gone.find("\"POINT\""); at != std::string::npos) gone.replace(at, 7, q(combe));
  if (auto at = gone.find("\"PROJECT\""); at != std::string::npos) gone.replace(at, 9, q(vercors));
  const std::string command = gone.find("series_id") != std::string::npos  ? "delete_series"
                              : gone.find("point_id") != std::string::npos ? "delete_point"
                                                                           : "delete_project";
  a.ok(command, gone);
  a.sync();
  b.sync();
  EXPECT_EQ(b.readings("s"), "");

  EXPECT_EQ(b.refused("undo_last"),
            std::string(c.refusal) +
                " Rien n'a été modifié. Faites de nouveau Ctrl+Z pour laisser cette étape de "
                "côté et annuler la précédente.");
  EXPECT_EQ(b.readings("o"), "09=5.0 10=16.0* 11=7.0 12=8.0");
  EXPECT_EQ(b.readings("s"), "");
  EXPECT_EQ(b.ok("undo_last"), "correction d'une valeur");
  EXPECT_EQ(b.readings("o"), "09=5.0 10=6.0 11=7.0 12=8.0");
  EXPECT_TRUE(b.ok("undo_last").is_null());

  b.sync();
  a.sync();
  EXPECT_EQ(a.readings("o"), "09=5.0 10=6.0 11=7.0 12=8.0");
  EXPECT_EQ(a.readings("s"), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, GoneElsewhere, ::testing::ValuesIn(kGone),
                         [](const ::testing::TestParamInfo<GoneCase>& p) {
                           return std::string(p.param.name);
                         });

class ReTimedElsewhere : public UndoRemote, public ::testing::WithParamInterface<bool> {};

// B deletes a reading and undoes it; A moves the series by one hour. B's Ctrl+Y deletes that
// reading at its new instant and nothing else. When the months arrived before the series document,
// B's identifiers name other readings: Ctrl+Y refuses until the series arrives.
TEST_P(ReTimedElsewhere, RedoDeletesItsOwnReadingOnly) {
  const bool months_first = GetParam();
  b.delete_reading("s", 10);
  EXPECT_EQ(b.ok("undo_last"), "suppression de 1 mesure(s)");
  recalibrate_on_a(months_first);
  EXPECT_EQ(b.readings("s"), kShifted);

  if (months_first) {
    EXPECT_EQ(
        b.refused("redo_last"),
        "Rétablissement impossible : une autre mesure occupe désormais l'instant 05/03/2024 10:00 UTC de la "
        "mesure à supprimer. Rien n'a été modifié. Elle est gardée. Faites de nouveau Ctrl+Y pour laisser "
        "cette étape de côté et rétablir la suivante.");
    EXPECT_EQ(b.readings("s"), kShifted);
    a.sync();
    b.sync();
  }
  EXPECT_EQ(b.ok("redo_last"), "suppression de 1 mesure(s)");
  EXPECT_EQ(b.readings("s"), "10=1.0 12=3.0 13=4.0");
  b.sync();
  a.sync();
  EXPECT_EQ(a.readings("s"), "10=1.0 12=3.0 13=4.0");
  EXPECT_EQ(b.ok("undo_last"), "suppression de 1 mesure(s)");
  EXPECT_EQ(b.readings("s"), kShifted);
}

// B corrects a reading and syncs; A moves the series by one hour. B's Ctrl+Z finds the corrected
// reading at its new instant, and its Ctrl+Y puts the correction back there, on both devices.
TEST_P(ReTimedElsewhere, UndoAndRedoOfACorrectionFollowTheReading) {
  const bool months_first = GetParam();
  b.correct("s", 10, 7.5);
  b.sync();
  a.sync();
  const std::string ids = b.sql(
      "SELECT group_concat(r) FROM (SELECT raw_timestamp || ':' || id AS r FROM measurements WHERE series_id "
      "= 's' ORDER BY raw_timestamp)");
  recalibrate_on_a(months_first);
  EXPECT_EQ(b.readings("s"), "10=1.0 11=7.5* 12=3.0 13=4.0");
  if (months_first) {
    // The month moved the correction onto the row then at 11:00, marked when it arrived: here a
    // minute after the correction.
    b.exec("UPDATE measurements SET corrected_at = corrected_at + 60 WHERE corrected_at IS NOT NULL");
  } else {
    EXPECT_EQ(b.sql("SELECT group_concat(r) FROM (SELECT raw_timestamp || ':' || id AS r FROM measurements "
                    "WHERE series_id = 's' ORDER BY raw_timestamp)"),
              ids)
        << "each reading keeps its identifier";
  }

  EXPECT_EQ(b.ok("undo_last"), "correction d'une valeur");
  EXPECT_EQ(b.readings("s"), kShifted);
  b.sync();
  a.sync();
  EXPECT_EQ(a.readings("s"), kShifted);
  EXPECT_EQ(b.ok("redo_last"), "correction d'une valeur");
  EXPECT_EQ(b.readings("s"), "10=1.0 11=7.5* 12=3.0 13=4.0");
  b.sync();
  a.sync();
  EXPECT_EQ(a.readings("s"), "10=1.0 11=7.5* 12=3.0 13=4.0");
}

INSTANTIATE_TEST_SUITE_P(Arrivals, ReTimedElsewhere, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "months_before_series" : "series_first");
                         });

// B deletes a reading and undoes it; A corrects that reading. B's Ctrl+Y refuses to delete a value
// it did not bring back, and the next Ctrl+Y goes past the step.
TEST_F(UndoRemote, RedoRefusesAReadingCorrectedOnTheOtherDevice) {
  b.delete_reading("s", 10);
  EXPECT_EQ(b.ok("undo_last"), "suppression de 1 mesure(s)");
  a.correct("s", 10, 9);
  a.sync();
  b.sync();
  ASSERT_EQ(b.readings("s"), "09=1.0 10=9.0* 11=3.0 12=4.0");
  EXPECT_EQ(b.refused("redo_last"),
            "Rétablissement impossible : la mesure du 05/03/2024 10:00 UTC a changé depuis son "
            "rétablissement. Rien "
            "n'a été modifié. Sa valeur actuelle est gardée. Faites de nouveau Ctrl+Y pour laisser cette "
            "étape de côté "
            "et rétablir la suivante.");
  EXPECT_TRUE(b.ok("redo_last").is_null());
  EXPECT_EQ(b.readings("s"), "09=1.0 10=9.0* 11=3.0 12=4.0");
}

}  // namespace
}  // namespace nvs::testing
