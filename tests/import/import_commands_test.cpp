// The import commands through the dispatcher: argument refusals, answers and stored series.

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>

#include "app/dispatcher_fixture.h"
#include "import/jumps.h"
#include "import/types.h"

namespace nvs::testing {
namespace {

// Adds one project and one point, 'pt', to the dispatcher fixture, because the imports below name
// that point in their payload.
class ImportCommands : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    // A failed insert is fatal here, and googletest then skips the test body, so no test runs
    // without its point.
    ASSERT_TRUE(raw_conn()
                    .exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'P', 1, 1);"
                          "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) "
                          "VALUES ('pt', 'p', 'Combe', 45, 5, 'Cat1', 1);")
                    .ok());
    release_conn();
  }
};

TEST_F(ImportCommands, RefusalsOfTheArgumentReader) {
  EXPECT_EQ(refused("analyze_elitech", "{}"), "Contenu : valeur manquante.");
  EXPECT_EQ(refused("import_manual_entry", R"({"payload":{"point_id":"pt","role":"Primary"}})"),
            "Saisie : valeur manquante.");
  // The payload lacks its content too, yet the refusal names the date column missing inside the
  // mapping.
  EXPECT_EQ(refused("import_manual", R"({"payload":{"point_id":"pt","role":"Primary","mapping":{"delimiter":";"}}})"),
            "Colonne date et heure : valeur manquante.");
  EXPECT_EQ(refused("import_elitech", R"({"payload":{"content":""}})"),
            "Point : valeur manquante.");
}

TEST_F(ImportCommands, PreviewThenImport) {
  // The serial line sits above the column header and the first temperature has a decimal comma, so
  // the text exercises both metadata reading and number parsing.
  const std::string text = "Serial Number: EL7\nTime;Temperature(°C)\n2024-01-15 06:00:00;-1,5\n2024-01-15 06:05:00;-1\n";
  const Json preview = ok("analyze_elitech", Json{{"content", text}}.dump());
  EXPECT_EQ(preview["measurement_count"], 2);
  EXPECT_EQ(preview["metadata"]["logger_serial"], "EL7");
  // Content that is present but empty gets its own message, distinct from the one for a missing
  // value.
  EXPECT_EQ(refused("analyze_elitech", R"({"content":""})"), "Le fichier est vide.");

  Json payload = {{"point_id", "pt"}, {"role", "Primary"}, {"content", text}, {"file_name", "e.csv"},
                  {"clock_offset_seconds", 0}, {"raw_timestamp_was_utc", false}, {"logger_serial", nullptr},
                  {"label", nullptr}, {"force_duplicate", false}};
  const Json imported = ok("import_elitech", Json{{"payload", payload}}.dump());
  EXPECT_EQ(imported["outcome"], "imported") << imported.dump();
  // With force_duplicate false, the identical payload must not be stored a second time.
  const Json again = ok("import_elitech", Json{{"payload", payload}}.dump());
  EXPECT_NE(again["outcome"], "imported") << again.dump();

  const Json delimited = ok("preview_delimited", Json{{"content", text}, {"delimiter", nullptr}}.dump());
  // The one line to skip is the serial number line above the header.
  EXPECT_EQ(delimited["suggested"]["skip_lines"], 1);
  EXPECT_EQ(refused("preview_delimited", Json{{"content", text}, {"delimiter", "ab"}}.dump()),
            "Mapping de colonnes invalide : séparateur « ab » : un seul caractère attendu (ou TAB)");
}

