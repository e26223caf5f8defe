// The shell's own commands and those answered inside the dispatcher, against a real database.

#include "app/dropped_files.h"
#include "shell/dropped.h"
#include "dispatcher_fixture.h"

namespace nvs::testing {
namespace {

std::string scalar(store::Conn& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return stmt->is_null(0) ? "NULL" : std::string(stmt->text_view(0));
}

void exec(store::Conn& conn, const std::string& sql) { ASSERT_TRUE(conn.exec(sql).ok()) << sql; }

class StoreCommands : public DispatcherTest {
 protected:
  // A project with one point holding one series of `n` measurements.
  std::string make_series(int n) {
    std::string point;
    std::tie(project_id, point) = vercors_and_combe();
    auto& conn = raw_conn();
    exec(conn,
         "INSERT INTO logger_series (id, point_id, source_type, role, imported_at, label) VALUES ('s1', '" +
             point + "', 'ElitechImport', 'Primary', 1700000000, 'été')");
    for (int i = 0; i < n; ++i)
      exec(conn,
           "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius, "
           "humidity_percent) VALUES ('s1', " +
               std::to_string(1700000000 + 600 * i) + ", " + std::to_string(1700000000 + 600 * i) + ", " +
               std::to_string(i) + ".5, NULL)");
    release_conn();
    return "s1";
  }
  std::string count(const std::string& sql) {
    std::string v = scalar(raw_conn(), sql);
    release_conn();
    return v;
  }
  std::string project_id;
};

TEST_F(StoreCommands, CreateAndOpenProjects) {
  EXPECT_EQ(refused("create_project", R"({"name":"   "})"), "Le nom du projet ne peut pas être vide");
  const Json created = ok("create_project", R"({"name":"  Vercors  "})");
  EXPECT_EQ(created["name"], "Vercors");
  EXPECT_EQ(created["point_count"], 0);
  const std::string id = created["id"];

  // Never opened: previous_opened_at is null.
  Json opened = ok("open_project", R"({"project_id":")" + id + R"("})");
  EXPECT_TRUE(opened["previous_opened_at"].is_null());
  EXPECT_EQ(opened.back(), opened["previous_opened_at"]);

  // An earlier opening is answered as the previous one.
  exec(raw_conn(), "UPDATE projects SET created_at = 1000, last_opened_at = 2000 WHERE id = '" + id + "'");
  release_conn();
  opened = ok("open_project", R"({"project_id":")" + id + R"("})");
  EXPECT_EQ(opened["previous_opened_at"], "1970-01-01T00:33:20Z");
  EXPECT_NE(opened["last_opened_at"], "1970-01-01T00:33:20Z");

  EXPECT_NE(refused("open_project", R"({"project_id":"absent"})").find("Projet"), std::string::npos);
}

TEST_F(DispatcherTest, CategoryOptions) {
  const Json rows = ok("category_options");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(
      rows[0].dump(),
      R"({"value":"Cat1","label":"Fond de vallée / plateau plat ouvert","allowed_sizes":[null],"requires_size":false})");
  EXPECT_EQ(rows[1]["allowed_sizes"], Json::parse(R"([null,"Gr"])"));
  EXPECT_EQ(rows[3]["label"], "Cuvette de haute montagne");
  EXPECT_TRUE(rows[3]["requires_size"].get<bool>());
  EXPECT_EQ(rows[5]["value"], "Versants");
}

TEST_F(StoreCommands, CreatePointMakesItsOwnIdentity) {
  project_id = ok("create_project", R"({"name":"P"})")["id"];
  const Json point =
      ok("create_point", R"({"payload":{"id":"mine","created_at":"2000-01-01T00:00:00Z","project_id":")" +
                             project_id +
                             R"(","name":" Doline ","latitude":45,"longitude":5,"category":"Cat1"}})");
  EXPECT_NE(point["id"], "mine");
  EXPECT_EQ(point["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(point["name"], "Doline");
  EXPECT_EQ(point["series_count"], 0);
  EXPECT_NE(point["created_at"], "2000-01-01T00:00:00Z");

  // Validation and a project that does not exist.
  EXPECT_FALSE(refused("create_point", R"({"payload":{"project_id":")" + project_id +
                                           R"(","name":"x","latitude":91,"longitude":5,"category":"Cat1"}})")
                   .empty());
  const std::string orphan =
      refused("create_point",
              R"({"payload":{"project_id":"nope","name":"x","latitude":1,"longitude":5,"category":"Cat1"}})");
  EXPECT_NE(orphan.find("FOREIGN KEY"), std::string::npos) << orphan;
  EXPECT_EQ(ok("list_points", R"({"project_id":")" + project_id + R"("})").size(), 1u);
}

