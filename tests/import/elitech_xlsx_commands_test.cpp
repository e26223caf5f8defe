// The workbook commands through the dispatcher, and the byte arrays of their arguments.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <variant>

#include "app/dispatcher_fixture.h"
#include "import/elitech_xlsx.h"
#include "support/ole_writer.h"
#include "support/workbook_files.h"
#include "workbook_fixture.h"

namespace nvs::testing {
namespace {

using import::testing::elitech_export;

// Sends workbook bytes to the preview, import and format detection commands and checks the JSON
// answers, the refusals and what reaches the database. The fixture inserts the project and the
// point that imports are attached to, and stored() reads the tables back after a command. Bytes
// travel either as the array of numbers built here or beside the arguments at a marked place, and
// both ways must give the same answers. The last test goes below the dispatcher, to CommandArgs
// itself.
Json byte_array(const std::vector<std::uint8_t>& bytes) {
  Json a = Json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

// The preview and import tests share this workbook, so a change to elitech_export moves the
// figures expected in both: three measurements, two warnings and the serial EL123.
std::vector<std::uint8_t> export_bytes() { return xlsx::testing::write_workbook(elitech_export()); }

// Complete arguments for one import into the point made by SetUp. The text content stays empty
// because the workbook goes in `bytes`, and a null serial leaves the choice to the summary sheet.
// The name ends in .xls although most tests send an xlsx workbook, which must still be imported.
Json xlsx_payload(const std::vector<std::uint8_t>& bytes, Json serial = nullptr) {
  return {{"bytes", byte_array(bytes)},
          {"point_id", "pt"},
          {"role", "Primary"},
          {"content", ""},
          {"file_name", "releve.xls"},
          {"clock_offset_seconds", 0},
          {"raw_timestamp_was_utc", false},
          {"logger_serial", std::move(serial)},
          {"label", nullptr},
          {"force_duplicate", false}};
}

// The direct connection is released after each use, before a command is run, both in SetUp and in
// stored().
class WorkbookCommands : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running. The project is inserted first
    // because the point refers to it.
    ASSERT_TRUE(
        raw_conn()
            .exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'P', 1, 1);"
                  "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) "
                  "VALUES ('pt', 'p', 'Combe', 45, 5, 'Cat1', 1);")
            .ok());
    release_conn();
  }

  std::string stored(const std::string& sql) {
    // Also the answer when the statement cannot be prepared or stepped, so an SQL error shows up
    // as a failed comparison instead of an empty value.
    std::string out = "<no row>";
    {
      // The inner block destroys the statement before the connection it belongs to is released.
      auto stmt = raw_conn().prepare(sql);
      if (stmt) {
        auto row = stmt->step();
        if (row && *row) out = stmt->is_null(0) ? "NULL" : std::string(stmt->text_view(0));
      }
    }
    release_conn();
    return out;
  }
};

