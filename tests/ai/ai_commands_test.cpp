// The AI assistant's commands through the dispatcher, against the fake Groq service: file analysis,
// image reading, AI import and the analysis agent, with the prompts the service recorded.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/api_keys.h"
#include "app/dispatcher_fixture.h"
#include "app/groq_key.h"
#include "core/json_strict.h"
#include "fakes/fake_groq.h"
#include "import/types.h"

namespace nvs {
namespace {

namespace fs = std::filesystem;
using nvs::fakes::groq_answer;
using nvs::fakes::groq_refusal;
using nvs::fakes::kGroqService;
using nvs::testing::q;
using nvs::testing::ScratchDir;

// Runs the commands against a local fake service: a test queues the answers it wants, calls a
// command, then reads back the requests that the service recorded.
class AiCommands : public nvs::testing::DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    // Static so that the folder registered by the first test still exists for the later ones.
    static ScratchDir data_root("nvs-ai-data");
    register_api_key_data_dir(data_root.path());  // only the first registration of the program counts
    saved_cwd_ = fs::current_path();
    fs::current_path(cwd_.path());
    key_file_ = api_key_file_candidates("API.Groq.env").front();
    std::error_code ec;
    // The tests take their key from the environment, and those that unset it need no file to fall
    // back on.
    fs::remove(key_file_, ec);
    fakes::add_groq_service(server);
    // The server starts before its address goes into the environment. If it fails, the assertion
    // leaves `SetUp` and the test body does not run.
    ASSERT_TRUE(server.start());
    ::setenv("NVS_GROQ_BASE_URL", server.base_url().c_str(), 1);
    ::setenv("NVS_GROQ_TOKEN", "gsk_testKeyForAiCommands", 1);
  }
  // Clears both variables so that no later test reaches a stopped server, and leaves the scratch
  // folder before it is deleted.
  void TearDown() override {
    ::unsetenv("NVS_GROQ_BASE_URL");
    ::unsetenv("NVS_GROQ_TOKEN");
    fs::current_path(saved_cwd_);
    DispatcherTest::TearDown();
  }

  // The recorded chat requests' bodies.
  std::vector<Json> prompts() const {
    // One entry per request in the order received, refused ones included, so its size also tells
    // how many calls a command made.
    std::vector<Json> out;
    for (const auto& r : server.requests(kGroqService)) out.push_back(Json::parse(r.body));
    return out;
  }

  std::string new_project(const std::string& name = "Vercors") {
    return ok("create_project", R"({"name":)" + q(name) + "}")["id"];
  }
  // `fields` is JSON text without its outer braces, pasted after the project id; it must therefore
  // hold at least one complete pair and no leading comma.
  std::string new_point(const std::string& project, const std::string& fields) {
    return ok("create_point", R"({"payload":{"project_id":)" + q(project) + "," + fields + "}}")["id"];
  }
  // import_ai of ready-made rows on a point: {timestamp, temperature} pairs numbered from 1.
  std::string direct_rows_args(const std::string& point, const std::vector<std::pair<std::string, Json>>& rows,
                               bool force = false) {
    // Made an array explicitly so that an empty `rows` is sent as [] and not as null. Each row
    // also carries a pressure and a rain figure, which lets a test check that they are not stored.
    Json list = Json::array();
    std::uint64_t n = 0;
    for (const auto& [ts, t] : rows)
      list.push_back(Json{{"source_line", ++n}, {"raw_timestamp", ts}, {"temperature", t}, {"pressure", 1013},
                          {"rain", 2}});
    Json payload = {{"common", {{"point_id", point}, {"role", "Primary"}, {"content", "ignoré"},
                                {"file_name", "photo.png"}, {"force_duplicate", force}}},
                    {"source_kind", {{"kind", "DirectRows"}, {"rows", list}}}};
    return Json{{"payload", payload}}.dump();
  }

  fakes::FakeServer server;
  ScratchDir cwd_{"nvs-ai-cwd"};
  fs::path saved_cwd_;
  fs::path key_file_;
};

// A valid mapping for semicolon files: date and time in column 0, temperature in 1, humidity in 2.
// Tests change their own copy to get a broken or different one.
Json mapping_json() {
  return Json::parse(R"({"file_type":"csv","delimiter":";","skip_lines":0,"has_header":true,"datetime_column":0,
    "time_column":null,"temperature_column":1,"humidity_column":2,"pressure_column":null,"wind_speed_column":null,
    "rain_column":null,"json_records_path":null,"json_time_field":null,"json_temp_field":null,
    "json_humidity_field":null,"explanation":"Fichier CSV délimité par des points-virgules.","confidence":0.95})");
}

// ---- ai_analyze_file

