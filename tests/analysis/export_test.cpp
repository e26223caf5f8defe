/*
 * Checks the export of a cross analysis as CSV, plain text and HTML, from the formatting of single
 * values up to whole documents. The ExportFormat tests call the formatting helpers without a
 * database, while the ExportDb tests fill one, build a document through doc or build_export_text,
 * and compare it with literal text or a golden file. Dates are passed in rather than read from the
 * clock, which keeps suggested names and documents repeatable. A change in wording, column order
 * or line endings shows up here as a failure.
 */
#include <gtest/gtest.h>

#include "analysis/export.h"
#include "analysis_fixture.h"
#include "support/csv_cells.h"

namespace nvs::analysis {
namespace {

using testing::at;
using testing::expect_golden;

TEST(ExportFormat, NumbersWithOneDecimalAndADecimalComma) {
  // Rounding follows the stored binary value. 0.25 and 0.75 are exact ties and go to the even
  // digit, giving 0,2 and 0,8, while 0.35 is stored slightly below its decimal value and gives
  // 0,3. A small negative value keeps its sign as -0,0.
  const std::pair<double, const char*> cases[] = {{12.26, "12,3"}, {-0.04, "-0,0"}, {0.25, "0,2"}, {0.75, "0,8"},
                                                  {0.35, "0,3"},   {-12.0, "-12,0"}, {1e6, "1000000,0"}};
  for (const auto& [value, text] : cases) {
    // Starting from "x" shows that the function appends to the string and does not overwrite it.
    std::string out = "x";
    format_export_number(out, value);
    EXPECT_EQ(out, std::string("x") + text) << value;
  }
  EXPECT_EQ(format_report_temperature(12.26), "12.3 °C");
  EXPECT_EQ(format_report_temperature(std::nullopt), "—");
  // The fraction of a second is dropped, not rounded.
  EXPECT_EQ(format_export_utc(UtcInstant{at("2024-03-01T06:05:09Z"), 500}), "2024-03-01T06:05:09Z");
  EXPECT_EQ(format_export_utc(UtcInstant{-1, 0}), "1969-12-31T23:59:59Z");
}

TEST(ExportFormat, CellsAndHtmlEscapes) {
  // A semicolon, a quote, a line feed or a carriage return puts the cell in quotes, and inner
  // quotes are doubled. A leading = first gets an apostrophe, so "=A1;B1" needs both treatments;
  // signs inside the text, as in "a=b-c", are left alone.
  const std::pair<const char*, const char*> cells[] = {
      {"plain", "plain"}, {"a;b", "\"a;b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"two\nlines", "\"two\nlines\""},
      {"cr\ronly", "\"cr\ronly\""}, {"=A1;B1", "\"'=A1;B1\""}, {"a=b-c", "a=b-c"}, {"", ""}};
  for (const auto& [text, written] : cells) {
    std::string out;
    write_csv_cell(out, text);
    EXPECT_EQ(out, written);
  }
  // The apostrophe stays as it is, so the result suits element text and double-quoted attributes,
  // not single-quoted ones.
  EXPECT_EQ(escape_html("a & <b> \"c\" l'd"), "a &amp; &lt;b&gt; &quot;c&quot; l'd");
}

TEST(ExportFormat, FileStemsAndSuggestedNames) {
  // Letters and digits of any script shown here are kept, and each other character becomes one
  // underscore without merging runs. Underscores at both ends are then trimmed: "Lac  (Haut)"
  // becomes "Lac___Haut_" and then "Lac___Haut". If nothing is left, as with "?!;", the stem is
  // "point".
  const std::pair<const char*, const char*> stems[] = {
      {"Combe à l'Ours", "Combe_à_l_Ours"}, {"__a--b__", "a__b"}, {"?!;", "point"},
      {"Σκάλα 2", "Σκάλα_2"},              {"", "point"},         {"Lac  (Haut)", "Lac___Haut"}};
  for (const auto& [name, stem] : stems) EXPECT_EQ(sanitize_file_stem(name), stem) << name;

  // Only the names are filled in, as the suggested name needs nothing else from the points.
  auto analysis_of = [](std::vector<std::string> names) {
    CrossAnalysis a;
    for (auto& n : names) {
      CrossPoint p;
      p.name = n;
      a.points.push_back(p);
    }
    return a;
  };
  const CivilDate today{2025, 3, 4};
  const TimeWindow last30{TimeWindow::Kind::Last30Days, {}, {}};
  // The name joins the points, the window and today's date. One or two points appear by stem,
  // three are replaced by their count, and an empty selection becomes "export".
  EXPECT_EQ(suggested_export_name(analysis_of({"Combe à l'Ours"}), last30, today, "csv"),
            "Combe_à_l_Ours_30j_2025-03-04.csv");
  EXPECT_EQ(suggested_export_name(analysis_of({"Bas", "Haut"}), {TimeWindow::Kind::All, {}, {}}, today, "txt"),
            "Bas-Haut_tout_2025-03-04.txt");
  EXPECT_EQ(suggested_export_name(analysis_of({"Col", "Combe", "Lac"}), {TimeWindow::Kind::Last7Days, {}, {}}, today,
                                  "html"),
            "3_stations_7j_2025-03-04.html");
  EXPECT_EQ(suggested_export_name(analysis_of({}), {TimeWindow::Kind::CurrentYear, {}, {}}, today, "csv"),
            "export_annee_2025-03-04.csv");
  EXPECT_EQ(suggested_export_name(analysis_of({"A"}), {TimeWindow::Kind::Custom, {2024, 1, 1}, {2024, 3, 31}}, today,
                                  "csv"),
            "A_2024-01-01_au_2024-03-31_2025-03-04.csv");
}

// Database fixture for whole documents; fill must be called by the test before it asks for the
// points "a" and "b".
class ExportDb : public testing::AnalysisDb {
 protected:
  // Two points: "Combe; \"Ours\"" with a primary and a backup series, "Col" with a hand-entered series
  // that carries pressure and rain.
  void fill() {
    add_point("a", "Combe; \"Ours\"", "Cat3", "Gr", 1210.0);
    add_point("b", "Col", "Col");
    add_series("s1", "a");
    add_series("s2", "a", "ElitechDirect", "Backup");
    add_series("s3", "b", "ManualEntry");
    const std::int64_t base = at("2024-03-01T06:00:00Z");
    // s1 falls in steps of 6.1 from 12.26 to -6.04 on the hour, and s2 rises from -0.04 on the
    // half hour. Rows sorted by time must therefore alternate between the two series, and both
    // signs and rounding are covered.
    for (int i = 0; i < 4; ++i) {
      add_measurement("s1", base + i * 3600, 12.26 - i * 6.1);
      add_measurement("s2", base + i * 3600 + 1800, -0.04 + i);
    }
    // One row has pressure without rain and the other rain without pressure, on different days. A
    // window of one day then decides which optional column has a value.
    add_measurement("s3", base + 600, 3.05, ", pressure_hpa, rain_mm", ", 1013.25, NULL");
    add_measurement("s3", at("2024-03-02T07:00:00Z"), -1.5, ", pressure_hpa, rain_mm", ", NULL, 0.2");
  }
  // Fails the test and returns an empty document if the export fails; tests of errors call
  // build_export_text directly.
  ExportDocument doc(std::vector<std::string> ids, const TimeWindow& w, std::string_view format, bool detail) {
    auto r = build_export_text(state_->db, state_->cross_cache, ids, w, format, detail, CivilDate{2025, 3, 4});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : ExportDocument{};
  }
};

const TimeWindow kAll{TimeWindow::Kind::All, {}, {}};

TEST_F(ExportDb, CsvOfOnePointInterleavesItsSeries) {
  fill();
  auto d = doc({"a"}, kAll, "csv", false);
  ASSERT_GE(d.content.size(), 3u);
  // The document opens with the three bytes of the UTF-8 byte order mark, by which spreadsheets
  // recognise the encoding. The header is compared from offset 3 for that reason.
  EXPECT_EQ(d.content.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(d.content.substr(3, 42), "Point;Serie;Horodatage_UTC;Temperature_C\r\n");
  EXPECT_NE(d.content.find("\"Combe; \"\"Ours\"\"\";Primary;2024-03-01T06:00:00Z;12,3\r\n"
                           "\"Combe; \"\"Ours\"\"\";Backup;2024-03-01T06:30:00Z;-0,0\r\n"),
            std::string::npos);
  // The semicolon, space and quote become three underscores, and the closing quote is trimmed from
  // the end.
  EXPECT_EQ(d.suggested_name, "Combe___Ours_tout_2025-03-04.csv");
  expect_golden("one_point.csv", d.content);
}

TEST_F(ExportDb, GoldenDocumentsOfTwoPoints) {
  fill();
  expect_golden("two_points.csv", doc({"a", "b"}, kAll, "csv", false).content);
  expect_golden("two_points_detail.txt", doc({"a", "b"}, kAll, "txt", true).content);
  auto summary = doc({"a", "b"}, kAll, "txt", false);
  EXPECT_EQ(summary.suggested_name, "Combe___Ours-Col_tout_2025-03-04.txt");
  expect_golden("two_points_summary.txt", summary.content);
  auto report = doc({"a", "b"}, kAll, "html", false);
  EXPECT_EQ(report.suggested_name, "Combe___Ours-Col_tout_2025-03-04.html");
  expect_golden("two_points_report.html", report.content);
}

TEST_F(ExportDb, WindowBoundsTheRows) {
  fill();
  auto d = doc({"a", "b"}, TimeWindow{TimeWindow::Kind::Custom, {2024, 3, 2}, {2024, 3, 2}}, "csv", true);
  // Detail adds the origin column and those optional columns that have a value in the window. Rain
  // is present on 2 March, but the only pressure reading is from 1 March, so no pressure column
  // appears. Point a has no row that day and leaves no line.
  EXPECT_EQ(d.content,
            "\xEF\xBB\xBFPoint;Serie;Origine;Horodatage_UTC;Temperature_C;Pluie_mm\r\n"
            "Col;Primary;Saisie manuelle sur site;2024-03-02T07:00:00Z;-1,5;0,2\r\n");
}

TEST_F(ExportDb, EmptySelectionsUnknownFormatsAndPointsWithoutData) {
  fill();
  add_point("c", "Vide");
  auto none = build_export_text(state_->db, state_->cross_cache, {}, kAll, "csv", false, {2025, 3, 4});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "Sélectionnez au moins un point à exporter.");
  // The format name is case-sensitive: "csv" is accepted and "CSV" is not.
  auto caps = build_export_text(state_->db, state_->cross_cache, {"a"}, kAll, "CSV", false, {2025, 3, 4});
  ASSERT_FALSE(caps.ok());
  EXPECT_EQ(caps.error().display(), "Format d'export inconnu : « CSV ».");
  // The cross analysis's error comes first.
  auto unknown = build_export_text(state_->db, state_->cross_cache, {"zz"}, kAll, "CSV", false, {2025, 3, 4});
  ASSERT_FALSE(unknown.ok());
  // Both the id and the format are wrong here, and the missing point is the one reported.
  EXPECT_EQ(unknown.error().which(), AppErrorCase::NotFound);

  EXPECT_EQ(doc({"c"}, kAll, "csv", false).content, "\xEF\xBB\xBFPoint;Serie;Horodatage_UTC;Temperature_C\r\n");
  // Unlike the CSV, the detailed text has no byte order mark and ends its lines with a bare line
  // feed.
  EXPECT_EQ(doc({"c"}, kAll, "txt", true).content, "Point\tSérie\tHorodatage UTC\tTempérature (°C)\n");
  EXPECT_EQ(doc({"c"}, kAll, "txt", false).content,
            "Résumé statistique — Nivaloe\r\n=============================================\r\n\r\n"
            "Aucune mesure sur la sélection : rien à résumer.\r\n\r\n");
  const std::string html = doc({"c"}, kAll, "html", false).content;
  EXPECT_NE(html.find("<p class=\"sous-titre\">Période : Aucune mesure sur la sélection</p>"), std::string::npos);
  // The report still lists the point, with a count of 0 and a dash for the missing figure.
  EXPECT_NE(html.find("<td class=\"num\">0</td><td class=\"num\">—</td>"), std::string::npos);
}

TEST_F(ExportDb, HostileNamesStayOneTextCellOfTheirRow) {
  // Names stored before control characters were refused, or shaped as formulas: read back as a
  // spreadsheet reads them, each stays the first cell of its own row, no text cell opens with a
  // formula sign, and the temperature beside it is still a number.
  struct Case {
    std::string name, csv_cell, txt_cell;
  };
  // The two formats treat names differently. CSV puts an apostrophe before a leading sign, tab or
  // carriage return and keeps line breaks inside the quoted cell. The text format adds no
  // apostrophe and turns each control character into one space, so "\r\n" becomes two.
  const Case cases[] = {
      {"=HYPERLINK(\"http://x.invalid\",\"c\")", "'=HYPERLINK(\"http://x.invalid\",\"c\")",
       "=HYPERLINK(\"http://x.invalid\",\"c\")"},
      {"@SUM(1+1)*cmd|' /C calc'!A0", "'@SUM(1+1)*cmd|' /C calc'!A0", "@SUM(1+1)*cmd|' /C calc'!A0"},
      {"+33 6 12", "'+33 6 12", "+33 6 12"},
      {"-4,2", "'-4,2", "-4,2"},
      {"\tTabulé", "'\tTabulé", " Tabulé"},
      {"\rRetour", "'\rRetour", " Retour"},
      {"Deux\nlignes; \"et\"\r\nplus", "Deux\nlignes; \"et\"\r\nplus", "Deux lignes; \"et\"  plus"},
      {"<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"},
      {"Combe du Lac", "Combe du Lac", "Combe du Lac"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const std::string id = "h" + std::to_string(ids.size());
    add_point(id, "provisoire");
    {
      // The lock and the statement end with this inner block, before the series is inserted.
      // Binding the name as a parameter brings its quotes and control characters into the row
      // unchanged.
      auto db = state_->db.lock();
      auto stmt = db->prepare("UPDATE points SET name = ?1 WHERE id = ?2");
      ASSERT_TRUE(stmt.ok());
      ASSERT_TRUE(stmt->bind(1, c.name).ok());
      ASSERT_TRUE(stmt->bind(2, id).ok());
      ASSERT_TRUE(stmt->run().ok());
    }
    add_series("s" + id, id);
    // The temperature prints as -4,2, the same text as one of the names: the name gets an
    // apostrophe in CSV, while the number must not.
    add_measurement("s" + id, at("2024-03-01T06:00:00Z"), -4.2);
    ids.push_back(id);
  }
  const auto csv = ::nvs::testing::read_csv_cells(doc(ids, kAll, "csv", false).content, ';');
  const auto txt = ::nvs::testing::read_csv_cells(doc(ids, kAll, "txt", true).content, '\t', false);
  // One row per point plus the header; a line break that split a name would raise this count.
  // Index i + 1 below skips the header.
  ASSERT_EQ(csv.size(), std::size(cases) + 1);
  ASSERT_EQ(txt.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(csv[i + 1], (std::vector<std::string>{cases[i].csv_cell, "Primary", "2024-03-01T06:00:00Z", "-4,2"}))
        << i;
    EXPECT_EQ(txt[i + 1], (std::vector<std::string>{cases[i].txt_cell, "Primary", "2024-03-01T06:00:00Z", "-4,2"}))
        << i;
  }
  // The summary keeps each name on its line; the report shows markup in a name as text.
  const std::string summary = doc(ids, kAll, "txt", false).content;
  EXPECT_NE(summary.find("\r\nDeux lignes; \"et\"  plus — "), std::string::npos);
  EXPECT_NE(summary.find("\r\n Tabulé — "), std::string::npos);
  const std::string html = doc(ids, kAll, "html", false).content;
  EXPECT_NE(html.find("<tr><td>&lt;img src=x onerror=alert(1)&gt;</td>"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
}

}  // namespace
}  // namespace nvs::analysis
