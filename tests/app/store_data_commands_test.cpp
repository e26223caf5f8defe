// Project, point, series and measurement commands with their undo and redo, through the dispatcher.

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/io_error.h"
#include "dispatcher_fixture.h"
#include "store/series_writes.h"

namespace nvs::testing {
namespace {

// Every test begins with one project, "Vercors", holding one point, "Combe", whose ids are kept in
// `project` and `point`. Commands go through the dispatcher with ok and refused, while sql and
// exec reach the database directly, to arrange states that no command produces and to check the
// rows themselves.
class DataCommands : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    project = ok("create_project", R"({"name":"Vercors"})")["id"];
    point = make_point("Combe");
  }

  // An empty `in_project` means the fixture's own project, so SetUp has to fill `project` before
  // its call. The reply's id is returned.
  std::string make_point(const std::string& name, const std::string& in_project = "") {
    return ok("create_point", R"({"payload":{"project_id":)" + q(in_project.empty() ? project : in_project) +
                                  R"(,"name":)" + q(name) +
                                  R"(,"latitude":44.9,"longitude":5.4,"category":"Cat1"}})")["id"];
  }

  // A series of the point with one row at each instant, temperature = index + 0.5.
  void make_series(const std::string& id, const std::vector<std::int64_t>& instants,
                   const std::string& on_point = "") {
    store::LoggerSeries s;
    s.id = id;
    s.point_id = on_point.empty() ? point : on_point;
    s.imported_at = UtcInstant{1'700'000'000, 0};
    s.label = "été";
    // The store asks for the rows one at a time through the callback, so no list of measurements
    // is built here. Raw time and instant are equal, which corresponds to a clock offset of zero.
    auto inserted = store::insert_series_streamed(state->db, s, instants.size(),
                                                  [&](std::size_t i, store::Measurement& m) {
                                                    m.timestamp_utc = UtcInstant{instants[i], 0};
                                                    m.raw_timestamp = m.timestamp_utc;
                                                    m.temperature_celsius = static_cast<double>(i) + 0.5;
                                                    m.humidity_percent = 50;
                                                  });
    ASSERT_TRUE(inserted.ok());
  }
  // Evenly spaced rows: n = 3, step = 3600 and start = 100000 give the instants 100000, 103600 and
  // 107200.
  void make_regular_series(const std::string& id, int n, std::int64_t step = 600, std::int64_t start = 0) {
    std::vector<std::int64_t> instants;
    for (int i = 0; i < n; ++i) instants.push_back(start + step * i);
    make_series(id, instants);
  }

  std::string sql(const std::string& text) { return scalar_sql(text); }
  // The raw connection is handed back before returning, so that the next command can have it. The
  // statement's text is printed if it fails.
  void exec(const std::string& text) {
    ASSERT_TRUE(raw_conn().exec(text).ok()) << text;
    release_conn();
  }
  Json undo_status() { return ok("undo_status"); }

  std::string project, point;
};

TEST_F(DataCommands, PointsAreUpdatedInTheirOwnProject) {
  const std::string other = ok("create_project", R"({"name":"Autre"})")["id"];
  // The payload names the other project on purpose: an update changes the point's fields but does
  // not move it, as the unchanged project_id and the other project's empty list show.
  const std::string payload =
      R"({"project_id":)" + q(other) +
      R"(,"name":"Doline haute","latitude":45.1,"longitude":5.2,"category":"Cat3","size":"Pt","notes":"n"})";
  const Json updated = ok("update_point", R"({"point_id":)" + q(point) + R"(,"payload":)" + payload + "}");
  EXPECT_EQ(updated["id"], point);
  EXPECT_EQ(updated["project_id"], project);
  EXPECT_EQ(updated["name"], "Doline haute");
  EXPECT_EQ(updated["size"], "Pt");
  EXPECT_EQ(ok("list_points", R"({"project_id":)" + q(other) + "}"), Json::array());

  // An unknown point with an invalid payload: not found, not the validation error.
  const std::string bad = R"({"project_id":"x","name":"","latitude":99,"longitude":5,"category":"Cat4"})";
  EXPECT_NE(
      refused("update_point", R"({"point_id":"absent","payload":)" + bad + "}").find("Point introuvable"),
      std::string::npos);
  // Valid except for the missing size, which this category requires. Creation below is held to the
  // same rule with the same text.
  EXPECT_EQ(
      refused(
          "update_point",
          R"({"point_id":)" + q(point) +
              R"(,"payload":{"project_id":"x","name":"a","latitude":1,"longitude":5,"category":"Cat4"}})"),
      "Un point Cat4 doit obligatoirement porter une taille (Gr ou Pt)");
  EXPECT_EQ(refused("create_point", R"({"payload":{"project_id":)" + q(project) +
                                        R"(,"name":"a","latitude":1,"longitude":5,"category":"Cat4"}})"),
            "Un point Cat4 doit obligatoirement porter une taille (Gr ou Pt)");
  // Still the one point from SetUp: the refused creation left nothing behind.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM points"), "1");
  // Listing the children of an unknown parent gives an empty list, whereas asking for one unknown
  // point is refused.
  EXPECT_EQ(ok("list_points", R"({"project_id":"absent"})"), Json::array());
  EXPECT_EQ(ok("list_series", R"({"point_id":"absent"})"), Json::array());
  EXPECT_NE(refused("get_point", R"({"point_id":"absent"})").find("Point introuvable"), std::string::npos);
}

TEST_F(DataCommands, PointDeletionIsUndoneAndRedone) {
  make_regular_series("s1", 5);
  make_regular_series("s2", 3, 3600, 100000);
  EXPECT_TRUE(ok("delete_point", R"({"point_id":)" + q(point) + "}").is_null());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), "0");
  EXPECT_EQ(undo_status()["annuler"], "suppression de la station « Combe »");
  // The second deletion finds nothing and must not add a step; the undo that follows still brings
  // back the first.
  EXPECT_NE(refused("delete_point", R"({"point_id":)" + q(point) + "}").find("Point introuvable"),
            std::string::npos);

  EXPECT_EQ(ok("undo_last"), "suppression de la station « Combe »");
  // The eight rows return with their values: 0.5 to 4.5 sum to 12.5 and 0.5 to 2.5 to 4.5, so 17.0
  // in all, and eight times 50 is 400 for humidity.
  EXPECT_EQ(sql("SELECT COUNT(*) || ' ' || SUM(temperature_celsius) || ' ' || SUM(humidity_percent) FROM "
                "measurements"),
            "8 17.0 400.0");
  EXPECT_EQ(ok("get_point", R"({"point_id":)" + q(point) + "}")["series_count"], 2);
  EXPECT_EQ(ok("redo_last"), "suppression de la station « Combe »");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM points"), "0");
  // Re-applying a deletion whose row is gone is refused and keeps the entry; the next Ctrl+Y goes past it.
  ok("undo_last");
  // Removes the restored point behind the history's back, so the redo entry now refers to a row
  // that is gone.
  exec("DELETE FROM points");
  EXPECT_EQ(refused("redo_last")
                .rfind("Rétablissement impossible : cette station n'existe plus (supprimée ici ou "
                       "sur un autre appareil). Rien n'a été modifié.",
                       0),
            0u);
  EXPECT_FALSE(undo_status()["retablir"].is_null());
  // Null means there was nothing to redo: the stale entry was dropped by this second attempt, and
  // with it the list is empty.
  EXPECT_TRUE(ok("redo_last").is_null());
}