TEST_F(StoreCommands, HiddenCharactersAreRefusedInProjectAndPointNames) {
  // Inside a name: control characters (C0, DEL, C1) and bidirectional formatting characters, all
  // written as JSON escapes.
  const char* const inside[] = {"a\\tb", "a\\nb", "a\\rb", "a\\u0007b", "a\\u007fb", "a\\u0085b", "a\\u202eb", "a\\u2066b"};
  const std::string project_text =
      "Le nom du projet ne peut pas contenir de caractère de contrôle (tabulation, retour à la ligne…)";
  const std::string point_text =
      "Le nom du point ne peut pas contenir de caractère de contrôle (tabulation, retour à la ligne…)";
  project_id = ok("create_project", R"({"name":"Vercors"})")["id"];
  const auto payload = [&](const std::string& name) {
    return R"("payload":{"project_id":")" + project_id + R"(","name":")" + name +
           R"(","latitude":45,"longitude":5,"category":"Cat1"})";
  };
  const std::string point_id = ok("create_point", "{" + payload("Combe") + "}")["id"];
  for (const std::string name : inside) {
    EXPECT_EQ(refused("create_project", R"({"name":")" + name + R"("})"), project_text) << name;
    EXPECT_EQ(refused("create_point", "{" + payload(name) + "}"), point_text) << name;
    EXPECT_EQ(refused("update_point", R"({"point_id":")" + point_id + R"(",)" + payload(name) + "}"), point_text)
        << name;
  }
  // Nothing was written.
  EXPECT_EQ(ok("list_projects").size(), 1u);
  const Json points = ok("list_points", R"({"project_id":")" + project_id + R"("})");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["name"], "Combe");
  // Tabs and line breaks around a name are white space, trimmed away as before; any script passes.
  EXPECT_EQ(ok("update_point", R"({"point_id":")" + point_id + R"(",)" + payload("\\tCombe d'en haut \\u2014 北\\r\\n") +
                                   "}")["name"],
            "Combe d'en haut — 北");
  EXPECT_EQ(ok("create_project", R"({"name":"Vercors 2\n"})")["name"], "Vercors 2");
}