TEST_F(AiCommands, FileAnalysisSendsFortyLinesAndReadsAnAnswerWrappedInProse) {
  // Starts with a byte order mark and uses CRLF line ends, neither of which may reach the prompt.
  // The literal is split because the first letters of "date" are hexadecimal digits and would be
  // read as part of the escape.
  std::string content = "\xEF\xBB\xBF" "date;temp;hum\r\n";
  std::string expected_sample = "date;temp;hum";
  // Adds 40 lines to the header, 41 in total, the fifth one blank. The sample stops at 40 lines,
  // header included, so the line for i = 40 is left out of it.
  for (int i = 1; i <= 40; ++i) {
    const std::string line = i == 5 ? "" : "0" + std::to_string(1 + i % 9) + "/01/2024 10:00;" + std::to_string(i) + ",5;80";
    content += line + "\r\n";
    if (i < 40) expected_sample += "\n" + line;
  }
  // The object must be found between a sentence, a code fence and a closing remark.
  server.queue(kGroqService, groq_answer("Voici le mapping :\n```json\n" + mapping_json().dump(2) + "\n```\nBonne lecture."));
  const Json a = ok("ai_analyze_file", Json{{"payload", {{"file_name", "releve.csv"}, {"content", content},
                                                         {"user_instruction", "  colonnes en °C  "}}}}.dump());
  // The header and the blank line both count in the total, while the preview stops at 10 rows.
  EXPECT_EQ(a["total_lines"], 41);
  EXPECT_EQ(a["preview_rows"].size(), 10u);
  // The first data line reads "1,5", so the decimal comma has to be understood.
  EXPECT_EQ(a["preview_rows"][0]["temperature"], 1.5);
  EXPECT_EQ(a["preview_rows"][0]["humidity"], 80.0);
  EXPECT_EQ(a["mapping"], mapping_json());
  // The blank line is skipped without a warning.
  EXPECT_EQ(a["warnings"], Json::array());

  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], "openai/gpt-oss-20b");
  EXPECT_EQ(sent[0]["max_tokens"], 2000);
  EXPECT_EQ(sent[0]["reasoning_effort"], "low");
  EXPECT_EQ(sent[0]["response_format"], Json({{"type", "json_object"}}));
  const std::string system = sent[0]["messages"][0]["content"];
  for (const char* piece : {"RÈGLES STRICTES :", "FORMAT DU JSON ATTENDU :", "\"json_humidity_field\": null",
                            "\"confidence\": 0.95"})
    EXPECT_NE(system.find(piece), std::string::npos) << piece;
  // Compares the whole message: normalised line ends, no byte order mark, and the user's
  // instruction trimmed.
  EXPECT_EQ(sent[0]["messages"][1]["content"],
            "Nom du fichier : releve.csv\nNombre total de lignes : 41\n\nÉchantillon du contenu :\n`\n" +
                expected_sample + "\n`\n\nConsigne spécifique de l'utilisateur :\ncolonnes en °C\n");
}

TEST_F(AiCommands, FileAnalysisFailures) {
  auto args = [](const std::string& content) {
    return Json{{"payload", {{"file_name", "f.csv"}, {"content", content}}}}.dump();
  };
  // A file of blanks is refused locally, before any request is made.
  EXPECT_EQ(refused("ai_analyze_file", args("  \n\n ")), "Le fichier est vide.");
  EXPECT_TRUE(server.requests(kGroqService).empty());

  // The closing brace comes before the opening one, so no object can be cut out between them; the
  // error must quote the whole answer.
  const std::string whole = "Désolé } je ne sais pas {";
  server.queue(kGroqService, groq_answer(whole));
  const std::string bad = refused("ai_analyze_file", args("a;1\n"));
  EXPECT_EQ(bad.rfind("Réponse JSON de l'IA non conforme : ", 0), 0u) << bad;
  EXPECT_NE(bad.find("\nTexte brut reçu : " + whole), std::string::npos) << bad;

  // The explanation is required in the model's answer although no column is read through it.
  Json no_explanation = mapping_json();
  no_explanation.erase("explanation");
  server.queue(kGroqService, groq_answer(no_explanation.dump()));
  EXPECT_NE(refused("ai_analyze_file", args("a;1\n")).find("missing field `explanation`"), std::string::npos);

  // Well-formed JSON whose separator has two characters: this fails the check of the mapping, with
  // another message than a malformed answer.
  Json two_chars = mapping_json();
  two_chars["delimiter"] = "ab";
  server.queue(kGroqService, groq_answer(two_chars.dump()));
  EXPECT_EQ(refused("ai_analyze_file", args("a;1\n")),
            "Mapping de colonnes invalide : séparateur « ab » : un seul caractère attendu (ou TAB)");

  server.queue(kGroqService, groq_refusal(401, "invalid_api_key", "Invalid API Key"));
  EXPECT_EQ(refused("ai_analyze_file", args("a;1\n")), "Clé API Groq refusée : Invalid API Key");

  // Without a key the key error comes first, even for a blank file.
  ::unsetenv("NVS_GROQ_TOKEN");
  // The service still holds the requests of the cases above, so the check is that their number
  // does not grow.
  const std::size_t before = server.requests(kGroqService).size();
  const std::string no_key = refused("ai_analyze_file", args("  \n"));
  EXPECT_EQ(no_key.rfind("Aucune clé d'API Groq n'est configurée.", 0), 0u) << no_key;
  EXPECT_EQ(server.requests(kGroqService).size(), before);
}