TEST_F(DataCommands, ProjectDeletionKeepsItsSettingsForUndo) {
  make_regular_series("s1", 4);
  // Both settings carry the project's id in their key and have no row of their own in the
  // project's tables. Deletion has to remove them and undo has to bring them back with their
  // values.
  exec("INSERT INTO app_settings (key, value) VALUES ('demo_project:" + project +
       "', '1'), ('cloud_exclude:" + project + "', 'oui')");
  EXPECT_EQ(ok("project_measurement_count", R"({"project_id":)" + q(project) + "}"),
            Json::parse(R"({"count":4,"undoable":true})"));
  // An unknown project is not refused here: it simply counts zero measurements.
  EXPECT_EQ(ok("project_measurement_count", R"({"project_id":"absent"})"),
            Json::parse(R"({"count":0,"undoable":true})"));

  // The answer tells whether the deletion can be undone, not whether it took place; the test of
  // the limit below gets false for a deletion that did happen.
  EXPECT_EQ(ok("delete_project", R"({"project_id":)" + q(project) + "}"), true);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM app_settings WHERE key LIKE '%" + project + "'"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), "0");
  EXPECT_NE(refused("delete_project", R"({"project_id":)" + q(project) + "}").find("Projet introuvable"),
            std::string::npos);

  EXPECT_EQ(ok("undo_last"), "suppression du projet « Vercors »");
  EXPECT_EQ(sql("SELECT value FROM app_settings WHERE key = 'demo_project:" + project + "'"), "1");
  EXPECT_EQ(sql("SELECT value FROM app_settings WHERE key = 'cloud_exclude:" + project + "'"), "oui");
  const Json projects = ok("list_projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["point_count"], 1);
  // The project was made by the ordinary command, so this flag can come only from the restored
  // demo_project setting.
  EXPECT_TRUE(projects[0]["is_demo"].get<bool>());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), "4");

  EXPECT_EQ(ok("redo_last"), "suppression du projet « Vercors »");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM projects"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM app_settings WHERE key LIKE '%" + project + "'"), "0");
}

TEST_F(DataCommands, ProjectUndoLimitIsTwoMillionMeasurements) {
  // The limit reads the month aggregates: one real row stands for the counted total.
  for (const auto& [count, undoable] : {std::pair{2'000'000, true}, std::pair{2'000'001, false}}) {
    SCOPED_TRACE(count);
    const std::string p = ok("create_project", R"({"name":"Gros"})")["id"];
    // The second argument matters: without it the point would land in the fixture's project and
    // the count would be off.
    const std::string pt = make_point("Lourd", p);
    make_series("big" + std::to_string(count), {0}, pt);
    // The single row at instant 0 yields one month aggregate. Overwriting its n makes the project
    // look as large as needed without inserting millions of rows.
    exec("UPDATE series_months SET n = " + std::to_string(count) + " WHERE series_id = 'big" +
         std::to_string(count) + "'");
    // Built from the loop's values: exactly 2,000,000 can still be undone, one more cannot.
    Json expected = Json::object();
    expected["count"] = count;
    expected["undoable"] = undoable;
    EXPECT_EQ(ok("project_measurement_count", R"({"project_id":)" + q(p) + "}"), expected);
    // The deletion goes through either way; above the limit it answers false and is final.
    EXPECT_EQ(ok("delete_project", R"({"project_id":)" + q(p) + "}"), undoable);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM projects WHERE id = '" + p + "'"), "0");
    if (undoable) {
      EXPECT_EQ(ok("undo_last"), "suppression du projet « Gros »");
      EXPECT_EQ(sql("SELECT COUNT(*) FROM projects WHERE id = '" + p + "'"), "1");
    } else {
      // Nothing recorded: the previous entry (the first project's deletion, already undone) is not it.
      EXPECT_TRUE(ok("undo_last").is_null());
      EXPECT_EQ(sql("SELECT COUNT(*) FROM projects WHERE id = '" + p + "'"), "0");
    }
  }
}

TEST_F(DataCommands, MeasurementPagesAreNewestFirstAndCapped) {
  make_regular_series("s1", 1200);
  // The limit of 1000 is cut to 500. The first row is the newest, index 1199, hence the instant
  // 600 * 1199 and the temperature 1199.5.
  const Json page = ok("series_measurements_page", R"({"series_id":"s1","offset":0,"limit":1000})");
  ASSERT_EQ(page.size(), 500u);
  EXPECT_EQ(page[0]["timestamp_utc"], format_utc_rfc3339(UtcInstant{600 * 1199, 0}));
  EXPECT_EQ(page[0]["temperature_celsius"], 1199.5);
  // Offsets count from the newest row. From 1100 exactly 100 of the 1200 rows are left, and from
  // 1199 a single one, even though 100 were asked for.
  EXPECT_EQ(ok("series_measurements_page", R"({"series_id":"s1","offset":1100,"limit":100})").size(), 100u);
  EXPECT_EQ(ok("series_measurements_page", R"({"series_id":"s1","offset":1199,"limit":100})").size(), 1u);
  // The largest offset is 2^64 - 1, where adding the limit would wrap round to a small number; it
  // has to give an empty page like any offset past the end.
  for (const char* args :
       {R"({"series_id":"s1","offset":0,"limit":0})", R"({"series_id":"s1","offset":1200,"limit":10})",
        R"({"series_id":"s1","offset":18446744073709551615,"limit":10})",
        R"({"series_id":"absent","offset":0,"limit":10})"})
    EXPECT_EQ(ok("series_measurements_page", args), Json::array()) << args;
  // A negative offset is refused instead of being taken as a huge unsigned one.
  EXPECT_EQ(refused("series_measurements_page", R"({"series_id":"s1","offset":-1,"limit":10})"),
            "Position de départ : nombre entier positif ou nul attendu.");
}