TEST_F(StoreCommands, DeleteSeriesThenUndoAndRedo) {
  const std::string series = make_series(3);
  EXPECT_EQ(ok("undo_status"), Json::parse(R"({"annuler":null,"retablir":null})"));
  EXPECT_TRUE(ok("undo_last").is_null());

  EXPECT_TRUE(ok("delete_series", R"({"series_id":"s1"})").is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM measurements"), "0");
  EXPECT_EQ(ok("undo_status"),
            Json::parse(R"j({"annuler":"suppression d'une série (3 mesures)","retablir":null})j"));

  // A second deletion finds nothing and records nothing.
  EXPECT_NE(refused("delete_series", R"({"series_id":"s1"})").find("Série"), std::string::npos);

  EXPECT_EQ(ok("undo_last"), "suppression d'une série (3 mesures)");
  EXPECT_EQ(
      count("SELECT COUNT(*) || ' ' || SUM(temperature_celsius) FROM measurements WHERE series_id = 's1'"),
      "3 4.5");
  EXPECT_EQ(count("SELECT label FROM logger_series WHERE id = 's1'"), "été");
  EXPECT_EQ(ok("undo_status"),
            Json::parse(R"j({"annuler":null,"retablir":"suppression d'une série (3 mesures)"})j"));

  EXPECT_EQ(ok("redo_last"), "suppression d'une série (3 mesures)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM logger_series"), "0");
  EXPECT_TRUE(ok("redo_last").is_null());
}

TEST_F(StoreCommands, ListProjectImportsNewestFirst) {
  make_series(2);
  EXPECT_EQ(ok("list_project_imports", R"({"project_id":"absent"})"), Json::array());
  auto& conn = raw_conn();
  exec(conn, "UPDATE points SET infoclimat_station_id = '07591'");
  exec(conn,
       "INSERT INTO logger_series (id, point_id, source_type, role, imported_at) SELECT 's2', id, "
       "'InfoclimatApi', 'Backup', 1800000000 FROM points");
  release_conn();
  const Json rows = ok("list_project_imports", R"({"project_id":")" + project_id + R"("})");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["series"]["id"], "s2");
  EXPECT_TRUE(rows[0]["first_utc"].is_null());
  EXPECT_TRUE(rows[0]["refreshable"].get<bool>());
  EXPECT_EQ(rows[1]["series"]["id"], "s1");
  EXPECT_EQ(rows[1]["point_name"], "Combe");
  EXPECT_EQ(rows[1]["first_utc"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(rows[1]["last_utc"], "2023-11-14T22:23:20Z");
  EXPECT_FALSE(rows[1]["refreshable"].get<bool>());
}

TEST_F(StoreCommands, FailedDeletionLeavesSeriesAndHistoryAlone) {
  make_series(2);
  exec(raw_conn(),
       "CREATE TRIGGER no_delete BEFORE DELETE ON logger_series BEGIN SELECT RAISE(ABORT, 'verrou'); END");
  release_conn();
  EXPECT_NE(refused("delete_series", R"({"series_id":"s1"})").find("verrou"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM measurements"), "2");
  EXPECT_TRUE(ok("undo_status")["annuler"].is_null());
}

TEST_F(StoreCommands, UserNameCountsCharacters) {
  EXPECT_TRUE(ok("get_user_name").is_null());
  std::string e60, e61;
  for (int i = 0; i < 60; ++i) e60 += "é";
  e61 = e60 + "é";
  EXPECT_EQ(ok("set_user_name", R"({"name":"  )" + e60 + R"(  "})"), e60);
  EXPECT_EQ(ok("get_user_name"), e60);
  EXPECT_EQ(refused("set_user_name", R"({"name":")" + e61 + R"("})"),
            "Prénom trop long (61 caractères, 60 au maximum).");
  EXPECT_EQ(
      refused("set_user_name", "{\"name\":\" \\u00a0\\t\"}"),
      "Indiquez un prénom : il sert à vous adresser la parole sur l'écran d'accueil et dans les analyses.");
  EXPECT_EQ(ok("get_user_name"), e60);

  exec(raw_conn(), "UPDATE app_settings SET value = '   ' WHERE key = 'user_name'");
  release_conn();
  EXPECT_TRUE(ok("get_user_name").is_null());
}

TEST_F(StoreCommands, ClearAllDataIsAllOrNothing) {
  make_series(2);
  ok("set_user_name", R"({"name":"Léa"})");
  exec(raw_conn(), "INSERT INTO app_settings (key, value) VALUES ('cloud_auto_sync', '1')");
  release_conn();
  ok("delete_series", R"({"series_id":"s1"})");
  ok("undo_last");

  // A trigger makes the deletion of the projects fail: nothing is erased, history included.
  exec(raw_conn(),
       "CREATE TRIGGER keep BEFORE DELETE ON projects BEGIN SELECT RAISE(ABORT, 'projets protégés'); END");
  release_conn();
  EXPECT_NE(refused("clear_all_data").find("projets protégés"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM measurements"), "2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM points"), "1");
  EXPECT_EQ(ok("get_user_name"), "Léa");
  EXPECT_FALSE(ok("undo_status")["retablir"].is_null());

  exec(raw_conn(), "DROP TRIGGER keep");
  release_conn();
  EXPECT_TRUE(ok("clear_all_data").is_null());
  for (const char* table : {"measurements", "logger_series", "points", "projects"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  EXPECT_TRUE(ok("get_user_name").is_null());
  EXPECT_EQ(count("SELECT value FROM app_settings WHERE key = 'cloud_auto_sync'"), "1");
  EXPECT_EQ(ok("undo_status"), Json::parse(R"({"annuler":null,"retablir":null})"));
  EXPECT_TRUE(ok("clear_all_data").is_null());
}

TEST_F(DispatcherTest, RescanRc5SetsTheWatcherFlag) {
  EXPECT_TRUE(ok("rescan_rc5").is_null());
  EXPECT_TRUE(state->rc5_watch.value->rescan->load());
  EXPECT_FALSE(state->rc5_watch.value->stop->requested());
}

TEST_F(DispatcherTest, OpenExternalUrlAllowList) {
  for (const char* url :
       {"https://console.groq.com/keys", "https://www.infoclimat.fr/opendata/", "https://www.romma.fr/",
        "https://www.romma.fr/station_24.php?id=1", "https://www.romma.fr/station_24.php?id=123456789"}) {
    EXPECT_TRUE(ok("open_external_url", std::string(R"({"url":")") + url + "\"}").is_null()) << url;
  }
  EXPECT_EQ(opened.size(), 5u);
  for (const char* url :
       {"https://console.groq.com/keys/", "https://console.groq.com/Keys", "http://www.romma.fr/",
        "https://www.romma.fr/station_24.php?id=1234567890",
        "https://www.romma.fr/station_24.php?id=", "https://www.romma.fr/station_24.php?id=12a",
        "https://www.romma.fr/station_24.php?id=+1", "https://www.romma.fr/station_24.php?id=1 ",
        "https://www.romma.fr/station_24.php?id=1#x", "https://www.romma.fr/?x"}) {
    EXPECT_EQ(refused("open_external_url", std::string(R"({"url":")") + url + "\"}"),
              std::string("Adresse non autorisée : ") + url);
  }
  EXPECT_EQ(opened.size(), 5u);
  opener_fails = true;
  EXPECT_EQ(refused("open_external_url", R"({"url":"https://www.romma.fr/"})"),
            "Aucun navigateur n'a pu être ouvert sur ce poste. Copiez cette adresse dans votre navigateur : "
            "https://www.romma.fr/");
}

struct GuessCase {
  const char* file_name;
  bool is_zip;
  std::string text;
  const char* onglet;
  bool reconnu;
};

TEST_F(DispatcherTest, DetectImportFormat) {
  std::string comments;
  for (int i = 0; i < 60; ++i) comments += "# commentaire\n";
  const GuessCase cases[] = {
      {"photo.JPG", true, "", "ai", true},
      {"classeur.xlsx", true, "", "auto", true},
      {"vide.csv", false, " \n\t ", "manual", false},
      {"ic.json", false, "\xEF\xBB\xBF  {\"hourly\":{\"dh_utc\":1}}", "infoclimat", true},
      {"ic.csv", false, comments + "station_id;DH_UTC;temperature\n", "infoclimat", true},
      {"r.json", false, "{\"timestamp\":1}", "manual", false},
      {"romma.csv", false, "Time Stamp , TEMP,Préssion\n", "romma", true},
      {"autre.csv", false, "a,b\n1,2\n", "manual", false},
  };
  for (const auto& c : cases) {
    Json args = {{"file_name", c.file_name}, {"is_zip", c.is_zip}, {"text", c.text}};
    const Json guess = ok("detect_import_format", args.dump());
    EXPECT_EQ(guess["onglet"], c.onglet) << c.file_name;
    EXPECT_EQ(guess["reconnu"], c.reconnu) << c.file_name;
    EXPECT_EQ(guess.begin().key(), "onglet");
  }
  EXPECT_EQ(ok("detect_import_format", R"({"file_name":"classeur.xlsx","is_zip":true,"text":""})")["libelle"],
            "classeur xlsx");
}

TEST(DroppedPaths, CompareComponentByComponent) {
  EXPECT_TRUE(same_dropped_path("/home/a/f.csv", "/home/a/f.csv"));
  EXPECT_TRUE(same_dropped_path("/home/a/f.csv", "/home//a/f.csv/"));
  EXPECT_FALSE(same_dropped_path("/home/a/f.csv", "home/a/f.csv"));
  EXPECT_FALSE(same_dropped_path("/home/a/f.csv", "/home/a/F.csv"));
  EXPECT_TRUE(same_dropped_path("/home/a/f.csv", "/home/a/./f.csv"));
  EXPECT_FALSE(same_dropped_path("./f.csv", "f.csv"));
  EXPECT_FALSE(same_dropped_path("/home/a/f.csv", "/home/b/../a/f.csv"));
  EXPECT_FALSE(same_dropped_path("/home/a\\f.csv", "/home/a/f.csv"));
}

TEST_F(DispatcherTest, ReadDroppedFile) {
  const auto d = dir.path() / "drop";
  write_file(d / "data.CSV", "a;b\n");
  write_file(d / "notes.md", "x");
  write_file(d / "sans_extension", "x");
  std::filesystem::create_directories(d / "dossier.csv");
  write_file(d / "exact.txt", std::string(kDropMaxBytes, 'x'));
  write_file(d / "trop.txt", std::string(kDropMaxBytes + 1, 'x'));
  const std::string base = d.string();
  auto path_arg = [](const std::string& p) { return Json{{"path", p}}.dump(); };

  shell::remember_dropped_paths({base + "/data.CSV", base + "/notes.md", base + "/sans_extension",
                          base + "/dossier.csv", base + "/exact.txt", base + "/trop.txt",
                          base + "/absent.csv"});
  Reply r = call("read_dropped_file", path_arg(base + "//data.CSV"));
  ASSERT_TRUE(std::holds_alternative<RawAnswer>(r));
  EXPECT_EQ(std::get<RawAnswer>(r).bytes, (std::vector<std::uint8_t>{'a', ';', 'b', '\n'}));

  EXPECT_EQ(refused("read_dropped_file", path_arg(base + "/autre.csv")),
            "Ce fichier ne fait pas partie du dernier dépôt.");
  EXPECT_EQ(refused("read_dropped_file", path_arg(base + "/notes.md")),
            "Format non pris en charge : " + base + "/notes.md");
  EXPECT_EQ(refused("read_dropped_file", path_arg(base + "/sans_extension")),
            "Format non pris en charge : " + base + "/sans_extension");
  EXPECT_EQ(refused("read_dropped_file", path_arg(base + "/dossier.csv")),
            "Ce n'est pas un fichier : " + base + "/dossier.csv");
  EXPECT_EQ(refused("read_dropped_file", path_arg(base + "/absent.csv")).rfind("Fichier illisible (", 0), 0u);
  r = call("read_dropped_file", path_arg(base + "/exact.txt"));
  ASSERT_TRUE(std::holds_alternative<RawAnswer>(r));
  EXPECT_EQ(std::get<RawAnswer>(r).bytes.size(), kDropMaxBytes);
  EXPECT_EQ(refused("read_dropped_file", path_arg(base + "/trop.txt")),
            "Fichier trop volumineux (plus de 20 Mo) : " + base + "/trop.txt");

  // Age of the drop: 600 s accepted, 601 s refused; a newer drop replaces the older one.
  const auto now = WallClock::now();
  shell::remember_dropped_paths({base + "/data.CSV"}, now - std::chrono::seconds(600));
  EXPECT_TRUE(read_dropped_file(base + "/data.CSV", now).ok());
  EXPECT_FALSE(read_dropped_file(base + "/data.CSV", now + std::chrono::seconds(1)).ok());
  shell::remember_dropped_paths({base + "/exact.txt"});
  EXPECT_EQ(refused("read_dropped_file", path_arg(base + "/data.CSV")),
            "Ce fichier ne fait pas partie du dernier dépôt.");
}

}  // namespace
}  // namespace nvs::testing