// Parses with the mapping the caller sends, and calls for no queued answer from the service.
TEST_F(AiCommands, PreviewParsedAppliesAnEditedMapping) {
  Json m = mapping_json();
  m["delimiter"] = "TAB";
  const Json a = ok("ai_preview_parsed",
                    Json{{"content", "d\tt\th\n01/02/2024 10:00\t12,5 °C\tN/A\nx\t1\t2\n"}, {"mapping", m}}.dump());
  EXPECT_EQ(a["total_lines"], 3);
  ASSERT_EQ(a["preview_rows"].size(), 1u);
  EXPECT_EQ(a["preview_rows"][0]["raw_timestamp"], "2024-02-01 10:00:00");
  EXPECT_EQ(a["preview_rows"][0]["temperature"], 12.5);
  EXPECT_TRUE(a["preview_rows"][0]["humidity"].is_null());
  EXPECT_EQ(a["warnings"], Json::array({"Ligne 3 : date/heure illisible dans « x »"}));
  // The mapping comes back as it was sent, with "TAB" still spelled out.
  EXPECT_EQ(a["mapping"], m);
  // A field missing from the caller's mapping gets a message naming that field, unlike one missing
  // from the model's answer.
  m.erase("confidence");
  EXPECT_EQ(refused("ai_preview_parsed", Json{{"content", "x"}, {"mapping", m}}.dump()), "confidence : valeur manquante.");
}

// ---- ai_analyze_vision

std::string vision_args(const std::string& base64, const std::string& mime = "") {
  // An empty `mime` stands for an unknown image type, which the request then declares as PNG.
  return Json{{"payload", {{"file_name", "ecran.jpg"}, {"image_base64", base64}, {"mime_type", mime}}}}.dump();
}

TEST_F(AiCommands, VisionReadsRowsAndMarksMissingTemperatures) {
  // Four shapes of row. The first has both temperature names and "temperature" wins over "temp".
  // The second joins its date and time but has no temperature. The third has a date without a
  // time, so its timestamp falls back to its row number. The fourth has a null timestamp and a
  // null temperature.
  server.queue(kGroqService, groq_answer(
      "```json\n"
      R"({"rows":[{"timestamp":"2024-01-05 07:00:00","temperature":-3.5,"temp":9,"humidity":88},)"
      R"({"date":"2024-01-05","time":"08:00"},{"date":"2024-01-05","temp":3.5},)"
      R"({"timestamp":null,"temperature":null,"rain":0.2}],"confidence":1.7,"warnings":["chiffre flou"]})"
      "\n```"));
  const Json v = ok("ai_analyze_vision", vision_args("  iVBORw0KGgo=\n", ""));
  ASSERT_EQ(v["rows"].size(), 4u);
  // Compared as text to fix the order of the fields and show that the integer 88 becomes 88.0,
  // with explicit nulls for the missing figures.
  EXPECT_EQ(v["rows"][0].dump(),
            R"({"source_line":1,"raw_timestamp":"2024-01-05 07:00:00","temperature":-3.5,"humidity":88.0,"pressure":null,"wind_speed":null,"rain":null})");
  EXPECT_EQ(v["rows"][1]["raw_timestamp"], "2024-01-05 08:00");
  EXPECT_TRUE(v["rows"][1]["temperature"].is_null());  // never 0 °C
  EXPECT_EQ(v["rows"][2]["raw_timestamp"], "Ligne 3");
  EXPECT_EQ(v["rows"][2]["temperature"], 3.5);
  EXPECT_EQ(v["rows"][3]["raw_timestamp"], "Ligne 4");
  EXPECT_EQ(v["rows"][3]["rain"], 0.2);
  EXPECT_EQ(v["explanation"], "Extraction visuelle terminée.");
  // The confidence is passed on as the model gave it, even above 1.
  EXPECT_EQ(v["confidence"], 1.7);
  // The model's own warnings come first, followed by one for each row without a temperature.
  EXPECT_EQ(v["warnings"], Json::array({"chiffre flou", "Ligne 2 : température absente",
                                        "Ligne 4 : température absente"}));

  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], "qwen/qwen3.8-27b");
  EXPECT_EQ(sent[0]["max_tokens"], 2500);
  // This parameter goes with the text model's requests only.
  EXPECT_FALSE(sent[0].contains("reasoning_effort"));
  // The blanks around the image data are gone, and the empty type has become image/png in the data
  // URL.
  EXPECT_EQ(sent[0]["messages"][1]["content"],
            Json::parse(R"([{"type":"text","text":"Analyse cette image (ecran.jpg) et extrait les relevés météo."},
              {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}])"));
  const std::string system = sent[0]["messages"][0]["content"];
  EXPECT_EQ(system.rfind("Tu es un assistant de vision expert en extraction de données météo depuis des captures "
                         "d'écran, graphiques, tableaux et afficheurs de stations météo.", 0),
            0u);
  EXPECT_NE(system.find("RÈGLES STRICTES :"), std::string::npos);
}