TEST_F(DataCommands, GapsOfASeries) {
  struct Case {
    std::vector<std::int64_t> instants;
    const char* gaps;
  };
  // Ten hourly readings end at 32400 and ten more follow after a hole of 10800 s in one list and
  // 10801 s in the other, one second either side of the limit.
  std::vector<std::int64_t> hourly_hole, hourly_wider_hole;
  for (int i = 0; i < 10; ++i) hourly_hole.push_back(3600 * i);
  hourly_wider_hole = hourly_hole;
  for (int i = 0; i < 10; ++i) {
    hourly_hole.push_back(3600 * 9 + 10800 + 3600 * i);
    hourly_wider_hole.push_back(3600 * 9 + 10801 + 3600 * i);
  }
  // At an hourly step, a hole of exactly three steps (10800 s) is not reported, but 10801 s is,
  // from 32400 to 43201. The lists of three readings or fewer report nothing, however wide their
  // spacing.
  const std::vector<Case> cases = {
      {{0, 600, 1200, 1800, 9000}, "[[1800,9000]]"},
      {hourly_hole, "[]"},
      {hourly_wider_hole, "[[32400,43201]]"},
      {{0, 100, 10000}, "[]"},
      {{0, 100000}, "[]"},
      {{}, "[]"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "g" + std::to_string(i);
    make_series(id, cases[i].instants);
    EXPECT_EQ(ok("series_gaps", R"({"series_id":)" + q(id) + "}"), Json::parse(cases[i].gaps)) << i;
  }
  // Fifty-nine holes of growing length: the 50 longest, longest first.
  std::vector<std::int64_t> many;
  std::int64_t t = 0;
  // Sixty blocks of twenty readings a minute apart. After block i the time jumps by 10000 + 100 *
  // i, and the next block's first step adds 60. The last jump has no reading after it, hence 59
  // holes.
  for (int i = 0; i < 60; ++i) {
    for (int k = 0; k < 20; ++k) many.push_back(t += 60);
    t += 10000 + 100 * i;
  }
  make_series("many", many);
  const Json gaps = ok("series_gaps", R"({"series_id":"many"})");
  ASSERT_EQ(gaps.size(), 50u);
  // The longest hole follows block 58: 15860 s. The fiftieth in descending order follows block 58
  // - 49 = 9: 10960 s. The nine shortest are left out.
  EXPECT_EQ(gaps[0][1].get<std::int64_t>() - gaps[0][0].get<std::int64_t>(), 10000 + 100 * 58 + 60);
  EXPECT_EQ(gaps[49][1].get<std::int64_t>() - gaps[49][0].get<std::int64_t>(), 10000 + 100 * 9 + 60);
}

TEST_F(DataCommands, RangeDeletionUndoRedoByInstant) {
  make_regular_series("s1", 10);
  EXPECT_EQ(refused("delete_measurements_range", R"({"series_id":"s1","from_utc":10,"to_utc":9})"),
            "Plage vide : la date de début suit la date de fin.");
  // No reading lies between 601 and 1199, so nothing is deleted, and an empty deletion records no
  // step to undo.
  EXPECT_EQ(ok("delete_measurements_range", R"({"series_id":"s1","from_utc":601,"to_utc":1199})"), 0);
  EXPECT_TRUE(undo_status()["annuler"].is_null());

  // Both ends belong to the range: 600 to 600 takes the row at 600, and 1200 to 3000 takes those
  // at 1200, 1800, 2400 and 3000.
  EXPECT_EQ(ok("delete_measurements_range", R"({"series_id":"s1","from_utc":600,"to_utc":600})"), 1);
  EXPECT_EQ(ok("delete_measurements_range", R"({"series_id":"s1","from_utc":1200,"to_utc":3000})"), 4);
  EXPECT_EQ(undo_status()["annuler"], "suppression de 4 mesure(s)");
  // Taken after both deletions, to check later that redo removes exactly the rows that undo
  // brought back and no others.
  const std::string ids_before = sql("SELECT group_concat(id) FROM measurements");

  EXPECT_EQ(ok("undo_last"), "suppression de 4 mesure(s)");
  // Rows 2 to 5 return with their temperatures: 2.5 + 3.5 + 4.5 + 5.5 = 16.
  EXPECT_EQ(sql("SELECT COUNT(*) || ' ' || SUM(temperature_celsius) FROM measurements WHERE timestamp_utc "
                "BETWEEN 1200 AND 3000"),
            "4 16.0");
  EXPECT_EQ(ok("redo_last"), "suppression de 4 mesure(s)");
  EXPECT_EQ(sql("SELECT group_concat(id) FROM measurements"), ids_before);
  // Steps are undone newest first, so the four rows come back before the single one.
  EXPECT_EQ(ok("undo_last"), "suppression de 4 mesure(s)");
  EXPECT_EQ(ok("undo_last"), "suppression de 1 mesure(s)");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), "10");
  EXPECT_EQ(ok("series_stats", R"({"series_id":"s1"})")["measurement_count"], 10);

  // A new edit empties the redo list.
  EXPECT_FALSE(undo_status()["retablir"].is_null());
  // Any recorded edit will do. Redoing an older deletion on top of it would apply to a state it
  // was not made for.
  ok("delete_measurements_range", R"({"series_id":"s1","from_utc":0,"to_utc":0})");
  EXPECT_TRUE(ok("redo_last").is_null());
}

TEST_F(DataCommands, RowsDeletedByIdentifier) {
  make_regular_series("s1", 4);
  make_regular_series("s2", 2, 600, 50000);
  const std::string s2_ids = sql("SELECT group_concat(id) FROM measurements WHERE series_id = 's2'");
  // Identifiers count only within the named series: rows of s2 given under s1 are left alone, and
  // as nothing was deleted no step is recorded.
  EXPECT_EQ(ok("delete_measurements", R"({"series_id":"s1","ids":[)" + s2_ids + "]}"), 0);
  EXPECT_EQ(ok("delete_measurements", R"({"series_id":"s1","ids":[]})"), 0);
  EXPECT_TRUE(undo_status()["annuler"].is_null());

  const std::string last = sql("SELECT id FROM measurements WHERE series_id = 's1' AND timestamp_utc = 1800");
  const std::string first = sql("SELECT id FROM measurements WHERE series_id = 's1' AND timestamp_utc = 0");
  // Two of the four identifiers belong to s1, and only these are deleted and counted. They are
  // given out of time order, with foreign ones in between.
  EXPECT_EQ(
      ok("delete_measurements", R"({"series_id":"s1","ids":[)" + last + "," + s2_ids + "," + first + "]}"),
      2);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), "4");
  EXPECT_EQ(ok("undo_last"), "suppression de 2 mesure(s)");
  EXPECT_EQ(sql("SELECT group_concat(timestamp_utc) FROM (SELECT timestamp_utc FROM measurements WHERE "
                "series_id = 's1' ORDER BY timestamp_utc)"),
            "0,600,1200,1800");
}

