// Undo and redo entries follow their rows through the restore of a deleted series, point or
// project and a change of the series' clock or date order; such a restore is written whole or not
// at all; a refused undo lets older steps go.

#include <cctype>
#include <ostream>
#include <tuple>

#include "dispatcher_fixture.h"

namespace nvs::testing {
namespace {

constexpr std::int64_t kMarch5 = 1709596800;  // 2024-03-05T00:00:00Z
constexpr std::int64_t kMay3 = 1714694400;    // 2024-05-03T00:00:00Z
constexpr std::int64_t kHour = 3600;

// One project, one point, one series "s" of six readings (raw time = instant, offset 0): 5 March
// and 3 May at 09:00, 10:00 and 11:00. Every day is at most 12, so day and month can be swapped.
// A second project's series, written after, holds the highest identifiers: rows written back never
// get their former identifiers again.
class UndoFollowsRows : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    std::tie(project, point) = vercors_and_combe();
    exec("INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES ('s', " + q(point) +
         ", 'ElitechImport', 'Primary', 0)");
    exec("INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES " +
         row(kMarch5 + 9 * kHour, -4.1) + ", " + row(kMarch5 + 10 * kHour, -4.0) + ", " +
         row(kMarch5 + 11 * kHour, -3.9) + ", " + row(kMay3 + 9 * kHour, 12.1) + ", " +
         row(kMay3 + 10 * kHour, 12.0) + ", " + row(kMay3 + 11 * kHour, 11.9));
    exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('autre', 'Autre', 0, 0)");
    exec(
        "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) VALUES ('pa', "
        "'autre', 'Col', 45, 5, 'Cat1', 0)");
    exec(
        "INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES ('o', 'pa', "
        "'ElitechImport', 'Primary', 0)");
    exec(
        "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES "
        "('o', "
        "0, 0, 1), ('o', 600, 600, 2)");
  }
  static std::string row(std::int64_t ts, double t) {
    return "('s', " + std::to_string(ts) + ", " + std::to_string(ts) + ", " + std::to_string(t) + ")";
  }

  std::string sql(const std::string& text) { return scalar_sql(text); }
  void exec(const std::string& text) {
    auto done = raw_conn().exec(text);
    release_conn();
    ASSERT_TRUE(done.ok()) << text << "\n-> " << done.error().message;
  }
  std::string id_at(std::int64_t ts) {
    return sql("SELECT id FROM measurements WHERE series_id = 's' AND timestamp_utc = " + std::to_string(ts));
  }
  // "MM-DD HH=value" of every reading in time order, "*" after a value corrected by hand.
  std::string readings() {
    return sql(
        "SELECT group_concat(r, ' ') FROM (SELECT strftime('%m-%d %H', timestamp_utc, 'unixepoch') || '=' || "
        "temperature_celsius || CASE WHEN corrected_at IS NULL THEN '' ELSE '*' END AS r FROM measurements "
        "WHERE series_id = 's' ORDER BY timestamp_utc)");
  }
  // "MM-DD HH=value" of the reading with this identifier, or "<no row>".
  std::string reading(const std::string& id) {
    return sql(
        "SELECT strftime('%m-%d %H', timestamp_utc, 'unixepoch') || '=' || temperature_celsius || CASE WHEN "
        "corrected_at IS NULL THEN '' ELSE '*' END FROM measurements WHERE id = " +
        id);
  }
  // Day and month aggregates that differ from the rows, after the statistics have refreshed them.
  std::string aggregates_off_rows() {
    ok("series_stats", R"({"series_id":"s"})");
    const std::string days =
        "SELECT day, n, ROUND(t_sum, 6), t_min, t_max, first_ts, last_ts FROM series_days WHERE series_id = "
        "'s'";
    const std::string from_rows =
        "SELECT timestamp_utc / 86400, COUNT(*), ROUND(SUM(temperature_celsius), 6), "
        "MIN(temperature_celsius), "
        "MAX(temperature_celsius), MIN(timestamp_utc), MAX(timestamp_utc) FROM measurements WHERE series_id "
        "= "
        "'s' GROUP BY 1";
    return sql("SELECT (SELECT COUNT(*) FROM (" + days + " EXCEPT " + from_rows +
               ")) + (SELECT COUNT(*) FROM (" + from_rows + " EXCEPT " + days +
               ")) + (SELECT COUNT(*) FROM series_months WHERE series_id = 's' "
               "AND n != (SELECT COUNT(*) FROM measurements WHERE series_id = 's' AND "
               "CAST(strftime('%Y%m', timestamp_utc, 'unixepoch') AS INTEGER) = month))");
  }