TEST_F(WorkbookCommands, Preview) {
  const Json preview = ok("analyze_elitech_xlsx", Json{{"bytes", byte_array(export_bytes())}}.dump());
  std::vector<std::string> keys;
  for (const auto& [k, v] : preview.items()) keys.push_back(k);
  // The keys are compared in order, which makes this list the exact shape of the preview.
  EXPECT_EQ(keys, (std::vector<std::string>{"metadata", "data_sheet", "summary_sheet", "sheet_names",
                                            "header_labels", "total_rows", "measurement_count",
                                            "warning_count", "warnings", "raw_period_start", "raw_period_end",
                                            "sample", "date_order", "anomalies", "jump_thresholds", "notes",
                                            "anomaly_count", "elitechlog_summary"}));
  // The summary holds "S/N" with "N/A" before "Serial Number" with "EL123": the first is listed as
  // a pair but is not taken for the serial. The interval 00:05:00 becomes 300 seconds.
  EXPECT_EQ(
      preview["metadata"].dump(),
      R"({"logger_serial":"EL123","sample_interval_seconds":300,"sensor_type":"Interne","device_model":"RC-5",)"
      R"("summary_pairs":[["S/N","N/A"],["Serial Number","EL123"],["Modèle","RC-5"],)"
      R"(["Type de capteur","Interne"],["Intervalle d'enregistrement","00:05:00"]],"summary_pair_count":5})");
  EXPECT_EQ(preview["data_sheet"], "Données");
  EXPECT_EQ(preview["summary_sheet"], "Résumé");
  EXPECT_EQ(preview["elitechlog_summary"], true);
  // Three measurements and two warnings make five of the nine rows; the others, such as those
  // above the first reading on row 4, are counted here without a warning.
  EXPECT_EQ(preview["total_rows"], 9);
  EXPECT_EQ(preview["measurement_count"], 3);
  EXPECT_EQ(preview["warning_count"], 2);
  // The raw line joins the cells with " | ", an empty last cell included. A boolean in the
  // temperature cell is not read as a number, so the row becomes a warning.
  EXPECT_EQ(preview["warnings"][0]["raw_line"], "2024-03-06 14:40:00 | true | ");
  EXPECT_EQ(preview["raw_period_start"], "2024-03-06T14:30:00");
  EXPECT_EQ(preview["raw_period_end"], "2024-03-06T14:45:00");
  EXPECT_EQ(preview["sample"].size(), 3u);
  EXPECT_EQ(preview["sample"][0]["source_line"], 4);
  EXPECT_EQ(preview["date_order"]["iso_hits"], 3);
  EXPECT_EQ(preview["anomalies"].size(), 1u);
  EXPECT_EQ(preview["anomaly_count"], 1);
  EXPECT_EQ(preview["jump_thresholds"].dump(), R"({"min_delta_c":3.0,"max_gap_seconds":1200})");
}

TEST_F(WorkbookCommands, ReaderErrorsAreTheAnswer) {
  const auto valid = export_bytes();
  const std::string csv = "Date;Temp\n2024-03-06 14:30:00;21.5\n";
  EXPECT_EQ(refused("analyze_elitech_xlsx", R"({"bytes":[]})"), "Le fichier est vide.");
  EXPECT_EQ(refused("analyze_elitech_xlsx", Json{{"bytes", byte_array({csv.begin(), csv.end()})}}.dump()),
            "Mapping de colonnes invalide : " + std::string(import::kNotXlsxText));
  // A zip archive keeps its central directory at the end, so the first half of the file has lost
  // it and cannot be opened.
  const std::string truncated = refused(
      "analyze_elitech_xlsx",
      Json{{"bytes", byte_array({valid.begin(), valid.begin() + std::ptrdiff_t(valid.size() / 2)})}}.dump());
  EXPECT_EQ(truncated,
            "Classeur xlsx endommagé : archive zip introuvable ou tronquée. Ouvrez-le dans votre tableur et "
            "enregistrez-le à nouveau au format .xlsx, ou exportez-le à nouveau depuis ElitechLog.");
  EXPECT_EQ(refused("import_elitech_xlsx", Json{{"payload", xlsx_payload({})}}.dump()),
            "Le fichier est vide.");
  // The refused import must leave no series behind.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM logger_series"), "0");
}

// A binary or protected workbook (an OLE container) is refused by its cause by every command that
// takes the bytes of a workbook; the format detection sends it to the workbook tab, whose preview
// tells that cause.
TEST_F(WorkbookCommands, OleContainersAreRefusedByTheirCause) {
  const std::string binary =
      "Ce fichier est un classeur Excel 97–2003 (format binaire .xls), qui ne peut pas être lu ici. "
      "Ouvrez-le dans "
      "votre tableur et enregistrez-le au format .xlsx ou CSV, puis importez ce fichier.";
  const std::string protected_text =
      "Ce classeur est protégé par mot de passe et ne peut pas être lu. Ouvrez-le dans votre tableur, "
      "retirez le mot "
      "de passe, puis enregistrez-le au format .xlsx et importez ce fichier.";
  const auto xls = workbook_file("calc.xls");
  const auto encrypted = workbook_file("protected.xlsx");
  // Both commands must give the same sentence for the same bytes, so the cause does not depend on
  // whether the user previews first.
  EXPECT_EQ(refused("analyze_elitech_xlsx", Json{{"bytes", byte_array(xls)}}.dump()), binary);
  EXPECT_EQ(refused("analyze_elitech_xlsx", Json{{"bytes", byte_array(encrypted)}}.dump()), protected_text);
  EXPECT_EQ(refused("import_elitech_xlsx", Json{{"payload", xlsx_payload(xls)}}.dump()), binary);
  EXPECT_EQ(refused("import_elitech_xlsx", Json{{"payload", xlsx_payload(encrypted)}}.dump()),
            protected_text);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM logger_series"), "0");

  // The text is empty and the zip flag false, so whatever is recognised here comes from the bytes.
  const auto detect = [&](const std::string& name, const std::optional<std::vector<std::uint8_t>>& bytes) {
    Json args{{"file_name", name}, {"text", ""}, {"is_zip", false}};
    if (bytes) args["bytes"] = byte_array(*bytes);
    return ok("detect_import_format", args.dump()).dump();
  };
  EXPECT_EQ(detect("releve.xls", xls),
            R"j({"onglet":"auto","libelle":"classeur Excel 97–2003 (.xls binaire)","reconnu":true})j");
  EXPECT_EQ(detect("releve.xlsx", encrypted),
            R"j({"onglet":"auto","libelle":"classeur protégé par mot de passe","reconnu":true})j");
  // An OLE container that holds a Word stream and no workbook is still recognised, but under a
  // label that says it is not a workbook.
  EXPECT_EQ(
      detect("note.doc", xlsx::testing::ole_file({"WordDocument"})),
      R"j({"onglet":"auto","libelle":"document Office 97–2003 (conteneur OLE), pas un classeur xlsx","reconnu":true})j");
  // Without its bytes, or with the bytes of a text, the detection is the one of the text.
  EXPECT_EQ(detect("releve.xls", std::nullopt),
            R"j({"onglet":"manual","libelle":"fichier vide ou illisible","reconnu":false})j");
  const std::string csv = "a;b\n";
  // The bytes of a text do not stand in for the missing text: the answer remains that of an empty
  // file.
  EXPECT_EQ(detect("releve.csv", std::vector<std::uint8_t>(csv.begin(), csv.end())),
            R"j({"onglet":"manual","libelle":"fichier vide ou illisible","reconnu":false})j");
}

TEST_F(WorkbookCommands, ImportStoresTheRowsWithTheSummarySerial) {
  // A blank serial from the page leaves the summary's serial.
  const Json imported =
      ok("import_elitech_xlsx", Json{{"payload", xlsx_payload(export_bytes(), "  ")}}.dump());
  ASSERT_EQ(imported["outcome"], "imported") << imported.dump();
  const Json& report = imported["report"];
  EXPECT_EQ(report["imported_count"], 3) << report.dump();
  EXPECT_EQ(report["logger_serial"], "EL123");
  EXPECT_EQ(report["sample_interval_seconds"], 300);
  // A workbook import reports no column layout, and the field is null instead of absent.
  EXPECT_TRUE(report["layout"].is_null());
  EXPECT_EQ(report["date_order"]["iso_hits"], 3);
  EXPECT_EQ(report["warning_count"], 2);
  EXPECT_EQ(
      stored(
          "SELECT logger_serial || '|' || sample_interval_seconds || '|' || source_type FROM logger_series"),
      "EL123|300|ElitechImport");

  // The same rows again: a suspected duplicate, nothing stored.
  const Json again =
      ok("import_elitech_xlsx", Json{{"payload", xlsx_payload(export_bytes(), "EL-SAISI")}}.dump());
  EXPECT_NE(again["outcome"], "imported") << again.dump();
  EXPECT_EQ(stored("SELECT COUNT(*) FROM logger_series"), "1");

  // Forced, with the serial typed by the user.
  Json forced = xlsx_payload(export_bytes(), "EL-SAISI");
  forced["force_duplicate"] = true;
  const Json second = ok("import_elitech_xlsx", Json{{"payload", forced}}.dump());
  ASSERT_EQ(second["outcome"], "imported") << second.dump();
  EXPECT_EQ(second["report"]["logger_serial"], "EL-SAISI");
}

// A workbook with 150 unreadable rows: the preview, then the import, count them all and show the
// first 100; a workbook over a limit is refused by both commands with the limit named.
TEST_F(WorkbookCommands, ManyUnreadableRowsThenALimit) {
  using import::testing::date_cell;
  using import::testing::number_cell;
  using import::testing::row_xml;
  using import::testing::text_cell;
  xlsx::testing::WorkbookSpec spec = import::testing::dated_workbook();
  // The header is row 1 and the one good row is row 2, so the 150 rows with "?" as their date are
  // rows 3 to 152.
  std::string rows = row_xml(text_cell("Horodatage") + text_cell("Température")) +
                     row_xml(date_cell("45357.5") + number_cell("4"));
  for (int i = 0; i < 150; ++i) rows += row_xml(text_cell("?") + number_cell("5"));
  spec.sheets = {{"S", rows}};
  const auto bytes = xlsx::testing::write_workbook(spec);

  const Json preview = ok("analyze_elitech_xlsx", Json{{"bytes", byte_array(bytes)}}.dump());
  EXPECT_EQ(preview["measurement_count"], 1);
  EXPECT_EQ(preview["warning_count"], 150);
  ASSERT_EQ(preview["warnings"].size(), 100u);
  // The hundredth warning is row 3 + 99 = 102: the list keeps the first ones in sheet order.
  EXPECT_EQ(preview["warnings"][99]["line_number"], 102);

  const Json imported = ok("import_elitech_xlsx", Json{{"payload", xlsx_payload(bytes)}}.dump());
  ASSERT_EQ(imported["outcome"], "imported") << imported.dump();
  EXPECT_EQ(imported["report"]["imported_count"], 1);
  EXPECT_EQ(imported["report"]["warning_count"], 150);
  // Each unreadable row counts once as skipped and once as a warning, and the cut of the list to
  // 100 changes neither count.
  EXPECT_EQ(imported["report"]["skipped_count"], 150);
  EXPECT_EQ(imported["report"]["warnings"].size(), 100u);

  // Nested deeper than the reader goes, in the only sheet.
  for (std::size_t i = 0; i < 300; ++i) spec.sheets[0].rows += "<x>";
  // The 300 tags are also never closed, yet the answer must name the depth limit, which is passed
  // at the 257th level.
  const auto deep = xlsx::testing::write_workbook(spec);
  const std::string limit =
      "Classeur xlsx refusé, une limite de lecture est atteinte : XML imbriqué sur plus de 256 niveaux dans « "
      "xl/worksheets/sheet1.xml ». S'il s'agit d'un export ElitechLog, exportez une période plus courte.";
  EXPECT_EQ(refused("analyze_elitech_xlsx", Json{{"bytes", byte_array(deep)}}.dump()), limit);
  EXPECT_EQ(refused("import_elitech_xlsx", Json{{"payload", xlsx_payload(deep)}}.dump()), limit);
  // The one series is that of the import above; the workbook over the limit added none.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM logger_series"), "1");
}

// A logger jolted at every reading and a summary sheet longer than any export: the preview lists
// the first jumps and pairs with their full counts, the serial found past the listed pairs is still
// read, and the import's report lists the same first jumps.
TEST_F(WorkbookCommands, JumpsAndSummaryPairsListedUpToTheirCaps) {
  using import::testing::number_cell;
  using import::testing::row_xml;
  using import::testing::text_cell;
  // Each reading after the first is a jump, so two readings more than the cap give one jump more
  // than the list can hold.
  const std::size_t readings = import::kListedAnomalies + 2;
  std::string data = row_xml(text_cell("Horodatage") + text_cell("Température"));
  for (std::size_t i = 0; i < readings; ++i) {
    const std::string minute = (i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
    const std::string hour = (i / 60 < 10 ? "0" : "") + std::to_string(i / 60);
    // One reading a minute, alternately 0 and 10 °C: each step is over the 3 °C threshold and far
    // within the 1200 seconds allowed between readings. The hour is i / 60, so the times stay
    // valid up to 1440 readings.
    data += row_xml(text_cell("2024-03-06 " + hour + ":" + minute + ":00") + number_cell(i % 2 ? "10" : "0"));
  }
  const std::size_t pairs = import::kListedSummaryPairs + 50;
  std::string summary;
  // The serial comes last, after pairs - 1 notes and 50 places past the end of the listed pairs. A
  // reader that searched the shortened list would miss it.
  for (std::size_t i = 0; i < pairs - 1; ++i) summary += row_xml(text_cell("Note " + std::to_string(i)) + text_cell("x"));
  summary += row_xml(text_cell("Serial Number") + text_cell("EL-TARD"));
  xlsx::testing::WorkbookSpec spec = import::testing::dated_workbook();
  spec.sheets = {{"Données", data}, {"Résumé", summary}};
  const auto bytes = xlsx::testing::write_workbook(spec);

  const Json preview = ok("analyze_elitech_xlsx", Json{{"bytes", byte_array(bytes)}}.dump());
  EXPECT_EQ(preview["measurement_count"], readings);
  ASSERT_EQ(preview["anomalies"].size(), import::kListedAnomalies);
  // Jump number k is found at reading k + 1, and the header moves that reading down to row k + 2.
  EXPECT_EQ(preview["anomalies"].back()["source_line"], import::kListedAnomalies + 2);  // row 1 is the header
  // The count covers all the jumps, one more than are listed.
  EXPECT_EQ(preview["anomaly_count"], readings - 1);
  const Json& metadata = preview["metadata"];
  ASSERT_EQ(metadata["summary_pairs"].size(), import::kListedSummaryPairs);
  EXPECT_EQ(metadata["summary_pairs"][0].dump(), R"(["Note 0","x"])");
  EXPECT_EQ(metadata["summary_pair_count"], pairs);
  EXPECT_EQ(metadata["logger_serial"], "EL-TARD");

  const Json imported = ok("import_elitech_xlsx", Json{{"payload", xlsx_payload(bytes)}}.dump());
  // The report is long here, so a failure prints its first 300 characters.
  ASSERT_EQ(imported["outcome"], "imported") << imported.dump().substr(0, 300);
  EXPECT_EQ(imported["report"]["imported_count"], readings);
  EXPECT_EQ(imported["report"]["logger_serial"], "EL-TARD");
  EXPECT_EQ(imported["report"]["anomalies"].size(), import::kListedAnomalies);
  EXPECT_EQ(imported["report"]["anomaly_count"], readings - 1);
}

// The page sends a workbook's bytes beside the arguments, marked where they go: each command reads
// them as it reads the same bytes written as an array of numbers, and a workbook without its place is
// refused.
TEST_F(WorkbookCommands, BytesSentBesideTheArgumentsReadAsTheArrayForm) {
  // Runs a command with the bytes passed beside its arguments and waits for the answer. The bytes
  // are taken by value because they are moved into the call, which leaves the caller's copy
  // usable. The promise is shared so that the callback owns it and can still be copied. If the
  // callback were never called, get() would wait forever.
  const auto joined = [this](const std::string& name, const std::string& args, std::vector<std::uint8_t> bytes) {
    auto answered = std::make_shared<std::promise<Reply>>();
    auto future = answered->get_future();
    dispatcher->invoke_taking(name, args, shell::Joined(std::move(bytes)),
                              [answered](Reply r) { answered->set_value(std::move(r)); });
    return future.get();
  };
  // Turns either kind of reply into text. The prefix keeps a refusal from being equal to an answer
  // with the same words.
  const auto answer = [](const Reply& r) {
    if (const auto* rej = std::get_if<Rejection>(&r)) return "refused: " + rej->value.dump();
    return std::get<JsonAnswer>(r).text;
  };
  // This object stands in the arguments where the array of bytes would be.
  const std::string mark = R"({"$octets_joints":0})";
  const auto valid = export_bytes();
  const auto xls = workbook_file("calc.xls");
  const std::vector<std::uint8_t> cut(valid.begin(), valid.begin() + std::ptrdiff_t(valid.size() / 2));

  // The same answer, a workbook or a refusal of the reader.
  for (const auto* bytes : {&valid, &xls, &cut}) {
    // The expected value is the answer to the array form, not a fixed text, so the test holds for
    // the workbook that is read and for the two that are refused.
    EXPECT_EQ(answer(joined("analyze_elitech_xlsx", R"({"bytes":)" + mark + "}", *bytes)),
              answer(call("analyze_elitech_xlsx", Json{{"bytes", byte_array(*bytes)}}.dump())));
  }
  const std::string detect = R"({"file_name":"releve.xls","text":"","is_zip":false,"bytes":)" + mark + "}";
  EXPECT_EQ(answer(joined("detect_import_format", detect, xls)),
            R"j({"onglet":"auto","libelle":"classeur Excel 97–2003 (.xls binaire)","reconnu":true})j");

  // Imported once beside the arguments; the same workbook inside them is then a duplicate.
  Json payload = xlsx_payload({});
  // Replaces the empty array that xlsx_payload has written with the mark.
  payload["bytes"] = Json::parse(mark);
  const std::string args = Json{{"payload", payload}}.dump();
  const Reply imported = joined("import_elitech_xlsx", args, valid);
  ASSERT_TRUE(std::holds_alternative<JsonAnswer>(imported)) << answer(imported);
  const Json report = Json::parse(std::get<JsonAnswer>(imported).text);
  EXPECT_EQ(report["outcome"], "imported") << report.dump();
  EXPECT_EQ(report["report"]["imported_count"], 3);
  EXPECT_EQ(report["report"]["logger_serial"], "EL123");
  // The duplicate is suspected because the array form gives the same rows as the bytes sent beside
  // the arguments.
  EXPECT_EQ(ok("import_elitech_xlsx", Json{{"payload", xlsx_payload(valid)}}.dump())["outcome"],
            "duplicate_suspected");

  // Bytes with no place, and bytes beside arguments that already hold the array.
  EXPECT_EQ(refusal_text("analyze_elitech_xlsx", joined("analyze_elitech_xlsx", R"({"bytes":[1]})", valid)),
            "Arguments illisibles : les octets joints n'ont pas de place marquée dans les arguments.");
  // The mark is present but inside a list, so it is refused with a sentence different from that of
  // a missing mark.
  EXPECT_EQ(refusal_text("import_elitech_xlsx",
                         joined("import_elitech_xlsx", R"({"payload":{"list":[)" + mark + "]}}", valid)),
            "Arguments illisibles : la place des octets joints doit être un champ des arguments, hors d'une liste.");
  // A mark without bytes is no workbook.
  EXPECT_EQ(refused("analyze_elitech_xlsx", R"({"bytes":)" + mark + "}"),
            "Fichier : liste attendue.");
  // One import, one duplicate and the refusals leave a single series.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM logger_series"), "1");
}

TEST_F(WorkbookCommands, ByteArgumentRefusals) {
  // The argument is pasted in as raw JSON, so a case can put something other than an array in its
  // place.
  const auto payload_with = [](const std::string& bytes_json) {
    return R"({"payload":{"point_id":"pt","role":"Primary","content":"","bytes":)" + bytes_json + "}}";
  };
  struct Case {
    std::string command;
    std::string args;
    // Either the reader's detail, which starts with "invalid args" and must appear in the
    // diagnostics, or the exact sentence the page gets.
    std::string refusal;
  };
  const std::string analyze = "invalid args `bytes` for command `analyze_elitech_xlsx`: ";
  const std::string import_refusal = "invalid args `payload` for command `import_elitech_xlsx`: ";
  // Repeated keys are treated differently by level: at the top the last one counts, so the 300 of
  // a replaced array is not even reported, while inside the payload a second `bytes` is refused.
  // An element that is itself a list or an object is named by its type, whatever it contains.
  const Case cases[] = {
      {"analyze_elitech_xlsx", R"({"bytes":[80,75,3,256,1]})",
       analyze + "invalid value: integer `256`, expected u8"},
      {"analyze_elitech_xlsx", R"({"bytes":[80,-1]})", analyze + "invalid value: integer `-1`, expected u8"},
      {"analyze_elitech_xlsx", R"({"bytes":[80,7.5]})",
       analyze + "invalid type: floating point `7.5`, expected u8"},
      {"analyze_elitech_xlsx", R"({"bytes":[80,"K"]})", analyze + "invalid type: string \"K\", expected u8"},
      {"analyze_elitech_xlsx", R"({"bytes":[80,[75],{"a":[1]},3]})",
       analyze + "invalid type: sequence, expected u8"},
      {"analyze_elitech_xlsx", R"({"bytes":[{"a":1}]})", analyze + "invalid type: map, expected u8"},
      {"analyze_elitech_xlsx", R"({"bytes":null})", analyze + "invalid type: null, expected a sequence"},
      {"analyze_elitech_xlsx", R"({"other":[1]})",
       analyze + "command analyze_elitech_xlsx missing required key bytes"},
      // the last of two top-level keys counts
      {"analyze_elitech_xlsx", R"({"bytes":[80,75,3,4],"bytes":"x"})",
       analyze + "invalid type: string \"x\", expected a sequence"},
      {"analyze_elitech_xlsx", R"({"bytes":[300],"bytes":[]})", "Le fichier est vide."},
      {"import_elitech_xlsx", payload_with("[1,2,999]"),
       import_refusal + "invalid value: integer `999`, expected u8"},
      {"import_elitech_xlsx", payload_with(R"("UEsDBA==")"),
       import_refusal + "invalid type: string \"UEsDBA==\", expected a sequence"},
      {"import_elitech_xlsx", R"({"payload":{"point_id":"pt","role":"Primary"}})",
       import_refusal + "missing field `bytes`"},
      {"import_elitech_xlsx", R"({"payload":{"bytes":[],"bytes":[1],"point_id":"pt","role":"Primary"}})",
       import_refusal + "duplicate field `bytes`"},
      {"import_elitech_xlsx", R"({"payload":{"bytes":[]}})", import_refusal + "missing field `point_id`"},
      {"import_elitech_xlsx", R"({"payload":[1,2]})",
       import_refusal + "invalid type: sequence, expected struct ElitechXlsxImportPayload"},
      // a member named "bytes" elsewhere is no byte array
      {"import_elitech_xlsx",
       R"({"bytes":[1],"payload":{"point_id":"pt","role":"Primary","x":{"bytes":[7]}}})",
       import_refusal + "missing field `bytes`"},
  };
  for (const auto& c : cases) {
    // The page gets a French sentence; the reader's exact detail goes to the diagnostics.
    ::testing::internal::CaptureStderr();
    const std::string text = refused(c.command, c.args);
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    // The detail must end its line in the diagnostics, which is why a line end is added to the
    // text searched for. The page's sentence must end with a full stop and hold no "invalid", so
    // the English detail cannot leak into it. The "Fichier : " prefix is asked of the preview
    // command; for the import the empty prefix matches any text.
    if (c.refusal.rfind("invalid args", 0) == 0) {
      EXPECT_NE(diagnostics.find(c.refusal + "\n"), std::string::npos) << c.args << diagnostics;
      EXPECT_TRUE(text.starts_with(c.command == "analyze_elitech_xlsx" ? "Fichier : " : "")) << text;
      EXPECT_EQ(text.find("invalid"), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with(".")) << text;
    } else {
      EXPECT_EQ(text, c.refusal) << c.args;
    }
  }
}

TEST(ByteArrayArguments, AreReadBesideTheTreeNotInIt) {
  // The text holds two members named `bytes`: one of 1000 values in the payload, which is the
  // import's argument, and a short one at the top, which is not.
  std::string text = R"({"payload":{"point_id":"pt","bytes":[)";
  for (int i = 0; i < 1000; ++i) text += (i ? "," : "") + std::to_string(i % 256);
  text += R"(],"role":"Primary"},"bytes":[1,2]})";
  auto args = CommandArgs::parse("import_elitech_xlsx", text);
  ASSERT_TRUE(args.ok());
  const auto bytes = args->record_bytes("payload", "bytes");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  ASSERT_EQ(bytes->size(), 1000u);
  // The values wrap at 256, so the last one is 231; a count alone would not show that the order
  // was kept.
  EXPECT_EQ((*bytes)[999], 999 % 256);
  // The parsed arguments keep an empty array in the place of the bytes.
  const auto payload = args->record("payload", "ElitechXlsxImportPayload");
  ASSERT_TRUE(payload.ok());
  // The other fields keep their order around the emptied array.
  EXPECT_EQ(payload->dump(), R"({"point_id":"pt","bytes":[],"role":"Primary"})");
  // Only the command's own byte argument is read that way.
  EXPECT_EQ(args->json("bytes")->dump(), "[1,2]");
  // This command has no byte argument, so its array stays in the tree with its one element.
  EXPECT_TRUE(CommandArgs::parse("list_points", R"({"payload":{"bytes":[5]}})")
                  ->record("payload", "X")
                  ->at("bytes")
                  .size() == 1);

  // Zeros, the shortest text of a byte array, of lengths just past a power of two: the ceiling of
  // their text holds them.
  for (const std::size_t n : {(5u << 20), (16u << 20) + 1}) {
    std::string zeros = R"({"bytes":[)";
    // n zeros, n - 1 commas and the 12 characters around them make 2n + 11, so the string never
    // grows while it is filled. For n = 16,777,217 that is 33,554,445 characters, just over 2 to
    // the power of 25.
    zeros.reserve(2 * n + 16);
    for (std::size_t i = 0; i < n; ++i) zeros += i ? ",0" : "0";
    zeros += "]}";
    auto read = CommandArgs::parse("analyze_elitech_xlsx", zeros);
    // Asserted before the size is read, with the length in the message to tell which of the two
    // failed.
    ASSERT_TRUE(read.ok()) << n << ": " << read.error();
    EXPECT_EQ(read->bytes("bytes")->size(), n);
  }

  // Arguments built from a JSON value (no streaming) read the same bytes.
  const auto from_value = CommandArgs::from_json("analyze_elitech_xlsx", Json::parse(R"({"bytes":[80,75]})"));
  // The array is already part of a parsed value here, so the bytes have to be taken from the tree;
  // callers of bytes() must see no difference.
  EXPECT_EQ(*from_value.bytes("bytes"), (std::vector<std::uint8_t>{80, 75}));
}

}  // namespace
}  // namespace nvs::testing