TEST_F(DataCommands, TemperatureCorrections) {
  make_regular_series("s1", 3);
  // Index 1 of the series, so its original temperature is 1.5, the value the undos at the end have
  // to reach.
  const std::string id = sql("SELECT id FROM measurements WHERE timestamp_utc = 600");
  const std::string args = R"({"series_id":"s1","id":)" + id + R"(,"celsius":)";
  // Just outside the plausible range. The bounds themselves, -90 and 70, are accepted below.
  for (const char* value : {"-90.1", "70.1"})
    EXPECT_EQ(refused("set_measurement_temperature", args + value + "}"),
              "Température hors de la plage plausible (\u221290 à 70 °C).")
        << value;
  // Each of these two corrections records a step of its own.
  EXPECT_TRUE(ok("set_measurement_temperature", args + "-90}").is_null());
  EXPECT_TRUE(ok("set_measurement_temperature", args + "70}").is_null());
  EXPECT_EQ(sql("SELECT temperature_celsius FROM measurements WHERE id = " + id), "70.0");
  // Typing the same value again records no second step.
  EXPECT_TRUE(ok("set_measurement_temperature", args + "70}").is_null());
  // The identifier exists, but under s1. A row is looked up together with its series, so the wrong
  // series means "not found".
  EXPECT_NE(refused("set_measurement_temperature", R"({"series_id":"s2","id":)" + id + R"(,"celsius":1})")
                .find("Mesure introuvable (identifiant " + id + ")"),
            std::string::npos);
  // Undo steps back to -90 and not to 1.5: an entry holds the value just before its own
  // correction.
  EXPECT_EQ(ok("undo_last"), "correction d'une valeur");
  EXPECT_EQ(sql("SELECT temperature_celsius FROM measurements WHERE id = " + id), "-90.0");
  EXPECT_EQ(ok("redo_last"), "correction d'une valeur");
  EXPECT_EQ(sql("SELECT temperature_celsius FROM measurements WHERE id = " + id), "70.0");
  EXPECT_EQ(ok("undo_last"), "correction d'une valeur");
  EXPECT_EQ(ok("undo_last"), "correction d'une valeur");
  EXPECT_EQ(sql("SELECT temperature_celsius FROM measurements WHERE id = " + id), "1.5");
  // Nothing is left after two undos, which confirms that typing 70 a second time added no step.
  EXPECT_TRUE(ok("undo_last").is_null());
}

TEST_F(DataCommands, CorrectionUndoFindsARestoredRowByInstant) {
  make_regular_series("s1", 3);
  const std::string id = sql("SELECT id FROM measurements WHERE timestamp_utc = 0");
  // Corrected first and deleted afterwards, so the correction's entry lies below the deletion's
  // and is undone second.
  ok("set_measurement_temperature", R"({"series_id":"s1","id":)" + id + R"(,"celsius":12})");
  ok("delete_measurements", R"({"series_id":"s1","ids":[)" + id + "]}");
  EXPECT_EQ(ok("undo_last"), "suppression de 1 mesure(s)");
  const std::string restored = sql("SELECT id FROM measurements WHERE timestamp_utc = 0");
  // Undoing the deletion inserts the row under a new identifier. The correction's entry still
  // holds the old one and has to find the row by its series and time instead.
  EXPECT_NE(restored, id);
  EXPECT_EQ(sql("SELECT temperature_celsius FROM measurements WHERE timestamp_utc = 0"), "12.0");
  EXPECT_EQ(ok("undo_last"), "correction d'une valeur");
  EXPECT_EQ(sql("SELECT temperature_celsius FROM measurements WHERE timestamp_utc = 0"), "0.5");
  // Redo has to find the new row in the same way, as the identifier it recorded no longer exists.
  EXPECT_EQ(ok("redo_last"), "correction d'une valeur");
  EXPECT_EQ(sql("SELECT temperature_celsius FROM measurements WHERE timestamp_utc = 0"), "12.0");
}