// The page sends a file's text beside the arguments, marked where it goes: the commands read it as if
// it were inside them, a second import of it is still a duplicate, and a text without its place is refused.
TEST_F(ImportCommands, AFileTextSentBesideTheArgumentsReadsAsIfInside) {
  const auto joined = [this](const std::string& name, const std::string& args, std::string text) {
    auto answered = std::make_shared<std::promise<Reply>>();
    auto future = answered->get_future();
    // The callback shares ownership of the promise, because get() can return and end this lambda
    // while set_value is still finishing on another thread.
    dispatcher->invoke_taking(name, args, std::move(text), [answered](Reply r) { answered->set_value(std::move(r)); });
    return future.get();
  };
  // Works only for a JSON answer: std::get throws on any other kind of reply, which fails the
  // test.
  const auto json = [](const Reply& r) { return Json::parse(std::get<JsonAnswer>(r).text); };
  const std::string text = "Serial Number: EL7\nTime;Temperature(°C)\n2024-01-15 06:00:00;-1,5\n2024-01-15 06:05:00;-1\n";
  const std::string mark = R"({"$texte_joint":0})";

  EXPECT_EQ(json(joined("analyze_elitech", R"({"content":)" + mark + "}", text)),
            ok("analyze_elitech", Json{{"content", text}}.dump()));
  EXPECT_EQ(json(joined("preview_delimited", R"({"content":)" + mark + R"(,"delimiter":null,"max_rows":12})", text)),
            ok("preview_delimited", Json{{"content", text}, {"delimiter", nullptr}, {"max_rows", 12}}.dump()));

  // Built as a string rather than a Json object so that the mark stands in the arguments exactly
  // as sent, as the value of content.
  const std::string payload = R"({"payload":{"point_id":"pt","role":"Primary","content":)" + mark +
                              R"(,"file_name":"e.csv","clock_offset_seconds":0,"raw_timestamp_was_utc":false,)"
                              R"("logger_serial":null,"label":null,"force_duplicate":false}})";
  const Json imported = json(joined("import_elitech", payload, text));
  ASSERT_EQ(imported["outcome"], "imported") << imported.dump();
  EXPECT_EQ(imported["report"]["imported_count"], 2);
  EXPECT_EQ(imported["report"]["logger_serial"], "EL7");
  // The same arguments with the mark replaced by the real text. The duplicate answer shows that
  // both routes store the same content.
  Json inside = Json::parse(payload);
  inside["payload"]["content"] = text;
  EXPECT_EQ(ok("import_elitech", inside.dump())["outcome"], "duplicate_suspected");

  // The content here is a valid string, but the text sent along has no place to go, so the call is
  // refused rather than answered from "court".
  EXPECT_EQ(refusal_text("analyze_elitech", joined("analyze_elitech", R"({"content":"court"})", text)),
            "Arguments illisibles : le texte joint n'a pas de place marquée dans les arguments.");
  // The point and role are missing as well, yet the refusal is about the two marks.
  EXPECT_EQ(refusal_text("import_elitech", joined("import_elitech", R"({"payload":{"content":)" + mark +
                                                                     R"(,"label":)" + mark + "}}", text)),
            "Arguments illisibles : les arguments marquent plusieurs places pour le texte joint.");
  // A mark without a text is no text.
  EXPECT_EQ(refused("analyze_elitech", R"({"content":)" + mark + "}"), "Contenu : texte attendu.");
}

TEST_F(ImportCommands, ManualEntryAndMapping) {
  // Both days carry the same date with different temperatures, so the date alone makes the entry a
  // repeat.
  Json entry = {{"start_time", "06:00"},
                {"end_time", "09:00"},
                {"value_kind", "min"},
                {"days", Json::array({{{"date", "2024-01-02"}, {"temperature_celsius", 1}},
                                      {{"date", "2024-01-02"}, {"temperature_celsius", 2}}})}};
  Json payload = {{"point_id", "pt"}, {"role", "Primary"}, {"content", ""}, {"entry", entry}};
  EXPECT_EQ(refused("import_manual_entry", Json{{"payload", payload}}.dump()),
            "Le 2024-01-02 est saisi deux fois. Chaque jour ne peut porter qu'une valeur par saisie.");
  // Only the second date changes, which ties the earlier refusal to the repeated day and to
  // nothing else in the payload.
  payload["entry"]["days"][1]["date"] = "2024-01-03";
  const Json stored = ok("import_manual_entry", Json{{"payload", payload}}.dump());
  EXPECT_EQ(stored["outcome"], "imported") << stored.dump();

  // Columns count from 0. The delimiter is the only fault in this payload, as the same one is
  // imported once it becomes a semicolon.
  Json manual = {{"point_id", "pt"},
                 {"role", "Backup"},
                 {"content", "a;b\n2024-01-01 10:00;1\n"},
                 {"mapping", {{"delimiter", "ab"}, {"datetime_column", 0}, {"temperature_column", 1}}}};
  EXPECT_EQ(refused("import_manual", Json{{"payload", manual}}.dump()),
            "Mapping de colonnes invalide : séparateur « ab » : un seul caractère attendu (ou TAB)");
  manual["mapping"]["delimiter"] = ";";
  const Json mapped = ok("import_manual", Json{{"payload", manual}}.dump());
  EXPECT_EQ(mapped["outcome"], "imported") << mapped.dump();
}