TEST_F(AiCommands, VisionFallbackQuotaBlankImageAndEmptyAnswers) {
  EXPECT_EQ(refused("ai_analyze_vision", vision_args(" \n \n")), "Aucune image fournie.");
  EXPECT_TRUE(server.requests(kGroqService).empty());

  // A refusal saying that the model is retired makes the command ask again with a second model, so
  // one call consumes both queued answers.
  server.queue(kGroqService, groq_refusal(400, "model_decommissioned",
                                          "The model `qwen/qwen3.8-27b` has been decommissioned and is no longer supported."));
  server.queue(kGroqService, groq_answer(R"({"rows":[]})"));
  // Empty rows are a success with a warning, not an error; the missing explanation and confidence
  // take their defaults.
  const Json empty = ok("ai_analyze_vision", vision_args("AAAA", "image/jpeg"));
  EXPECT_EQ(empty["rows"], Json::array());
  EXPECT_EQ(empty["explanation"], "Extraction visuelle terminée.");
  EXPECT_EQ(empty["confidence"], 0.8);
  EXPECT_EQ(empty["warnings"], Json::array({"Aucune ligne de mesure exploitable n'a été détectée dans l'image."}));
  auto sent = prompts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["model"], "qwen/qwen3.6-27b");
  EXPECT_EQ(sent[1]["messages"][1]["content"][1]["image_url"]["url"], "data:image/jpeg;base64,AAAA");

  // Forgets the two requests above so that the count below concerns the quota case alone.
  server.clear();
  // A quota refusal ends the command after one request: the second model is not tried.
  server.queue(kGroqService, groq_refusal(429, "rate_limit_exceeded", "Please try again in 2s."));
  EXPECT_EQ(refused("ai_analyze_vision", vision_args("AAAA")).rfind("Quota Groq atteint.", 0), 0u);
  EXPECT_EQ(server.requests(kGroqService).size(), 1u);

  // The temperature is a string here. It is refused as a malformed answer instead of being
  // converted, and the raw text is quoted in the error.
  server.queue(kGroqService, groq_answer(R"({"rows":[{"timestamp":"2024-01-01 00:00:00","temperature":"3"}]})"));
  const std::string bad = refused("ai_analyze_vision", vision_args("AAAA"));
  EXPECT_EQ(bad.rfind("Réponse Vision IA non conforme : ", 0), 0u) << bad;
  EXPECT_NE(bad.find("\nTexte brut : {\"rows\""), std::string::npos) << bad;

  // Other service errors keep their own text behind a prefix that names the image analysis.
  server.queue(kGroqService, groq_refusal(500, "", "boom"));
  EXPECT_EQ(refused("ai_analyze_vision", vision_args("AAAA")).rfind("Erreur d'analyse Vision IA : L'API Groq a refusé", 0), 0u);
}

// ---- import_ai