TEST_F(DataCommands, UndoListKeepsTwentyEntries) {
  make_regular_series("s1", 1);
  const std::string id = sql("SELECT id FROM measurements");
  // Twenty-one corrections, each to a value different from the one before, since a repeated value
  // would record nothing. That is one more than the list holds.
  for (int i = 0; i <= 20; ++i)
    ok("set_measurement_temperature",
       R"({"series_id":"s1","id":)" + id + R"(,"celsius":)" + std::to_string(i) + "}");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ok("undo_last"), "correction d'une valeur");
  EXPECT_TRUE(ok("undo_last").is_null());
  // The first correction (0.5 -> 0) can no longer be undone.
  EXPECT_EQ(sql("SELECT temperature_celsius FROM measurements"), "0.0");
  EXPECT_EQ(ok("undo_status"), Json::parse(R"({"annuler":null,"retablir":"correction d'une valeur"})"));
}

TEST_F(DataCommands, UndoListWeighsTwoMillionRows) {
  // The history is limited by the rows it holds as well as by its number of entries. Each of these
  // series fits alone; together they are one row over.
  make_regular_series("small", 600'000, 60);
  make_regular_series("large", 1'400'001, 60, 100'000'000);
  ok("delete_series", R"({"series_id":"small"})");
  ok("delete_series", R"({"series_id":"large"})");
  // 2,000,001 rows in all: only the newer entry is kept.
  EXPECT_EQ(undo_status()["annuler"], "suppression d'une série (1400001 mesures)");
  // The list is read directly here, so its own mutex is taken, and only after the last command.
  // The status shows just the newest entry; the size proves that the older one is gone.
  std::lock_guard lock(state->history.mutex);
  EXPECT_EQ(state->history.undo.size(), 1u);
}

TEST_F(DataCommands, RecalibrationRetimesFromRawTime) {
  // Row 1 lands where the first parking rule would have put row 500.
  exec("INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES ('s1', '" + point +
       "', 'ElitechImport', 'Primary', 0)");
  exec(
      "INSERT INTO measurements (id, series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES "
      "(1, 's1', 1000, 1000, 1), (500, 's1', 1600, 1600, 2)");
  // The new instant is raw time plus offset: 1000 - 500 = 500 and 1600 - 500 = 1100. The row
  // moving by 500 needs care with identifiers, as two rows of a series are changed in one pass.
  EXPECT_EQ(ok("recalibrate_series", R"({"series_id":"s1","clock_offset_seconds":-500})"), 2);
  EXPECT_EQ(
      sql("SELECT group_concat(timestamp_utc) FROM (SELECT timestamp_utc FROM measurements ORDER BY id)"),
      "500,1100");
  // The same offset again gives the same instants, because it is applied to the raw time and not
  // to the current one. The rows are counted even though nothing moved.
  EXPECT_EQ(ok("recalibrate_series", R"({"series_id":"s1","clock_offset_seconds":-500})"), 2);
  EXPECT_EQ(
      sql("SELECT group_concat(timestamp_utc) FROM (SELECT timestamp_utc FROM measurements ORDER BY id)"),
      "500,1100");
  EXPECT_EQ(ok("recalibrate_series", R"({"series_id":"s1","clock_offset_seconds":3600})"), 2);
  EXPECT_EQ(
      sql("SELECT group_concat(timestamp_utc) FROM (SELECT timestamp_utc FROM measurements ORDER BY id)"),
      "4600,5200");
  EXPECT_EQ(sql("SELECT clock_offset_seconds FROM logger_series"), "3600");
  // 4600 seconds are 1 h 16 min 40 s; the statistics follow the new instants.
  EXPECT_EQ(ok("series_stats", R"({"series_id":"s1"})")["first_utc"], "1970-01-01T01:16:40Z");

  // An offset leaving years 0001 to 9999 is refused and changes nothing.
  for (const char* offset : {"253402300000", "-62135600000", "9223372036854775807"}) {
    const std::string text = refused(
        "recalibrate_series", R"({"series_id":"s1","clock_offset_seconds":)" + std::string(offset) + "}");
    EXPECT_NE(text.find("sort des dates prises en charge"), std::string::npos) << text;
  }
  // Neither the offset nor the instants changed, so the limits are enforced before anything is
  // kept.
  EXPECT_EQ(sql("SELECT clock_offset_seconds || ' ' || (SELECT MIN(timestamp_utc) FROM measurements) FROM "
                "logger_series"),
            "3600 4600");
  EXPECT_NE(refused("recalibrate_series", R"({"series_id":"absent","clock_offset_seconds":0})")
                .find("Série introuvable"),
            std::string::npos);
  exec("INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES ('empty', '" + point +
       "', 'Manual', 'Primary', 0)");
  // A series without rows is accepted and reports zero rows; only an unknown series is refused.
  EXPECT_EQ(ok("recalibrate_series", R"({"series_id":"empty","clock_offset_seconds":7})"), 0);
}

TEST_F(DataCommands, DateOrderSwapAndConfirm) {
  // 2024-03-05 10:00 and 2024-12-01 00:30, offset one hour.
  exec(
      "INSERT INTO logger_series (id, point_id, source_type, role, imported_at, clock_offset_seconds, "
      "date_format_uncertain) VALUES ('s1', '" +
      point + "', 'ElitechImport', 'Primary', 0, 3600, 1)");
  exec(
      "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES "
      "('s1', 1709636400, 1709632800, 1), ('s1', 1733016600, 1733013000, 2)");
  // Day and month change places in the raw times: 5 March becomes 3 May and 1 December becomes 12
  // January. The offset of one hour is then added again, giving 11:00 and 01:30. The later reading
  // is now the earlier one, so the period's start and end come from the opposite rows.
  Json answer = ok("resolve_series_date_order", R"({"series_id":"s1","swap":true})");
  // The whole text is compared, so the order of the keys is checked along with their values.
  EXPECT_EQ(
      answer.dump(),
      R"({"series_id":"s1","date_order":"MonthFirst","date_format_uncertain":false,"updated_measurements":2,)"
      R"("period_start_utc":"2024-01-12T01:30:00Z","period_end_utc":"2024-05-03T11:00:00Z"})");
  EXPECT_EQ(sql("SELECT raw_timestamp FROM measurements WHERE temperature_celsius = 1"),
            std::to_string(1714730400));  // 2024-05-03T10:00:00
  // Swapping is its own inverse: the second call restores both the raw times and the instants.
  answer = ok("resolve_series_date_order", R"({"series_id":"s1","swap":true})");
  EXPECT_EQ(answer["date_order"], "DayFirst");
  EXPECT_EQ(sql("SELECT group_concat(raw_timestamp || '/' || timestamp_utc) FROM measurements"),
            "1709632800/1709636400,1733013000/1733016600");

  // A day above 12 refuses the swap and changes nothing.
  exec(
      "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES "
      "('s1', 1710720000, 1710716400, 3)");  // raw 2024-03-17T23:00:00
  // There is no 17th month, so one such row is enough to refuse the swap for the whole series. The
  // message gives the number of these rows and a date.
  EXPECT_EQ(
      refused("resolve_series_date_order", R"({"series_id":"s1","swap":true})"),
      "Permutation impossible : 1 mesure a un jour supérieur à 12 (le 2024-03-17), l'ordre jour en premier "
      "(jj/mm) est donc prouvé par le fichier ; inverser jour et mois donnerait des dates qui n'existent pas. "
      "Rien n'a été modifié.");
  // The sum of the raw times serves as a fingerprint of all three rows: had the two swappable ones
  // been changed before the refusal, it would differ.
  EXPECT_EQ(sql("SELECT date_order || SUM(raw_timestamp) FROM logger_series, measurements"),
            "DayFirst" + std::to_string(1709632800LL + 1733013000LL + 1710716400LL));

  exec("UPDATE logger_series SET date_format_uncertain = 1");
  // With swap false the current order is only confirmed: the uncertainty flag is cleared and no
  // row is rewritten.
  answer = ok("resolve_series_date_order", R"({"series_id":"s1","swap":false})");
  EXPECT_EQ(answer["updated_measurements"], 0);
  EXPECT_FALSE(answer["date_format_uncertain"].get<bool>());
  EXPECT_NE(refused("resolve_series_date_order", R"({"series_id":"absent","swap":false})")
                .find("Série introuvable"),
            std::string::npos);
  // Dates written year first never swap.
  exec("UPDATE logger_series SET dates_unambiguous = 1");
  EXPECT_EQ(
      refused("resolve_series_date_order", R"({"series_id":"s1","swap":true})"),
      "Permutation impossible : les dates de cette série sont écrites année en premier (ou données par le "
      "logger), l'ordre jour/mois n'y est pas en question. Rien n'a été modifié.");
  EXPECT_EQ(sql("SELECT date_order || SUM(raw_timestamp) FROM logger_series, measurements"),
            "DayFirst" + std::to_string(1709632800LL + 1733013000LL + 1710716400LL));
  // A stored order that is neither of the known words is refused by name instead of being replaced
  // by a default.
  exec("UPDATE logger_series SET dates_unambiguous = 0, date_order = 'Autre'");
  EXPECT_EQ(refused("resolve_series_date_order", R"({"series_id":"s1","swap":true})"),
            "Ordre de date illisible : Autre");
}

TEST_F(DataCommands, DemonstrationProject) {
  const Json first = ok("create_demo_project");
  const Json second = ok("create_demo_project");
  // Demonstration projects are not shared: a second call makes a second project.
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["name"], "Exemple — projet de démonstration");
  EXPECT_EQ(first["point_count"], 3);
  EXPECT_TRUE(first["is_demo"].get<bool>());
  const std::string id = first["id"];
  const Json points = ok("list_points", R"({"project_id":)" + q(id) + "}");
  ASSERT_EQ(points.size(), 3u);
  for (const auto& p : points) {
    const Json series = ok("list_series", R"({"point_id":)" + q(p["id"].get<std::string>()) + "}");
    ASSERT_EQ(series.size(), 1u);
    // 2016 readings at 1800 s make 42 days.
    EXPECT_EQ(series[0]["measurement_count"], 2016);
    EXPECT_EQ(series[0]["sample_interval_seconds"], 1800);
  }
  // Counts the rows that break a rule, so zero means that none does: instants on the half hour,
  // raw time equal to the instant, whole humidity values from 25 to 100, and temperatures with one
  // decimal. The small tolerance allows for decimals that binary numbers cannot hold exactly.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements WHERE timestamp_utc % 1800 != 0 OR raw_timestamp != "
                "timestamp_utc "
                "OR humidity_percent NOT BETWEEN 25 AND 100 OR humidity_percent != ROUND(humidity_percent) "
                "OR ABS(temperature_celsius * 10 - ROUND(temperature_celsius * 10)) > 1e-9"),
            "0");
  // Same hour, same values: the two projects' rows pair up by point name and instant.
  const std::string first_start = sql("SELECT MIN(timestamp_utc) FROM measurements");
  // If the hour changed between the two creations, the series start at different times and cannot
  // be paired, so the comparison is skipped.
  if (sql("SELECT COUNT(DISTINCT mn) FROM (SELECT MIN(timestamp_utc) AS mn FROM measurements GROUP BY "
          "series_id)") == "1") {
    // The join matches each row with its twin in the other project, in both directions: 2 projects
    // * 3 points * 2016 rows = 12096.
    EXPECT_EQ(
        sql("SELECT COUNT(*) FROM measurements a JOIN logger_series sa ON sa.id = a.series_id "
            "JOIN points pa ON pa.id = sa.point_id JOIN points pb ON pb.name = pa.name AND pb.project_id != "
            "pa.project_id JOIN logger_series sb ON sb.point_id = pb.id JOIN measurements b ON b.series_id = "
            "sb.id AND b.timestamp_utc = a.timestamp_utc AND b.temperature_celsius = a.temperature_celsius "
            "AND b.humidity_percent = a.humidity_percent"),
        std::to_string(2 * 3 * 2016));
  }
  // Every series is aligned to the half hour, but the earliest start has to be a full hour.
  EXPECT_EQ(std::stoll(first_start) % 3600, 0);
}