// A logger jolted at every reading, exported with lines the reader leaves out, imported as an
// Elitech text and then again through the column mapping (a duplicate the user confirms): each
// report lists the first jumps and warnings and counts them all.
TEST_F(ImportCommands, ReportsListTheFirstJumpsAndWarningsAndCountThemAll) {
  // Every reading but the first is a jump, so this count gives kListedAnomalies + 1 jumps, one
  // more than the report lists.
  const std::size_t readings = import::kListedAnomalies + 2;
  std::string text = "Time;Temperature(°C)\n";
  // The word in the date column cannot be read as a time, so each of these 120 lines is left out
  // with one warning.
  for (int i = 0; i < 120; ++i) text += "hier;1\n";
  for (std::size_t i = 0; i < readings; ++i) {
    char line[64];
    // One reading a minute, with the index split into day, hour and minute: index 1500 gives
    // 2024-01-02 01:00. The fixed month holds up to 44640 readings. Temperatures alternate between
    // 0 and 10, which makes each step a jump.
    std::snprintf(line, sizeof line, "2024-01-%02zu %02zu:%02zu:00;%s\n", 1 + i / 1440, i / 60 % 24, i % 60,
                  i % 2 ? "10" : "0");
    text += line;
  }
  Json payload = {{"point_id", "pt"}, {"role", "Primary"}, {"content", text}, {"file_name", "secoue.csv"},
                  {"logger_serial", nullptr}, {"force_duplicate", false}};
  // A fatal assertion only leaves this lambda, not the test, so the label tells which of the two
  // imports failed.
  const auto check_report = [&](const Json& answer, const char* how) {
    ASSERT_EQ(answer["outcome"], "imported") << how << ": " << answer.dump().substr(0, 300);
    const Json& r = answer["report"];
    EXPECT_EQ(r["imported_count"], readings) << how;
    ASSERT_EQ(r["anomalies"].size(), import::kListedAnomalies) << how;
    EXPECT_EQ(r["anomalies"][0]["source_line"], 123) << how;  // the second reading
    EXPECT_EQ(r["anomaly_count"], readings - 1) << how;
    EXPECT_EQ(r["warnings"].size(), import::kReportedWarnings) << how;
    EXPECT_EQ(r["warning_count"], 120) << how;
  };
  check_report(ok("import_elitech", Json{{"payload", payload}}.dump()), "import_elitech");

  // The mapping describes the same text to the other command, so the same report, source lines
  // included, is expected from both.
  payload["mapping"] = {{"delimiter", ";"}, {"has_header", true}, {"datetime_column", 0}, {"temperature_column", 1}};
  const Json again = ok("import_manual", Json{{"payload", payload}}.dump());
  // The duplicate is recognised across commands, since the first import went through
  // import_elitech.
  EXPECT_EQ(again["outcome"], "duplicate_suspected") << again.dump().substr(0, 300);
  // Confirming the duplicate lets the same rows in again, and the report must be as complete as
  // the first one.
  payload["force_duplicate"] = true;
  check_report(ok("import_manual", Json{{"payload", payload}}.dump()), "import_manual");
}

}  // namespace
}  // namespace nvs::testing