TEST_F(AiCommands, DirectRowsImportWarnsDuplicatesAndForces) {
  const std::string point = new_point(new_project(), R"("name":"Combe","latitude":44.9,"longitude":5.4,"category":"Cat1")");
  // 03/04 is read day first and lands one hour before the third row. "Ligne 2" is the placeholder
  // that image reading gives to a row without a time; it cannot be read as a date, so two of the
  // three rows are imported.
  const std::vector<std::pair<std::string, Json>> rows = {
      {"03/04/2024 10:00", -2.5}, {"Ligne 2", 1.0}, {"2024-04-03 11:00:00", -1.0}};
  const Json first = ok("import_ai", direct_rows_args(point, rows));
  ASSERT_EQ(first["outcome"], "imported") << first.dump();
  const Json& report = first["report"];
  EXPECT_EQ(report["imported_count"], 2);
  EXPECT_EQ(report["source_type"], "Manual");
  ASSERT_EQ(report["warnings"].size(), 1u);
  EXPECT_EQ(report["warnings"][0]["line_number"], 2);
  EXPECT_EQ(report["warnings"][0]["raw_line"], "Ligne 2");
  EXPECT_EQ(report["warnings"][0]["reason"], "horodatage illisible : « Ligne 2 »");
  EXPECT_EQ(report["period_start_utc"], "2024-04-03T10:00:00Z");  // day first

  // The same rows on the same point are held back as a suspected duplicate and nothing is stored;
  // sending them again with the force flag imports them.
  const Json again = ok("import_ai", direct_rows_args(point, rows));
  EXPECT_EQ(again["outcome"], "duplicate_suspected") << again.dump();
  const Json forced = ok("import_ai", direct_rows_args(point, rows, true));
  ASSERT_EQ(forced["outcome"], "imported");
  EXPECT_EQ(forced["report"]["forced_duplicate"], true);

  auto& conn = raw_conn();
  // COUNT of a column skips nulls. The four rows are the two from the first import and the two
  // from the forced one; the zeros show that the pressure and rain sent with each row were not
  // stored.
  auto stmt = conn.prepare("SELECT COUNT(*), COUNT(pressure_hpa), COUNT(rain_mm) FROM measurements");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->get_int(0), 4);
  EXPECT_EQ(*stmt->get_int(1), 0);
  EXPECT_EQ(*stmt->get_int(2), 0);
  release_conn();
}

TEST_F(AiCommands, DirectRowsRefusalsAndRowsWithoutTemperature) {
  const std::string point = new_point(new_project(), R"("name":"Combe","latitude":44.9,"longitude":5.4,"category":"Cat1")");
  // An empty list of rows gets the same message as an empty file.
  EXPECT_EQ(refused("import_ai", direct_rows_args(point, {})), "Le fichier est vide.");
  // With no readable timestamp among the rows, the import is refused instead of reporting zero
  // measurements.
  const std::string none = refused("import_ai", direct_rows_args(point, {{"Ligne 1", 1.0}, {"plus tard", 2.0}}));
  EXPECT_NE(none.find("2"), std::string::npos) << none;  // NoDataRows over the 2 rows sent
  // A null temperature drops its row with a warning, and the other row is still imported.
  const Json skipped = ok("import_ai", direct_rows_args(point, {{"2024-01-01 10:00", nullptr}, {"2024-01-01 11:00", 4.0}}));
  ASSERT_EQ(skipped["outcome"], "imported");
  EXPECT_EQ(skipped["report"]["imported_count"], 1);
  EXPECT_EQ(skipped["report"]["warnings"][0]["reason"], "température absente");
  const std::string bad_kind = refused(
      "import_ai", Json{{"payload", {{"common", {{"point_id", point}, {"role", "Primary"}}},
                                     {"source_kind", {{"kind", "Photo"}}}}}}.dump());
  EXPECT_EQ(bad_kind, "Données : valeur « Photo » inconnue.");
}

TEST_F(AiCommands, TextMappedImportReadsTheTextAgain) {
  const std::string point = new_point(new_project(), R"("name":"Combe","latitude":44.9,"longitude":5.4,"category":"Cat1")");
  // Only the file type changes. The JSON paths stay null, so the records under "data" and their
  // usual field names have to be found without help.
  Json m = mapping_json();
  m["file_type"] = "json";
  // Sends a serial number made of blanks, which the report must give back as null.
  auto args = [&](const std::string& content, const Json& mapping) {
    return Json{{"payload", {{"common", {{"point_id", point}, {"role", "Backup"}, {"content", content},
                                         {"logger_serial", "   "}}},
                             {"source_kind", {{"kind", "TextMapped"}, {"mapping", mapping}}}}}}.dump();
  };
  // Covers a byte order mark before the JSON and a timestamp in seconds with a fraction:
  // 1704067200.5 is reported as the whole second, midnight UTC.
  const Json j = ok("import_ai", args("\xEF\xBB\xBF{\"data\":[{\"timestamp\":1704067200.5,\"temperature\":-4}]}", m));
  ASSERT_EQ(j["outcome"], "imported") << j.dump();
  EXPECT_EQ(j["report"]["period_start_utc"], "2024-01-01T00:00:00Z");
  EXPECT_TRUE(j["report"]["logger_serial"].is_null());
  // A space is treated as no separator chosen, not as a separator.
  Json blank = mapping_json();
  blank["delimiter"] = " ";
  EXPECT_EQ(refused("import_ai", args("a;1", blank)), "Mapping de colonnes invalide : aucun séparateur choisi");
  EXPECT_EQ(refused("import_ai", args("date;t\nx;y\n", mapping_json())),
            "Aucune mesure exploitable : rien n'a été enregistré.");
}