// Inserts 2000 rows into series "s1", each under its own hold of the lock, while the test goes on;
// counts those the store accepted.
std::thread start_writer_on(AppState& app, std::atomic<int>& written) {
  return std::thread([&app, &written] {
    for (int i = 0; i < 2000; ++i) {
      // Held for one insertion only, so a deletion running on the main thread gets its turns in
      // between.
      auto guard = app.db.lock();
      // Instants 30, 3030, 6030 and so on, half a minute away from the regular rows, so none is
      // refused as a duplicate. The last, 5997030, still lies within the 200,000 minutes of the
      // series.
      const std::string ts = std::to_string(60 * (i * 50) + 30);
      if (guard
              ->exec(
                  "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) "
                  "VALUES ('s1', " +
                  ts + ", " + ts + ", 1)")
              .ok())
        ++written;
    }
  });
}

// A writer inserting rows while a range is deleted: each row it wrote is either still there or
// comes back with the undo.
TEST_F(DataCommands, RowInsertedDuringDeletionIsDeletedAndRestorableOrKept) {
  constexpr int kRows = 200'000;
  make_regular_series("s1", kRows, 60);
  std::atomic<int> written{0};
  std::thread writer = start_writer_on(*state, written);
  // The range covers every instant the writer uses, so whether one of its rows is deleted depends
  // only on when it was inserted.
  const Json deleted =
      ok("delete_measurements_range", R"({"series_id":"s1","from_utc":0,"to_utc":99999999})");
  // Joined before counting; otherwise rows could still arrive between the two figures.
  writer.join();
  // The series itself stays, so all the insertions have to succeed, whether before, during or
  // after the deletion.
  ASSERT_EQ(written.load(), 2000);
  const int remaining = std::stoi(sql("SELECT COUNT(*) FROM measurements"));
  // No row may vanish uncounted: the deleted and the remaining ones add up to all those ever
  // written.
  EXPECT_EQ(deleted.get<int>() + remaining, kRows + 2000);
  // The entry's label has the same number as the command's answer, so a row deleted without being
  // saved for undo would show up in the total below.
  EXPECT_EQ(ok("undo_last"), "suppression de " + deleted.dump() + " mesure(s)");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), std::to_string(kRows + 2000));
}

}  // namespace
}  // namespace nvs::testing

namespace nvs::testing {
namespace {

TEST_F(DataCommands, RowInsertedDuringSeriesDeletionIsDeletedAndRestorableOrRefused) {
  constexpr int kRows = 200'000;
  make_regular_series("s1", kRows, 60);
  std::atomic<int> written{0};
  // Once the series is gone, the foreign key refuses the rows.
  std::thread writer = start_writer_on(*state, written);
  // Unlike the range deletion, this removes the parent row, so how many insertions get in
  // beforehand varies from run to run.
  EXPECT_TRUE(ok("delete_series", R"({"series_id":"s1"})").is_null());
  writer.join();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), "0");
  // Each accepted row was in the series when it was deleted, so the entry has to count it. A copy
  // taken before the deletion proper would miss the late ones.
  EXPECT_EQ(ok("undo_last"),
            "suppression d'une série (" + std::to_string(kRows + written.load()) + " mesures)");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), std::to_string(kRows + written.load()));
}

// The series was removed without a step of its own to undo (a sync, a project too large to keep):
// the undo of its rows says so and keeps its entry; the next Ctrl+Z goes past it.
TEST_F(DataCommands, UndoOfRowsOfARemovedSeriesIsRefusedThenPassed) {
  make_regular_series("s1", 3);
  make_regular_series("s2", 3);
  exec("UPDATE logger_series SET imported_at = 0 WHERE id = 's2'");
  // Takes the rows at 0 and 600, leaving one in s1; that one goes with the series below.
  ok("delete_measurements_range", R"({"series_id":"s1","from_utc":0,"to_utc":600})");
  exec("DELETE FROM logger_series WHERE id = 's1'");
  EXPECT_EQ(refused("undo_last").rfind("Annulation impossible : la série de ces mesures n'existe plus", 0),
            0u);
  // The refused undo is still the next step, so the user can see what was refused.
  EXPECT_EQ(undo_status()["annuler"], "suppression de 2 mesure(s)");
  // These are the three rows of s2. It has readings at the very instants to be restored, and the
  // undo must not turn to it in place of the missing series.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), "3");
  EXPECT_TRUE(ok("undo_last").is_null());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), "3");
}

}  // namespace
}  // namespace nvs::testing

