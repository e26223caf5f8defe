// Command names and argument reading, through the dispatcher.

#include <set>
#include <utility>

#include "app/command_context.h"
#include "dispatcher_fixture.h"

namespace nvs::testing {
namespace {

TEST(CommandTable, HoldsTheCommandsWithTheirRunModes) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 119u);
  std::set<std::string_view> names;
  int window = 0, ordered = 0, task = 0, pool = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& spec = table[i];
    if (i > 0) {
      EXPECT_LT(table[i - 1].name, spec.name);
    }
    EXPECT_GE(spec.name.size(), 8u);
    EXPECT_LE(spec.name.size(), 30u);
    for (char ch : spec.name) {
      EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
    }
    EXPECT_EQ(find_command(spec.name), &spec);
    names.insert(spec.name);
    window += spec.mode == RunMode::Window;
    ordered += spec.mode == RunMode::Ordered;
    task += spec.mode == RunMode::Task;
    pool += spec.mode == RunMode::TaskPool;
  }
  EXPECT_EQ(names.size(), 119u);
  // build_export, the store edits, undo and the analyses run on the blocking pool so that large
  // data never stalls the window; the other writes to the store, in their order, on the lane.
  EXPECT_EQ(window, 27);
  EXPECT_EQ(ordered, 19);
  EXPECT_EQ(task, 24);
  EXPECT_EQ(pool, 49);
  for (const char* name :
       {"recalibrate_series", "resolve_series_date_order", "delete_measurements_range", "delete_series",
        "delete_point", "delete_project", "undo_last", "redo_last", "undo_status", "cross_analysis"})
    EXPECT_EQ(find_command(name)->mode, RunMode::TaskPool) << name;
  for (const char* name : {"create_point", "update_point", "set_measurement_temperature", "set_user_name",
                           "project_measurement_count"})
    EXPECT_EQ(find_command(name)->mode, RunMode::Ordered) << name;
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"List_projects", "list_projects ", "list_project", "", "plugin:fs|read"}) {
    EXPECT_EQ(refused(name), "Command " + std::string(name) + " not found");
    EXPECT_EQ(find_command(name), nullptr);
  }
  EXPECT_TRUE(ok("list_projects", R"({"anything": [1, 2], "state": null})").is_array());
}

TEST_F(DispatcherTest, MissingKeysAndRawBodies) {
  EXPECT_EQ(refused("list_points"),
            "Projet : valeur manquante.");
  // The first key read is the one reported.
  EXPECT_EQ(
      refused("detect_import_format"),
      "Nom de fichier : valeur manquante.");
  // A null for a required key is a wrong type, not a missing key.
  EXPECT_EQ(refused("list_points", R"({"project_id": null})"),
            "Projet : texte attendu.");
  // Arguments that are not an object: every key is missing.
  EXPECT_EQ(refused("list_points", "[]"),
            "Projet : valeur manquante.");

  std::promise<Reply> p;
  dispatcher->invoke_raw_body("list_points", [&](Reply r) { p.set_value(std::move(r)); });
  EXPECT_EQ(
      std::get<Rejection>(p.get_future().get()).value,
      "Projet : valeur attendue, l'appel n'a transmis que des octets.");
}

struct ArgCase {
  const char* command;
  const char* args;
  const char* refusal;  // nullptr: the arguments are read and the command runs
};