// A file of many lines the mapping cannot read, previewed then imported: the preview lists the first
// rejected lines with the count of all, and so does the import's report.
TEST_F(AiCommands, PreviewAndImportListTheFirstRejectedLinesAndCountThemAll) {
  const std::string point = new_point(new_project(), R"("name":"Combe","latitude":44.9,"longitude":5.4,"category":"Cat1")");
  std::string content = "date;t;h\n";
  for (int i = 0; i < 130; ++i) content += "x;1;2\n";
  content += "01/02/2024 10:00;1;50\n";
  const Json preview = ok("ai_preview_parsed", Json{{"content", content}, {"mapping", mapping_json()}}.dump());
  // The list is cut at the shared limit while `warning_count` keeps the full 130, so a reader can
  // tell that the list is partial.
  ASSERT_EQ(preview["warnings"].size(), import::kReportedWarnings);
  EXPECT_EQ(preview["warnings"][0], "Ligne 2 : date/heure illisible dans « x »");
  EXPECT_EQ(preview["warning_count"], 130);
  EXPECT_EQ(preview["preview_rows"].size(), 1u);

  // The import reads the same content with the same mapping, so its counts must agree with those
  // of the preview.
  const Json imported = ok(
      "import_ai", Json{{"payload", {{"common", {{"point_id", point}, {"role", "Primary"}, {"content", content}}},
                                     {"source_kind", {{"kind", "TextMapped"}, {"mapping", mapping_json()}}}}}}
                       .dump());
  ASSERT_EQ(imported["outcome"], "imported") << imported.dump().substr(0, 300);
  EXPECT_EQ(imported["report"]["imported_count"], 1);
  EXPECT_EQ(imported["report"]["warnings"].size(), import::kReportedWarnings);
  EXPECT_EQ(imported["report"]["warning_count"], 130);
}

// ---- agent_analyze

std::string agent_args(const std::string& project, const std::vector<std::string>& ids, const std::string& kind,
                       std::optional<std::string> question = std::nullopt) {
  // Without a question the key is absent from the payload, not null.
  Json p = {{"project_id", project}, {"point_ids", ids}, {"kind", kind}};
  if (question) p["question"] = *question;
  return Json{{"payload", p}}.dump();
}

TEST_F(AiCommands, AgentWithoutKeyStopsBeforeAnything) {
  ::unsetenv("NVS_GROQ_TOKEN");
  // Takes the expected problem from the same key source as the command, so the message is not
  // repeated here.
  const KeyStatus status = api_key_status(groq_key_source());
  ASSERT_FALSE(status.configured);
  ASSERT_TRUE(status.problem.has_value());
  // The project, the point and the kind "Compare" would each be refused on their own; getting the
  // key message for each kind shows that the key is checked first.
  for (const char* kind : {"compare", "Compare", "project"})
    EXPECT_EQ(refused("agent_analyze", agent_args("nope", {"missing-point"}, kind)),
              "Agent IA indisponible. " + *status.problem);
  EXPECT_TRUE(server.requests(kGroqService).empty());
}

TEST_F(AiCommands, AgentKindsAndTheirChecks) {
  const std::string project = new_project();
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i)
    ids.push_back(new_point(project, R"("name":"P)" + std::to_string(i) + R"(","latitude":45,"longitude":5.5,"category":"Cat1")"));
  // The kind is wrong here too, but the unknown point is reported: points are looked up before the
  // kind is checked.
  EXPECT_EQ(refused("agent_analyze", agent_args(project, {ids[0], "inconnu"}, "Compare")).rfind("Point introuvable", 0), 0u);
  // With known points the kind is judged, and its case matters.
  EXPECT_EQ(refused("agent_analyze", agent_args(project, {ids[0], ids[1]}, "Compare")),
            "Type d'analyse inconnu : « Compare ».");
  EXPECT_EQ(refused("agent_analyze", agent_args(project, {ids[0]}, "compare")),
            "La comparaison demande au moins deux points sélectionnés.");
  EXPECT_EQ(refused("agent_analyze", agent_args(project, {ids[0], ids[1]}, "analyze")),
            "L'analyse de série porte sur un seul point sélectionné.");
  EXPECT_EQ(refused("agent_analyze", agent_args(project, {}, "question", "   ")), "La question est vide.");
  // Length is measured after trimming. 2001 characters between blanks are refused, while the 2000
  // sent further down, also with blanks around them, pass.
  EXPECT_EQ(refused("agent_analyze", agent_args(project, {}, "question", " " + std::string(2001, 'x') + " ")),
            "Question trop longue (2 000 caractères au maximum).");
  EXPECT_TRUE(server.requests(kGroqService).empty());

  // No answer is queued, so the fake service gives its default one, and the reply is compared as
  // text with the token usage included.
  const Json reply = ok("agent_analyze", agent_args(project, ids, "compare"));
  EXPECT_EQ(reply.dump(),
            R"({"text":"Réponse de test.","model":"openai/gpt-oss-20b","usage":{"prompt_tokens":120,"completion_tokens":30,"total_tokens":150}})");
  ok("agent_analyze", agent_args(project, {}, "question", "  " + std::string(2000, 'y') + "\n"));
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 2u);
  const std::string user = sent[0]["messages"][1]["content"];
  // Ten points are selected and eight are attached. The remaining 10 - 8 = 2 are announced in a
  // note at the very end, so the model can mention them.
  EXPECT_EQ(user.rfind("DONNÉES DES 8 POINT(S) SÉLECTIONNÉ(S)", 0), 0u) << user;
  const std::string note =
      "\n\n(Seuls les 8 premiers points sélectionnés sont joints ; 2 autre(s) ont été écartés faute de budget de "
      "contexte. Mentionne-le.)";
  EXPECT_EQ(user.substr(user.size() - note.size()), note);
  // P8 is the ninth point selected, the first one past the limit.
  EXPECT_EQ(user.find("- P8 "), std::string::npos);
  EXPECT_NE(user.find("  aucune mesure enregistrée\n"), std::string::npos);
  // A question needs no selected point; the prompt then says that it carries no data.
  EXPECT_EQ(sent[1]["messages"][1]["content"],
            "Aucun point n'est sélectionné : aucune donnée de mesure n'est jointe à cette question.\n\nDEMANDE :\n" +
                std::string(2000, 'y'));
}