namespace nvs::testing {
namespace {

// Twelve hourly readings from 00:00 (raw time = instant), the reading of hour h at h + 0.5 °C.
class UndoAfterClockChange : public DataCommands {
 protected:
  void SetUp() override {
    DataCommands::SetUp();
    make_regular_series("s1", 12, 3600);
  }
  // Looks the row up by its present instant: after a recalibration the caller has to pass the
  // shifted time.
  std::string id_at(std::int64_t ts) {
    return sql("SELECT id FROM measurements WHERE series_id = 's1' AND timestamp_utc = " + std::to_string(ts));
  }
  // Checks that exactly one row went, so a wrong instant fails here and not in some later
  // comparison.
  void delete_at(std::int64_t ts) {
    ASSERT_EQ(ok("delete_measurements", R"({"series_id":"s1","ids":[)" + id_at(ts) + "]}"), 1);
  }
  // The offset is counted from raw time and replaces the previous one; 0 returns the readings to
  // their original instants.
  void recalibrate(std::int64_t offset) {
    ok("recalibrate_series", R"({"series_id":"s1","clock_offset_seconds":)" + std::to_string(offset) + "}");
  }
  // "raw/instant=temperature" of every row, in time order.
  std::string rows() {
    return sql("SELECT group_concat(r, ' ') FROM (SELECT (raw_timestamp / 3600) || '/' || (timestamp_utc / 3600) "
               "|| '=' || temperature_celsius AS r FROM measurements WHERE series_id = 's1' ORDER BY "
               "timestamp_utc)");
  }
  // Builds the expected text in the format of rows() without touching the database: hours(0, 2, 1,
  // 1) is "0/1=0.5 2/3=2.5". Hours start at 0, so the default skip of -1 leaves none out.
  static std::string hours(int first_raw, int last_raw, std::int64_t shift_h, int skip = -1) {
    std::string out;
    for (int h = first_raw; h <= last_raw; ++h) {
      if (h == skip) continue;
      if (!out.empty()) out += ' ';
      out += std::to_string(h) + "/" + std::to_string(h + shift_h) + "=" + std::to_string(h) + ".5";
    }
    return out;
  }
};

TEST_F(UndoAfterClockChange, DeletedReadingComesBackWhereTheNewClockPutsIt) {
  delete_at(5 * 3600);
  // All remaining readings move an hour later, so 05:00 is now held by the reading of hour 4.
  recalibrate(3600);
  EXPECT_EQ(ok("undo_last"), "suppression de 1 mesure(s)");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), "12");
  // The reading returns as "5/6=5.5": its instant is worked out from its raw time and the present
  // offset. Put back at the instant it was deleted from, it would meet hour 4's reading.
  EXPECT_EQ(rows(), hours(0, 11, 1));
  EXPECT_EQ(ok("series_stats", R"({"series_id":"s1"})")["measurement_count"], 12);

  // Redo and undo again across a second change of the clock.
  EXPECT_EQ(ok("redo_last"), "suppression de 1 mesure(s)");
  EXPECT_EQ(rows(), hours(0, 11, 1, 5));
  // The entry passed through a redo under the +1 h clock; undone under -2 h, the reading has to
  // land at 03:00 and not at 05:00 or 06:00.
  recalibrate(-7200);
  EXPECT_EQ(ok("undo_last"), "suppression de 1 mesure(s)");
  EXPECT_EQ(rows(), hours(0, 11, -2));
}

TEST_F(UndoAfterClockChange, RedoAfterARecalibrationDeletesTheSameReading) {
  delete_at(5 * 3600);
  EXPECT_EQ(ok("undo_last"), "suppression de 1 mesure(s)");
  recalibrate(3600);
  // The reading was deleted at 05:00 but stands at 06:00 now. Going by the recorded instant, redo
  // would delete hour 4's reading instead.
  EXPECT_EQ(ok("redo_last"), "suppression de 1 mesure(s)");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), "11");
  EXPECT_EQ(rows(), hours(0, 11, 1, 5));
  // The range form too.
  EXPECT_EQ(ok("delete_measurements_range", R"({"series_id":"s1","from_utc":10800,"to_utc":14400})"), 2);
  EXPECT_EQ(ok("undo_last"), "suppression de 2 mesure(s)");
  // Moves these two readings to 02:00 and 03:00. Redo has to follow them there; the recorded range
  // would take hours 3 and 4.
  recalibrate(0);
  EXPECT_EQ(ok("redo_last"), "suppression de 2 mesure(s)");
  // Hours 2, 3 and 5 are missing: the two just redone and the one deleted first.
  EXPECT_EQ(rows(), "0/0=0.5 1/1=1.5 4/4=4.5 6/6=6.5 7/7=7.5 8/8=8.5 9/9=9.5 10/10=10.5 11/11=11.5");
}