class ArgumentTable : public DispatcherTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentTable, ReadsOrRefuses) {
  const ArgCase& c = GetParam();
  // The reader's English detail goes to the standard error, never to the page.
  ::testing::internal::CaptureStderr();
  Reply r = call(c.command, c.args);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  if (c.refusal) {
    ASSERT_TRUE(std::holds_alternative<Rejection>(r)) << c.args;
    EXPECT_EQ(std::get<Rejection>(r).value.get<std::string>(), c.refusal);
    EXPECT_NE(diagnostics.find("invalid args `"), std::string::npos) << diagnostics;
  } else {
    // Reached the command: only its own answer may refuse, never the argument reader.
    EXPECT_EQ(diagnostics.find("invalid args"), std::string::npos) << diagnostics;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, ArgumentTable,
    ::testing::Values(
        // unsigned 16-bit
        ArgCase{"trust_ssh_host_key", R"({"host":"h","port":22,"fingerprint":"f"})", nullptr},
        ArgCase{"trust_ssh_host_key", R"({"host":"h","port":0,"fingerprint":"f"})", nullptr},
        ArgCase{"trust_ssh_host_key", R"({"host":"h","port":65536,"fingerprint":"f"})",
                "Port : nombre entier de 1 à 65 535 attendu."},
        ArgCase{"trust_ssh_host_key", R"({"host":"h","port":22.0,"fingerprint":"f"})",
                "Port : nombre entier de 1 à 65 535 attendu."},
        ArgCase{"trust_ssh_host_key", R"({"host":"h","port":"22","fingerprint":"f"})",
                "Port : nombre entier de 1 à 65 535 attendu."},
        // unsigned 8-bit
        ArgCase{"appareil_changer", R"({"nom":"n","couleur":8})", nullptr},
        ArgCase{"appareil_changer", R"({"nom":"n","couleur":256})",
                "Couleur : nombre entier de 0 à 255 attendu."},
        ArgCase{"appareil_changer", R"({"nom":"n","couleur":-1})",
                "Couleur : nombre entier de 0 à 255 attendu."},
        // unsigned 32-bit
        ArgCase{"get_tile", R"({"source":"nope","z":4294967296,"x":0,"y":0})",
                "Niveau de zoom : nombre entier de 0 à 4 294 967 295 attendu."},
        // counts
        ArgCase{"series_measurements_page", R"({"series_id":"s","offset":-1,"limit":10})",
                "Position de départ : nombre entier positif ou nul attendu."},
        ArgCase{"series_measurements_page", R"({"series_id":"s","offset":18446744073709551615,"limit":1})",
                nullptr},
        ArgCase{"preview_delimited", R"({"content":"a","delimiter":null})", nullptr},
        ArgCase{
            "preview_delimited", R"({"content":"a","max_rows":1.5})",
            "Nombre de lignes : nombre entier positif ou nul attendu."},
        // signed 64-bit
        ArgCase{"delete_measurements_range",
                R"({"series_id":"s","from_utc":-9223372036854775808,"to_utc":0})", nullptr},
        ArgCase{"delete_measurements_range", R"({"series_id":"s","from_utc":9223372036854775808,"to_utc":0})",
                "Début : nombre entier attendu."},
        ArgCase{
            "delete_measurements_range", R"({"series_id":"s","from_utc":1e3,"to_utc":0})",
            "Début : nombre entier attendu."},
        ArgCase{"check_rc5_clock", R"({"port_name":null,"timezone_offset_seconds":null})", nullptr},
        ArgCase{"check_rc5_clock", R"({"timezone_offset_seconds":true})",
                "Décalage horaire : nombre entier attendu."},
        // optional texts: null and absent alike
        ArgCase{"identify_rc5", R"({"port_name":null})", nullptr}, ArgCase{"identify_rc5", R"({})", nullptr},
        ArgCase{"identify_rc5", R"({"port_name":3})",
                "Port série : texte attendu."},
        // booleans, numbers
        ArgCase{
            "set_romma_live_auto", R"({"enabled":1})",
            "Activation : oui ou non (vrai ou faux) attendu."},
        ArgCase{
            "set_measurement_temperature", R"({"series_id":"s","id":1,"celsius":"3"})",
            "Température : nombre attendu."},
        ArgCase{"set_measurement_temperature", R"({"series_id":"s","id":1,"celsius":3})", nullptr},
        // lists
        ArgCase{"delete_measurements", R"({"series_id":"s","ids":[1,2.5]})",
                "Mesures : nombre entier attendu."},
        ArgCase{
            "cross_analysis", R"({"point_ids":["a",1],"window":{"kind":"all"}})",
            "Points : texte attendu."},
        // byte lists
        ArgCase{"analyze_elitech_xlsx", R"({"bytes":[0,80,75,255]})", nullptr},
        ArgCase{"analyze_elitech_xlsx", R"({"bytes":[0,256]})",
                "Fichier : nombre entier de 0 à 255 attendu."},
        ArgCase{"analyze_elitech_xlsx", R"({"bytes":"UEsDBA=="})",
                "Fichier : liste attendue."},
        // dates, records, enumerations, JSON
        ArgCase{"cross_monthly", R"({"point_ids":[],"du":"2024-02-30","au":"2024-03-01","seuils":{}})",
                "Début : date AAAA-MM-JJ valide attendue."},
        ArgCase{"cross_monthly", R"({"point_ids":[],"du":"2024-02-01","au":"2024-03-01","seuils":[]})",
                "Seuils : ensemble de champs attendu."},
        ArgCase{
            "set_update_channel", R"({"channel":"nightly"})",
            "Canal : valeur « nightly » inconnue."},
        ArgCase{"test_ssh_relay_connection", R"({"input":null})", nullptr},
        ArgCase{"extension_call", R"({"id":"x","method":"m","payload":null})", nullptr},
        // a key given twice inside a record
        ArgCase{
            "create_point",
            R"({"payload":{"project_id":"p","name":"a","name":"b","latitude":1,"longitude":2,"category":"Cat1"}})",
            "Nom : valeur donnée deux fois."},
        ArgCase{"create_point",
                R"({"payload":{"project_id":"p","latitude":1,"longitude":2,"category":"Cat1"}})",
                "Nom : valeur manquante."}));

TEST_F(DispatcherTest, TopLevelKeyGivenTwiceKeepsTheLast) {
  ok("create_project", R"({"name":"premier","name":"second"})");
  const Json projects = ok("list_projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["name"], "second");
}

TEST_F(DispatcherTest, DeeplyNestedArgumentsAreRefusedLikeAnyBadArgument) {
  // About 55,000 levels would overflow the stack of whatever copies, writes or frees the value.
  for (std::size_t levels : {std::size_t{257}, std::size_t{55000}}) {
    const std::string deep = R"({"name":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    EXPECT_EQ(refused("create_project", deep),
              "Arguments illisibles : plus de 256 niveaux d'imbrication.");
  }
  // Brackets inside texts are not nesting; 256 levels are read as usual.
  const std::string text_brackets = R"({"name":")" + std::string(1000, '[') + R"(\"{"})";
  EXPECT_EQ(ok("create_project", text_brackets)["name"], std::string(1000, '[') + "\"{");
  const std::string at_limit = R"({"name":)" + std::string(255, '[') + "1" + std::string(255, ']') + "}";
  EXPECT_EQ(refused("create_project", at_limit), "Nom : texte attendu.");
}