  std::string project, point;
};

struct Deletion {
  const char* name;
  const char* command;
  const char* label;
};
struct Repair {
  const char* name;
  const char* command;
  const char* args;
  // The readings once repaired, before anything is undone.
  const char* repaired;
  // Where the corrected reading (5 March 10:00 before the repair) then lies.
  const char* corrected_at;
};

const Deletion kDeletions[] = {
    {"series", "delete_series", "suppression d'une série (6 mesures)"},
    {"point", "delete_point", "suppression de la station « Combe »"},
    {"project", "delete_project", "suppression du projet « Vercors »"},
};
const Repair kRepairs[] = {
    {"recalibration", "recalibrate_series", R"({"series_id":"s","clock_offset_seconds":3600})",
     "03-05 10=-4.1 03-05 11=7.5* 03-05 12=-3.9 05-03 10=12.1 05-03 11=12.0 05-03 12=11.9", "03-05 11=7.5*"},
    {"date-order swap", "resolve_series_date_order", R"({"series_id":"s","swap":true})",
     "03-05 09=12.1 03-05 10=12.0 03-05 11=11.9 05-03 09=-4.1 05-03 10=7.5* 05-03 11=-3.9", "05-03 10=7.5*"},
};

class FollowsThrough : public UndoFollowsRows, public ::testing::WithParamInterface<std::tuple<int, int>> {};

// What a user does in sequence: a correction, the deletion of what holds it, Ctrl+Z, a repair of the
// series, then undo and redo of the correction, redo and undo of the deletion. Each step is read back
// from the store: the correction stays on its own reading, whichever reading now sits at its former
// instant, and the repair is never lost.
TEST_P(FollowsThrough, CorrectionStaysOnItsReading) {
  const Deletion& deletion = kDeletions[std::get<0>(GetParam())];
  const Repair& repair = kRepairs[std::get<1>(GetParam())];
  const std::string whose = deletion.command == std::string("delete_series") ? R"({"series_id":"s"})"
                            : deletion.command == std::string("delete_point")
                                ? R"({"point_id":)" + q(point) + "}"
                                : R"({"project_id":)" + q(project) + "}";
  const std::string original =
      "03-05 09=-4.1 03-05 10=-4.0 03-05 11=-3.9 05-03 09=12.1 05-03 10=12.0 05-03 11=11.9";
  ASSERT_EQ(readings(), original);

  const std::string first_id = id_at(kMarch5 + 10 * kHour);
  EXPECT_TRUE(ok("set_measurement_temperature", R"({"series_id":"s","id":)" + first_id + R"(,"celsius":7.5})")
                  .is_null());
  ok(deletion.command, whose);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements WHERE series_id = 's'"), "0");

  EXPECT_EQ(ok("undo_last"), deletion.label);
  const std::string restored_id = id_at(kMarch5 + 10 * kHour);
  EXPECT_NE(restored_id, first_id);
  EXPECT_EQ(reading(restored_id), "03-05 10=7.5*");

  ok(repair.command, repair.args);
  EXPECT_EQ(readings(), repair.repaired);
  EXPECT_EQ(reading(restored_id), repair.corrected_at);

  // The correction is undone on its own reading; the one now at 5 March 10:00 keeps its value.
  EXPECT_EQ(ok("undo_last"), "correction d'une valeur");
  std::string undone = repair.repaired;
  undone.replace(undone.find("7.5*"), 4, "-4.0");
  EXPECT_EQ(readings(), undone);
  EXPECT_EQ(aggregates_off_rows(), "0");
  EXPECT_EQ(ok("redo_last"), "correction d'une valeur");
  EXPECT_EQ(readings(), repair.repaired);
  EXPECT_EQ(aggregates_off_rows(), "0");

  // Deleted again from the repaired series, it comes back repaired. Readings of another series
  // written meanwhile take the freed identifiers, so it comes back under yet other ones.
  EXPECT_EQ(ok("redo_last"), deletion.label);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM logger_series WHERE id = 's'"), "0");
  exec(
      "WITH RECURSIVE k(n) AS (SELECT 2 UNION ALL SELECT n + 1 FROM k WHERE n < 8) INSERT INTO measurements "
      "(series_id, timestamp_utc, raw_timestamp, temperature_celsius) SELECT 'o', n * 600, n * 600, 3 FROM "
      "k");
  EXPECT_EQ(ok("undo_last"), deletion.label);
  EXPECT_EQ(readings(), repair.repaired);
  EXPECT_EQ(sql("SELECT series_id FROM measurements WHERE id = " + restored_id), "o");
  EXPECT_EQ(sql("SELECT clock_offset_seconds || ' ' || date_order FROM logger_series WHERE id = 's'"),
            repair.command == std::string("recalibrate_series") ? "3600 DayFirst" : "0 MonthFirst");
  EXPECT_EQ(ok("undo_last"), "correction d'une valeur");
  EXPECT_EQ(readings(), undone);
  EXPECT_EQ(aggregates_off_rows(), "0");
  EXPECT_TRUE(ok("undo_last").is_null());
  EXPECT_EQ(sql("SELECT group_concat(temperature_celsius || (corrected_at IS NULL)) FROM measurements WHERE "
                "series_id = 'o' AND timestamp_utc < 1200"),
            "1.01,2.01");
}