TEST_F(UndoAfterClockChange, UndoThatWouldReplaceAnotherReadingChangesNothing) {
  delete_at(5 * 3600);
  struct Case {
    const char* name;
    const char* reading;  // temperature and humidity written at 05:00 after the deletion
    bool undone;
  };
  // The order matters: the refused undo keeps its entry, and the second case then uses that same
  // entry.
  const Case cases[] = {
      {"another value at that instant", "9.0, 50", false},
      {"the same reading again", "5.5, 50", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears 05:00 (18000 s) so that each case puts its own reading there.
    exec("DELETE FROM measurements WHERE timestamp_utc = 18000");
    exec(std::string("INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius, "
                     "humidity_percent) VALUES ('s1', ") +
         "18000, 18000, " + c.reading + ")");
    const std::string before = rows();
    if (c.undone) {
      EXPECT_EQ(ok("undo_last"), "suppression de 1 mesure(s)");
      // Twelve readings and no duplicate: an identical reading already in place counts as the
      // restored one.
      EXPECT_EQ(rows(), hours(0, 11, 0));
      // The reading found in place is the one redo deletes.
      EXPECT_EQ(ok("redo_last"), "suppression de 1 mesure(s)");
      EXPECT_EQ(rows(), hours(0, 11, 0, 5));
    } else {
      const std::string text = refused("undo_last");
      EXPECT_EQ(text.rfind("Annulation impossible : une autre mesure occupe désormais l'instant 01/01/1970 05:00 UTC",
                           0),
                0u)
          << text;
      EXPECT_NE(text.find("Rien n'a été modifié."), std::string::npos);
      // The reading that took the place keeps its value, and the entry stays available for a later
      // attempt.
      EXPECT_EQ(rows(), before);
      EXPECT_EQ(undo_status()["annuler"], "suppression de 1 mesure(s)");
    }
  }
}

TEST_F(UndoAfterClockChange, CorrectionOfARestoredReadingFollowsItsRow) {
  const std::string id = id_at(5 * 3600);
  // Sets up three layers: a correction, the deletion of the corrected row, and a clock change that
  // puts another reading at its old instant.
  ok("set_measurement_temperature", R"({"series_id":"s1","id":)" + id + R"(,"celsius":20})");
  delete_at(5 * 3600);
  recalibrate(3600);
  EXPECT_EQ(ok("undo_last"), "suppression de 1 mesure(s)");
  // Still marked as corrected by hand.
  EXPECT_EQ(sql("SELECT group_concat(timestamp_utc) FROM measurements WHERE corrected_at IS NOT NULL"), "21600");
  // The correction was recorded at 05:00 for a row that has since received another identifier. It
  // must be traced to the row now at 06:00, not to the one that 05:00 belongs to today.
  EXPECT_EQ(ok("undo_last"), "correction d'une valeur");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements WHERE corrected_at IS NOT NULL"), "0");
  // The reading moved to 05:00 by the new clock keeps its value; the corrected one gets its own back.
  EXPECT_EQ(rows(), hours(0, 11, 1));
  EXPECT_EQ(ok("redo_last"), "correction d'une valeur");
  // 18000 is hour 4's reading, still 4.5; 21600 is hour 5's, back at 20.
  EXPECT_EQ(sql("SELECT group_concat(temperature_celsius) FROM measurements WHERE timestamp_utc IN (18000, "
                "21600) ORDER BY timestamp_utc"),
            "4.5,20.0");
  // A deleted series comes back with its mark.
  ok("delete_series", R"({"series_id":"s1"})");
  EXPECT_EQ(ok("undo_last"), "suppression d'une série (12 mesures)");
  EXPECT_EQ(sql("SELECT group_concat(timestamp_utc) FROM measurements WHERE corrected_at IS NOT NULL"), "21600");
}

TEST_F(DataCommands, UndoAfterADateOrderSwap) {
  // Raw 2024-03-05 10:00 and 2024-03-20 10:00, offset one hour; two readings deleted, then the
  // order swapped: the first comes back on 3 May, the second has no 20th month.
  exec("INSERT INTO logger_series (id, point_id, source_type, role, imported_at, clock_offset_seconds) "
       "VALUES ('s1', '" + point + "', 'ElitechImport', 'Primary', 0, 3600)");
  exec("INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES "
       "('s1', 1709636400, 1709632800, 1), ('s1', 1710932400, 1710928800, 2), "
       "('s1', 1709722800, 1709719200, 3)");  // the last: raw 2024-03-06 10:00
  // The 20 March reading is deleted first and so comes back last, after the one that can be
  // swapped.
  ok("delete_measurements_range", R"({"series_id":"s1","from_utc":1710932400,"to_utc":1710932400})");
  ok("delete_measurements_range", R"({"series_id":"s1","from_utc":1709636400,"to_utc":1709636400})");
  ok("resolve_series_date_order", R"({"series_id":"s1","swap":true})");
  // The saved raw time still has the old order. Undo swaps it as the series was swapped, and then
  // adds the offset of one hour.
  EXPECT_EQ(ok("undo_last"), "suppression de 1 mesure(s)");
  EXPECT_EQ(sql("SELECT raw_timestamp || '/' || timestamp_utc FROM measurements WHERE temperature_celsius = 1"),
            "1714730400/1714734000");  // 2024-05-03 10:00 raw
  // Day 20 cannot become a month, so this reading has no place in the swapped series. It is
  // refused with its original raw date instead of being restored under a wrong one.
  const std::string text = refused("undo_last");
  EXPECT_NE(text.find("Annulation impossible : la mesure de 20/03/2024 10:00 (heure brute)"), std::string::npos)
      << text;
  // The reading never deleted and the one just restored; the refusal added nothing.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM measurements"), "2");
  // Swapped back, it fits again.
  ok("resolve_series_date_order", R"({"series_id":"s1","swap":true})");
  // The refused entry had been kept. With the first order back, its raw time is valid as it was
  // saved.
  EXPECT_EQ(ok("undo_last"), "suppression de 1 mesure(s)");
  // All three readings have their original raw times again, each instant 3600 s later.
  EXPECT_EQ(sql("SELECT group_concat(raw_timestamp || '/' || timestamp_utc) FROM (SELECT * FROM measurements "
                "ORDER BY timestamp_utc)"),
            "1709632800/1709636400,1709719200/1709722800,1710928800/1710932400");
}

// An Elitech text export of `rows` minutes from 2024-01-01 00:00.
std::string elitech_minutes(int rows) {
  std::string text = "Serial Number: EL7\nTime;Temperature(°C)\n";
  char line[64];
  // Every row has its own minute, so none repeats an instant. The day is 1 + i / 1440, so the
  // 20000 rows used here end on 14 January; more than 31 days would give invalid dates.
  // Temperatures run from -3,5 to 3,5 with a decimal comma.
  for (int i = 0; i < rows; ++i) {
    std::snprintf(line, sizeof line, "2024-01-%02d %02d:%02d:00;%d,5\n", 1 + i / 1440, i / 60 % 24, i % 60,
                  i % 7 - 3);
    text += line;
  }
  return text;
}

TEST_F(DataCommands, AFullDiskRefusesTheImportInFrenchLeavesTheStoreWholeAndAFreedDiskTakesIt) {
  // Large enough to need new pages in the database file, which is what the cap below prevents.
  const Json payload = {
      {"point_id", point},        {"role", "Primary"},         {"content", elitech_minutes(20000)},
      {"file_name", "combe.txt"}, {"clock_offset_seconds", 0}, {"raw_timestamp_was_utc", false},
      {"logger_serial", nullptr}, {"label", nullptr},          {"force_duplicate", false}};
  const std::string import_args = Json{{"payload", payload}}.dump();
  // The database file may not grow any more: the disk is full.
  ASSERT_TRUE(raw_conn().exec("PRAGMA max_page_count = 1").ok());
  // SQLite does not let the cap go below the file's present size, so asking for one page freezes
  // the file as it stands: what is stored remains readable, but the file cannot grow.
  release_conn();

  EXPECT_EQ(refused("import_elitech", import_args), std::string(kDiskFullText));
  EXPECT_EQ(scalar_sql("PRAGMA integrity_check"), "ok");
  // Neither a series without rows nor a part of the rows remains: the import is kept whole or not
  // at all.
  EXPECT_EQ(
      scalar_sql("SELECT (SELECT count(*) FROM logger_series) || '|' || (SELECT count(*) FROM measurements)"),
      "0|0");
  // What was there before the failed import can still be read through the commands.
  const Json points = ok("list_points", Json{{"project_id", project}}.dump());
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["name"], "Combe");

  // Room again: the same import goes through, whole.
  ASSERT_TRUE(raw_conn().exec("PRAGMA max_page_count = 1073741823").ok());
  release_conn();
  // The arguments are unchanged and force_duplicate is false, so "imported" also shows that the
  // failed attempt left nothing that could pass for an earlier import.
  const Json imported = ok("import_elitech", import_args);
  EXPECT_EQ(imported["outcome"], "imported") << imported.dump().substr(0, 300);
  EXPECT_EQ(scalar_sql("SELECT count(*) FROM measurements"), "20000");
}

}  // namespace
}  // namespace nvs::testing