// The block must tell a series typed in on site from other imports, including rows sent through
// `import_ai`, whose source type differs.
TEST_F(AiCommands, AgentCountsSeriesTypedByHandOnSite) {
  const std::string project = new_project();
  const std::string point = new_point(project, R"("name":"Lac","latitude":45,"longitude":5.5,"category":"Cat1")");
  ok("import_ai", direct_rows_args(point, {{"2024-01-01 10:00", 1.0}}));
  auto& conn = raw_conn();
  // Written straight to the database to get the one source type that counts as typed by hand. The
  // import above supplies the second series, hence two series with one manual.
  ASSERT_TRUE(conn.exec("INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES ('m1', '" +
                        point + "', 'ManualEntry', 'Backup', 1700000000)")
                  .ok());
  // 1704110400 is 12:00 UTC, two hours after the imported row, so both measurements fall on one
  // day and the period runs from 10:00 to 12:00.
  ASSERT_TRUE(conn.exec("INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) "
                        "VALUES ('m1', 1704110400, 1704110400, 3.0)")
                  .ok());
  // Hands the connection back before the next command runs.
  release_conn();
  ok("agent_analyze", agent_args(project, {point}, "analyze"));
  const std::string user = prompts().back()["messages"][1]["content"];
  EXPECT_NE(user.find("  2 mesures sur 1 jour(s) (2 série(s)), 2024-01-01 10:00 → 2024-01-01 12:00 UTC ; "),
            std::string::npos)
      << user;
  EXPECT_NE(user.find(" ; ⚠ dont 1 série(s) de saisie manuelle sur site"), std::string::npos) << user;
  EXPECT_NE(user.find("\n\nDEMANDE :\nAnalyse cette série : "), std::string::npos);
}

// Checks both sides of the limit: 15 points are described one by one, and the sixteenth switches
// the prompt to the aggregate summary.
TEST_F(AiCommands, AgentProjectSummaryFromSixteenPoints) {
  const std::string project = new_project();
  // Altitudes run from 1000 to 1000 + 14 × 10 = 1140 m, the range expected in the summary.
  for (int i = 0; i < 15; ++i)
    new_point(project, R"("name":"P)" + std::to_string(10 + i) + R"(","latitude":45,"longitude":5.5,"category":"Cat3","size":"Pt","altitude_m":)" +
                           std::to_string(1000 + i * 10));
  // For a project summary the given ids are not looked up: this unknown one raises no error, and
  // the project's 15 points are sent without the limit of 8.
  ok("agent_analyze", agent_args(project, {"ignored"}, "project"));
  std::string user = prompts().back()["messages"][1]["content"];
  EXPECT_EQ(user.rfind("DONNÉES DES 15 POINT(S)", 0), 0u) << user;
  EXPECT_EQ(user.find("(Seuls les"), std::string::npos);

  // Has notes but no altitude, which gives the summary its single point without altitude and its
  // single point with notes.
  const std::string last = new_point(project, R"("name":"Z","latitude":45,"longitude":5.5,"category":"Col","notes":" vu ")");
  // Two measurements in different months, so the first and last month of the totals differ.
  ok("import_ai", direct_rows_args(last, {{"2024-03-01 10:00", 1.0}, {"2024-05-01 10:00", 2.0}}));
  ok("agent_analyze", agent_args(project, {}, "project"));
  user = prompts().back()["messages"][1]["content"];
  EXPECT_EQ(user.rfind("PROJET DE 16 POINTS — résumé agrégé (les descriptions individuelles ne sont pas jointes, le "
                       "projet est trop grand). Mois en UTC.\n\nCatégories — 3 : 15, Col : 1\nAltitude : 1000 à 1140 m "
                       "(1 point(s) sans altitude)\nPoints avec notes de terrain : 1\nPoints avec mesures : 1 ; sans "
                       "aucune mesure : 15\nMesures au total : 2, de 2024-03 à 2024-05\n",
                       0),
            0u)
      << user;
  EXPECT_NE(user.find("\n\nDEMANDE :\nRésume l'état de ce projet à partir de ces agrégats"), std::string::npos);
}