INSTANTIATE_TEST_SUITE_P(Deletions, FollowsThrough,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Range(0, 2)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& param_info) {
                           std::string name = std::string(kDeletions[std::get<0>(param_info.param)].name) +
                                              "_" + kRepairs[std::get<1>(param_info.param)].name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

struct RefetchedCase {
  const char* name;
  std::int64_t instant;   // of the corrected, then deleted reading
  const char* fetched;    // the value a weather fetch then brings back at that instant
  bool freed_identifier;  // the fetched reading takes the identifier of the deleted one
  const char* readings;   // once every step that can be undone is undone
};

const RefetchedCase kRefetched[] = {
    {"new_identifier", kMarch5 + 10 * kHour, "-4.0", false,
     "03-05 09=-4.1 03-05 10=-4.0 03-05 11=-3.9 05-03 09=12.1 05-03 10=12.0 05-03 11=11.9"},
    {"freed_identifier_revised_value", kMay3 + 11 * kHour, "11.5", true,
     "03-05 09=-4.1 03-05 10=-4.0 03-05 11=-3.9 05-03 09=12.1 05-03 10=12.0 05-03 11=11.5"},
};

void PrintTo(const RefetchedCase& c, std::ostream* os) { *os << c.name; }

class RefusedUndo : public UndoFollowsRows, public ::testing::WithParamInterface<RefetchedCase> {};

// A correction, the deletion of that reading, then a fetch that brings its instant back: the
// deletion cannot be undone without replacing the fetched reading. The first Ctrl+Z says so and
// changes nothing; the next goes past it, and older steps are undone and redone as usual. The
// fetched reading is never written, even when it took the deleted reading's identifier.
TEST_P(RefusedUndo, OlderStepsAreUndoneAfterIt) {
  const RefetchedCase& c = GetParam();
  if (c.freed_identifier) {
    exec("DELETE FROM measurements WHERE series_id = 'o'");  // "s" then holds the highest identifier
  }
  const std::string older = id_at(kMarch5 + 9 * kHour);
  const std::string target = id_at(c.instant);
  EXPECT_EQ(ok("delete_measurements", R"({"series_id":"s","ids":[)" + older + "]}"), 1);
  ok("set_measurement_temperature", R"({"series_id":"s","id":)" + target + R"(,"celsius":20})");
  EXPECT_EQ(ok("delete_measurements", R"({"series_id":"s","ids":[)" + target + "]}"), 1);
  exec(
      "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES "
      "('s', " +
      std::to_string(c.instant) + ", " + std::to_string(c.instant) + ", " + c.fetched + ")");
  EXPECT_EQ(id_at(c.instant) == target, c.freed_identifier);
  const std::string fetched = reading(id_at(c.instant));
  const std::string before = readings();

  std::string text = refused("undo_last");
  EXPECT_EQ(text.rfind("Annulation impossible : une autre mesure occupe désormais l'instant " +
                           std::string(c.freed_identifier ? "03/05/2024 11:00" : "05/03/2024 10:00") + " UTC",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("Rien n'a été modifié."), std::string::npos);
  EXPECT_NE(text.find("Faites de nouveau Ctrl+Z pour laisser cette étape de côté"), std::string::npos);
  EXPECT_EQ(readings(), before);
  EXPECT_EQ(ok("undo_status"), Json::parse(R"j({"annuler":"suppression de 1 mesure(s)","retablir":null})j"));

  if (c.freed_identifier) {
    // The correction finds a reading under its identifier that it did not leave there.
    text = refused("undo_last");
    EXPECT_EQ(text.rfind("Annulation impossible : la mesure du 03/05/2024 11:00 UTC a changé depuis cette "
                         "correction. Rien n'a été modifié.",
                         0),
              0u)
        << text;
    EXPECT_EQ(ok("undo_status")["annuler"], "correction d'une valeur");
  } else {
    // The corrected reading is gone: nothing to put back.
    EXPECT_EQ(ok("undo_last"), "correction d'une valeur");
  }
  EXPECT_EQ(readings(), before);
  EXPECT_EQ(ok("undo_last"), "suppression de 1 mesure(s)");
  EXPECT_EQ(readings(), c.readings);
  EXPECT_EQ(reading(id_at(c.instant)), fetched);
  EXPECT_TRUE(ok("undo_last").is_null());

  // Redo takes the same steps again, the dropped ones excepted.
  EXPECT_EQ(ok("redo_last"), "suppression de 1 mesure(s)");
  EXPECT_EQ(reading(older), "<no row>");
  if (!c.freed_identifier) {
    EXPECT_EQ(ok("redo_last"), "correction d'une valeur");
  }
  EXPECT_TRUE(ok("redo_last").is_null());
  EXPECT_EQ(reading(id_at(c.instant)), fetched);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements WHERE corrected_at IS NOT NULL"), "0");
}

INSTANTIATE_TEST_SUITE_P(Refetched, RefusedUndo, ::testing::ValuesIn(kRefetched),
                         [](const ::testing::TestParamInfo<RefetchedCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A restore that fails part way (here on the last reading of the series) leaves nothing behind and
// keeps its entry; once the cause is gone, the same Ctrl+Z writes it whole.
TEST_F(UndoFollowsRows, RestoreIsWrittenWholeOrNotAtAll) {
  exec("INSERT INTO app_settings (key, value) VALUES ('cloud_exclude:" + project + "', '1')");
  const std::string original = readings();
  for (const Deletion& d : kDeletions) {
    SCOPED_TRACE(d.name);
    const std::string whose = d.command == std::string("delete_series") ? R"({"series_id":"s"})"
                              : d.command == std::string("delete_point")
                                  ? R"({"point_id":)" + q(point) + "}"
                                  : R"({"project_id":)" + q(project) + "}";
    ok(d.command, whose);
    exec(
        "CREATE TRIGGER fail_last BEFORE INSERT ON measurements WHEN NEW.series_id = 's' AND "
        "NEW.timestamp_utc = " +
        std::to_string(kMay3 + 11 * kHour) + " BEGIN SELECT RAISE(ABORT, 'disque plein'); END");
    EXPECT_NE(refused("undo_last").find("disque plein"), std::string::npos);
    EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM measurements WHERE series_id = 's') || ' ' || (SELECT "
                  "COUNT(*) FROM "
                  "logger_series WHERE id = 's') || ' ' || (SELECT COUNT(*) FROM series_days WHERE series_id "
                  "= 's') "
                  "|| ' ' || (SELECT COUNT(*) FROM points WHERE id = " +
                  q(point) +
                  ") || ' ' || (SELECT COUNT(*) "
                  "FROM projects WHERE id = " +
                  q(project) + ") || ' ' || (SELECT COUNT(*) FROM app_settings)"),
              d.command == std::string("delete_series")  ? "0 0 0 1 1 1"
              : d.command == std::string("delete_point") ? "0 0 0 0 1 1"
                                                         : "0 0 0 0 0 0");
    EXPECT_EQ(ok("undo_status")["annuler"], d.label);

    exec("DROP TRIGGER fail_last");
    EXPECT_EQ(ok("undo_last"), d.label);
    EXPECT_EQ(readings(), original);
    EXPECT_EQ(aggregates_off_rows(), "0");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM app_settings"), "1");
  }
}

}  // namespace
}  // namespace nvs::testing