TEST_F(DispatcherTest, LongTextsAreReadWholeAndRefusedWithTheReadersComplaintLogged) {
  // Long texts are decoded where they stand: escapes, surrogate pairs, keys.
  std::string body(70000, 'a');
  // The line feed comes last: a name keeps none inside, and the one at its end is trimmed away.
  const std::string sent = body + R"(\"\\\/\u00e9\ud83d\ude00é\n)";
  const std::string name = body + "\"\\/\u00e9\U0001F600\u00e9";
  const Json created = ok("create_project", R"({")" + std::string(70000, 'k') + R"(":1,"name":")" + sent + R"("})");
  EXPECT_EQ(created["name"], name);
  // A text that ends with escaped backslashes ends at the quote after them.
  const Json slashes = ok("create_project", R"({"name":")" + body + R"(\\\\"})");
  EXPECT_EQ(slashes["name"], body + "\\\\");
  // A long text ahead of many other keys stays whole as the object grows; given again, the last wins.
  std::string keys;
  for (char k = 'a'; k <= 'p'; ++k) keys += std::string(",\"") + k + "\":1";
  EXPECT_EQ(ok("create_project", R"({"name":")" + sent + "\"" + keys + "}")["name"], name);
  EXPECT_EQ(ok("create_project", R"({"name":")" + sent + "\"" + keys + R"(,"name":"court"})")["name"], "court");
  // What the reader refuses is refused with its own complaint, naming the true place and quoting
  // only a few characters of the text.
  const std::size_t after = 9 + body.size();  // the byte after the long text's body
  const std::pair<std::string, std::string> bad[] = {
      {R"({"name":")" + body + R"(\x"})", "at byte " + std::to_string(after) + ": invalid escape, near «\\x\"}»"},
      {R"({"name":")" + body + R"(", "x":})", "at byte " + std::to_string(after + 7) + ": expected a value, near «}»"},
      {R"({"name":")" + body + "\x01" + R"("})",
       "at byte " + std::to_string(after) + ": control character in a string (it must be escaped), near «<U+0001>\"}»"},
      {R"({"name":")" + body, "at byte 8: missing closing quote, near «\"aaaaaaaaaaaaaaa»"},
  };
  for (const auto& [text, complaint] : bad) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(refused("create_project", text),
              "Arguments illisibles : le texte reçu n'est pas un objet JSON valide.");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("invalid args for command `create_project`: syntax error " + complaint), std::string::npos)
        << logged;
    EXPECT_LT(logged.size(), 400u);
  }
}

TEST_F(DispatcherTest, StartupPackageIsNullWithoutOneAndTakenOnce) {
  EXPECT_EQ(ok("get_startup_package"), Json(nullptr));
  state->startup_package.value = std::string("/tmp/mise-a-jour.nvs");
  // A package given at start is inspected once: a missing file is refused with the inspection's text.
  const std::string refusal = refused("get_startup_package");
  EXPECT_NE(refusal.find("mise-a-jour.nvs"), std::string::npos) << refusal;
  EXPECT_FALSE(state->startup_package.value.has_value());
  EXPECT_EQ(ok("get_startup_package"), Json(nullptr));
}

TEST_F(DispatcherTest, OnlyTheWindowProgramInstallsAPackage) {
  const std::string args = R"({"path":"/tmp/absent-mise-a-jour.nvs"})";
  EXPECT_EQ(refused("apply_nvs_package", args),
            "Les mises à jour ne s'installent pas depuis nivaloe-host : ouvrez ce paquet dans la fenêtre de "
            "Nivaloe pour l'installer.");
  // The window's dispatcher goes on to inspect the package.
  ctx.installs_updates = true;
  dispatcher = std::make_unique<Dispatcher>(ctx);
  EXPECT_EQ(refused("apply_nvs_package", args), "Fichier de paquet introuvable : /tmp/absent-mise-a-jour.nvs");
}

TEST_F(DispatcherTest, CloudSyncWithoutAccountAsksForALogin) {
  EXPECT_EQ(refused("cloud_sync"), "Aucun compte Cloud configuré. Connectez-vous d'abord.");
}

}  // namespace
}  // namespace nvs::testing