// Reads the file as bytes, without converting line ends. If it cannot be opened the result is an
// empty string, and the comparison then fails.
std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(NVS_TEST_SOURCE_DIR) + "/ai/golden/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares a complete two-point prompt with a stored text, then checks the order of the system
// prompt's sections and its last line.
TEST_F(AiCommands, AgentComparisonPromptsMatchTheGoldenBlocks) {
  ok("set_user_name", R"({"name":"  Camille "})");
  const std::string project = new_project();
  // Fills the optional fields, with blanks around several values and a slope factor made only of
  // blanks, so trimming and omission both show in the stored text.
  const std::string a = new_point(project, R"("name":"Darbounouse","latitude":44.9132,"longitude":5.5871,
      "altitude_m":1310,"category":"Cat3","size":"Gr","factor_sky":" dégagé ","factor_wind":"abrité",
      "factor_slope":"  ","is_open_terrain":false,"notes":"  Capteur sous abri.  ")");
  // The opposite case: no altitude, size, factors or notes, and open terrain.
  const std::string b = new_point(project, R"("name":"Combe Noire","latitude":44.8,"longitude":5.5,
      "category":"Cat2","is_open_terrain":true)");
  ok("import_ai", direct_rows_args(a, {{"2024-01-01 10:00:00", -5.0},
                                       {"2024-01-01 22:00:00", -12.4},
                                       {"2024-01-02 06:00:00", -15.0},
                                       {"2024-01-02 14:00:00", 2.0},
                                       {"2024-01-03 09:00:00", -8.0}}));
  // This series starts before the other one and ends after it, so the common period is the whole
  // span of the first point. Only the two middle measurements here fall within it.
  ok("import_ai", direct_rows_args(b, {{"2023-12-31 12:00:00", 1.0},
                                       {"2024-01-02 00:00:00", -3.0},
                                       {"2024-01-02 08:00:00", -1.0},
                                       {"2024-01-04 18:30:00", -1.5}}));
  ok("agent_analyze", agent_args(project, {a, b}, "compare"));
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], "openai/gpt-oss-20b");
  EXPECT_EQ(sent[0]["max_tokens"], 1200);
  // Searches the raw body because the order of the fields and the way 0.2 is written are lost once
  // it is parsed.
  EXPECT_EQ(server.requests(kGroqService)[0].body.find(R"("temperature":0.2,"reasoning_effort":"low"})") !=
                std::string::npos,
            true);
  EXPECT_EQ(sent[0]["messages"][1]["role"], "user");
  // The stored file ends with a line end that the prompt does not have, so one is added before
  // comparing.
  EXPECT_EQ(sent[0]["messages"][1]["content"].get<std::string>() + "\n", read_golden("agent_compare_user.txt"));
  const std::string system = sent[0]["messages"][0]["content"];
  EXPECT_EQ(system.rfind("Tu analyses des données de température de trous à froid (TAF) dans le Vercors.", 0), 0u);
  std::size_t at = 0;
  for (const char* heading : {"CLASSIFICATION DES SITES (4 catégories, indépendantes de la taille) :",
                              "RÈGLES DE COMPORTEMENT THERMIQUE :", "BIAIS À SIGNALER SYSTÉMATIQUEMENT QUAND PERTINENT :",
                              "TON :", "CONTRAINTES DE FORMAT :"}) {
    // Each search starts where the previous heading was found, so the headings must appear in this
    // order, not merely be present.
    const std::size_t found = system.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found;
  }
  const std::string name_line =
      "\n\nL'utilisateur s'appelle Camille. Tu peux t'adresser à lui par son prénom si c'est utile, sans jamais "
      "ajouter de formule de politesse.";
  // Guards the subtraction below: the sizes are unsigned, and a shorter prompt would wrap around
  // to a huge offset.
  ASSERT_GT(system.size(), name_line.size());
  EXPECT_EQ(system.substr(system.size() - name_line.size()), name_line);
}

}  // namespace
}  // namespace nvs
