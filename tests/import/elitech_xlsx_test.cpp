// The Elitech workbook reader: cell texts, timestamps, the data-sheet and header search, rows and
// warnings, the summary sheet, and the refusals of what is not a readable workbook.

#include "import/elitech_xlsx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_peak.h"
#include "support/ole_writer.h"
#include "support/workbook_files.h"
#include "workbook_fixture.h"
#include "xlsx/xml_part.h"

namespace nvs::import {
namespace {

using namespace testing;

// Renders the stored timestamp as text, so that a failed comparison prints a readable date such as
// 2024-03-06T14:30:00.
std::string when(const ParsedMeasurement& m) { return format_naive_datetime(m.raw_timestamp); }

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Writes the described workbook to bytes and reads it back, for the tests that expect success.
// GoogleTest's ASSERT macros return void and cannot be used in a function that returns a value, so
// a refusal is recorded with ADD_FAILURE and an empty parse is returned. The caller goes on with
// that empty parse, which is why tests assert the number of rows before they index into them.
ElitechWorkbookParse read_ok(const WorkbookSpec& spec) {
  auto r = read_elitech_workbook(xlsx::testing::write_workbook(spec));
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return {};
  }
  // The move takes the parse out of the local result instead of copying its rows and texts.
  return std::move(*r);
}

TEST(WorkbookCells, TextsOfEveryCellType) {
  struct Case {
    xlsx::Cell cell;
    std::string text;
  };
  // Serials count days, and the fraction is the time: 0.6041666667 of a day is 14.5 hours, hence
  // 14:30. The flag selects the 1904 date system, whose serials run 1462 days behind: 45357
  // becomes 2028-03-07, and 43895, which is 45357 less 1462, is again 2024-03-06. Serial 60 is the
  // 29 February 1900 that the 1900 system counts but the calendar lacks; it gives the same day as
  // 59. A quarter of a second shows as .250, and a serial beyond any date, an error or an empty
  // cell gives an empty text.
  const Case cases[] = {
      {std::int64_t{-42}, "-42"},
      {20.0, "20"},
      {21.5, "21.5"},
      {0.1, "0.1"},
      {-0.000123, "-0.000123"},
      {1e21, "1000000000000000000000"},
      {std::string("  Température \t"), "Température"},
      {xlsx::IsoDateTime{" 2024-03-06T14:30:00 "}, "2024-03-06T14:30:00"},
      {xlsx::IsoDuration{"PT1H"}, "PT1H"},
      {true, "true"},
      {false, "false"},
      {xlsx::DateTimeSerial{45357.6041666667, false}, "2024-03-06 14:30:00"},
      {xlsx::DateTimeSerial{45357.6041666667, true}, "2028-03-07 14:30:00"},
      {xlsx::DateTimeSerial{43895.6041666667, true}, "2024-03-06 14:30:00"},
      {xlsx::DateTimeSerial{59, false}, "1900-02-28 00:00:00"},
      {xlsx::DateTimeSerial{60, false}, "1900-02-28 00:00:00"},
      {xlsx::DateTimeSerial{61, false}, "1900-03-01 00:00:00"},
      {xlsx::DateTimeSerial{45357.5 + 0.25 / 86400, false}, "2024-03-06 12:00:00.250"},
      {xlsx::DateTimeSerial{1e300, false}, ""},
      {xlsx::CellError{"#DIV/0!"}, ""},
      {xlsx::EmptyCell{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_to_text(c.cell), c.text) << c.text;
}

// The accepted form is year first with dashes, then blanks, a tab or a capital T, then hours and
// minutes with optional seconds. Outer blanks are ignored and single digits are allowed, as in
// 2024-3-6 9:05:07.
TEST(WorkbookCells, TimestampTexts) {
  struct Case {
    const char* text;
    const char* expected;  // null: not a timestamp
  };
  // The refusals each break one rule: a fraction of a second, a missing time, a day or month that
  // does not exist, hour 24, minute 60, a day-first date, a five-digit year, a small t, a trailing
  // letter, slashes, an empty text. A reader made more lenient on one of these points fails here.
  const Case cases[] = {
      {"2024-03-06 14:30:00", "2024-03-06T14:30:00"},
      {"2024-03-06T14:30", "2024-03-06T14:30:00"},
      {"  2024-3-6 9:05:07 ", "2024-03-06T09:05:07"},
      {"2024-03-06   14:30", "2024-03-06T14:30:00"},
      {"2024-03-06 14:30:00.123", nullptr},
      {"2024-03-06", nullptr},
      {"2024-02-30 10:00", nullptr},
      {"2024-03-06 24:00", nullptr},
      {"06/03/2024 14:30", nullptr},
      {"20240-03-06 14:30", nullptr},
      {"2024-03-06t14:30", nullptr},
      {"2024-03-06T23:59:59", "2024-03-06T23:59:59"},
      {"2024-03-06\t14:30:00", "2024-03-06T14:30:00"},
      {"2024-13-06 14:30:00", nullptr},
      {"2024-03-06 14:60:00", nullptr},
      {"2024-03-06 14:30:0x", nullptr},
      {"2024/03/06 14:30:00", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto v = parse_workbook_timestamp(c.text);
    if (c.expected) {
      // Must be an ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(format_naive_datetime(*v), c.expected) << c.text;
    } else {
      // The dereference in the message is reached only when the expectation fails, which is when a
      // value is present; GoogleTest does not evaluate the streamed part otherwise.
      EXPECT_FALSE(v) << c.text << " -> " << format_naive_datetime(*v);
    }
  }
}

// Follows one complete export through the whole result: sheets, header, readings, warnings, date
// order, anomalies and metadata. The expected numbers belong to the fixture's workbook, so a
// change to that fixture has to be carried over here and to the other tests that build on it.
TEST(WorkbookReader, ReadsTheDataSheetAfterTheSummarySheet) {
  const auto p = read_ok(elitech_export());
  EXPECT_EQ(p.sheet_names, (std::vector<std::string>{"Résumé", "Données"}));
  EXPECT_EQ(p.data_sheet, "Données");
  EXPECT_EQ(p.summary_sheet, std::optional<std::string>("Résumé"));
  EXPECT_EQ(p.header_labels, (std::vector<std::string>{"Horodatage", "Température(°C)", "Humidité(%RH)"}));
  // Counts the whole range, with the rows above the data and the blank one, and not just the three
  // readings and two warnings.
  EXPECT_EQ(p.total_rows, 9u);

  // Row numbers are positions in the range, which starts at the sheet's second row.
  ASSERT_EQ(p.parsed.rows.size(), 3u);
  EXPECT_EQ(when(p.parsed.rows[0]), "2024-03-06T14:30:00");
  EXPECT_EQ(p.parsed.rows[0].temperature_celsius, 21.5);
  EXPECT_EQ(p.parsed.rows[0].humidity_percent, std::optional<double>(45));
  EXPECT_EQ(p.parsed.rows[0].source_line, 4u);
  EXPECT_EQ(when(p.parsed.rows[1]), "2024-03-06T14:35:00");
  EXPECT_EQ(p.parsed.rows[1].temperature_celsius, 21.0);
  // An unreadable humidity costs the row its humidity alone, while an unreadable temperature or
  // timestamp costs the whole row.
  EXPECT_EQ(p.parsed.rows[1].humidity_percent, std::nullopt);  // "ERR", no warning
  EXPECT_EQ(p.parsed.rows[1].source_line, 5u);
  EXPECT_EQ(when(p.parsed.rows[2]), "2024-03-06T14:45:00");
  EXPECT_EQ(p.parsed.rows[2].source_line, 9u);

  // The blank row gives nothing; the others one warning each, with the row's texts.
  ASSERT_EQ(p.parsed.warnings.size(), 2u);
  EXPECT_EQ(p.parsed.warnings[0].line_number, 7u);
  // The texts of the row are joined with a bar between them, and an empty cell keeps its place:
  // the humidity is empty here, so the line ends with a bar and a blank. The boolean cell appears
  // as the text true, which is then refused as a temperature.
  EXPECT_EQ(p.parsed.warnings[0].raw_line, "2024-03-06 14:40:00 | true | ");
  EXPECT_EQ(p.parsed.warnings[0].reason, "température illisible (« true »)");
  EXPECT_EQ(p.parsed.warnings[1].line_number, 8u);
  EXPECT_EQ(p.parsed.warnings[1].raw_line, " | 20 | ");
  // The quoted value is empty because the timestamp cell is. The timestamp is what gets reported,
  // the temperature of 20 being readable.
  EXPECT_EQ(p.parsed.warnings[1].reason, "horodatage illisible («  », attendu « AAAA-MM-JJ HH:MM:SS »)");

  // Every row is year-first evidence.
  EXPECT_EQ(p.parsed.date_order.order, store::DateOrder::DayFirst);
  EXPECT_EQ(p.parsed.date_order.iso_hits, 3u);
  EXPECT_EQ(p.parsed.date_order.day_first_hits + p.parsed.date_order.month_first_hits +
                p.parsed.date_order.ambiguous_hits,
            0u);
  EXPECT_FALSE(p.parsed.date_order.uncertain || p.parsed.date_order.conflicting);

  // 21.0 -> 25 in ten minutes.
  ASSERT_EQ(p.anomalies.first.size(), 1u);
  EXPECT_EQ(p.anomalies.first[0].source_line, 9u);
  EXPECT_EQ(p.anomalies.first[0].delta_c, 4.0);

  const auto& m = p.metadata;
  EXPECT_EQ(m.logger_serial, std::optional<std::string>("EL123"));  // "S/N" holds N/A
  EXPECT_EQ(m.device_model, std::optional<std::string>("RC-5"));
  EXPECT_EQ(m.sensor_type, std::optional<std::string>("Interne"));
  // The summary gives 00:05:00, which is 5 times 60 seconds.
  EXPECT_EQ(m.sample_interval_seconds, std::optional<std::int64_t>(300));
  // The pairs keep the sheet's order and its own spelling, accents included. The N/A serial stays
  // in this list even though it was passed over when the serial was chosen.
  const SummaryPairs pairs = {{"S/N", "N/A"},
                              {"Serial Number", "EL123"},
                              {"Modèle", "RC-5"},
                              {"Type de capteur", "Interne"},
                              {"Intervalle d'enregistrement", "00:05:00"}};
  EXPECT_EQ(m.summary_pairs, pairs);
}

TEST(WorkbookReader, DateSystemOfTheWorkbook) {
  // The same serial is read under both date systems; the date moves by 1462 days and the time of
  // day stays the same.
  for (const bool date1904 : {false, true}) {
    WorkbookSpec spec = dated_workbook();
    spec.date1904 = date1904;
    spec.sheets = {{"S", row_xml(text_cell("Date") + text_cell("Temp")) +
                             row_xml(date_cell("45357.6041666667") + number_cell("-3"))}};
    const auto p = read_ok(spec);
    ASSERT_EQ(p.parsed.rows.size(), 1u);
    EXPECT_EQ(when(p.parsed.rows[0]), date1904 ? "2028-03-07T14:30:00" : "2024-03-06T14:30:00");
    // The data sheet is the sole sheet here, and it is not taken as its own summary even though
    // its heading row is a pair of texts.
    EXPECT_EQ(p.summary_sheet, std::nullopt);
    EXPECT_TRUE(p.metadata.summary_pairs.empty());
  }
}

TEST(WorkbookReader, HeaderNeedsAReadableTimestampWithinTwentyRows) {
  // A header, `filler` rows without a timestamp, a data row, a second header and its data row.
  for (const int filler : {19, 20}) {
    std::string rows = row_xml(text_cell("Time") + text_cell("Temperature"));
    for (int i = 0; i < filler; ++i) rows += row_xml(text_cell("--") + text_cell("x"));
    rows += row_xml(text_cell("2024-03-06 14:30:00") + number_cell("1.5")) +
            row_xml(text_cell("Date/Heure") + text_cell("T (°C)")) +
            row_xml(text_cell("2024-03-06 15:30:00") + number_cell("2.5"));
    WorkbookSpec spec = dated_workbook();
    spec.sheets = {{"S", rows}};
    const auto p = read_ok(spec);
    if (filler == 19) {
      // The data row is the 20th below the first header: that header holds.
      EXPECT_EQ(p.header_labels, (std::vector<std::string>{"Time", "Temperature"}));
      // Rows 21 and 23 are read. The second header in row 22 is now an ordinary data row without a
      // timestamp, which makes it the twentieth warning after the 19 fillers.
      ASSERT_EQ(p.parsed.rows.size(), 2u);
      EXPECT_EQ(p.parsed.rows[0].source_line, 21u);
      EXPECT_EQ(p.parsed.warnings.size(), 20u);  // the fillers and the second header
    } else {
      EXPECT_EQ(p.header_labels, (std::vector<std::string>{"Date/Heure", "T (°C)"}));
      // The dated row 22 lies above the header that was finally chosen, so it gives neither a
      // reading nor a warning.
      ASSERT_EQ(p.parsed.rows.size(), 1u);
      EXPECT_EQ(p.parsed.rows[0].source_line, 24u);
      EXPECT_EQ(when(p.parsed.rows[0]), "2024-03-06T15:30:00");
      EXPECT_TRUE(p.parsed.warnings.empty());
    }
  }
}

TEST(WorkbookReader, SheetWithoutAConfirmedHeaderIsPassedOver) {
  WorkbookSpec spec = dated_workbook();
  // Three candidates in order: a sheet without rows, one with the right headings but nothing
  // beneath them, and one whose heading is followed by a dated row. Headings alone do not make a
  // data sheet; a readable timestamp has to confirm them.
  spec.sheets = {{"Vide", ""},
                 {"Titres seuls", row_xml(text_cell("Horodatage") + text_cell("Température"))},
                 {"Mesures", row_xml(text_cell("Horodatage") + text_cell("Température")) +
                                 row_xml(date_cell("45357.5") + number_cell("2"))}};
  const auto p = read_ok(spec);
  EXPECT_EQ(p.data_sheet, "Mesures");
  EXPECT_EQ(p.summary_sheet, "Titres seuls");  // its label/value pair
  EXPECT_EQ(p.metadata.summary_pairs, (SummaryPairs{{"Horodatage", "Température"}}));
}

// A logger set to °F: its temperatures are read in °C, and the reading says so.
TEST(WorkbookReader, FahrenheitHeadingIsReadInCelsius) {
  WorkbookSpec spec = dated_workbook();
  // The serials are five minutes apart, 300 seconds being 0.0034722 of a day. The first two values
  // take their unit from the heading, while the third is a text that carries its own.
  spec.sheets = {{"Données", row_xml(text_cell("Time") + text_cell("Temperature(°F)")) +
                                 row_xml(date_cell("45357.5") + number_cell("32")) +
                                 row_xml(date_cell("45357.5034722222") + number_cell("50.9")) +
                                 row_xml(date_cell("45357.5069444444") + text_cell("-40 °F"))}};
  const auto p = read_ok(spec);
  ASSERT_EQ(p.parsed.rows.size(), 3u);
  EXPECT_EQ(p.parsed.rows[0].temperature_celsius, 0);
  // The conversion is 50.9 less 32, which is 18.9, times 5/9, which is 10.5. The comparison is
  // exact, so a formula that leaves a rounding error in the last digit would fail.
  EXPECT_EQ(p.parsed.rows[1].temperature_celsius, 10.5);
  EXPECT_EQ(p.parsed.rows[2].temperature_celsius, -40);
  // Values converted because of the heading and values converted because of their own suffix are
  // counted in separate notes: two and one here, so that the third value is not counted twice.
  EXPECT_EQ(p.parsed.notes,
            (std::vector<std::string>{
                "Températures en °F d'après l'intitulé « Temperature(°F) » de la colonne 2 : 2 valeur(s) converties en °C.",
                "Températures suivies de °F dans la colonne 2 : 1 valeur(s) converties en °C."}));
}

// A number cell reads as its text would: whole numbers, decimals, signs, exponents, and values too
// long for a plain quotient.
TEST(WorkbookReader, NumberCellsReadAsTheirTexts) {
  // Beyond the ordinary forms, the list has an 18-digit integer, more than a double holds exactly,
  // and 4.9e-320, which is below the normal range of a double.
  const char* values[] = {"21.5", "-0.0", "0.1", "-12.25", "+1.5", "1e1", "0.30000000000000004",
                          "123456789012345678", "4.9e-320"};
  for (const char* heading : {"Temperature(°C)", "Temperature(°F)"}) {
    std::string rows = row_xml(text_cell("Time") + text_cell(heading) + text_cell("Humidity(%RH)"));
    for (const char* v : values) {
      // Every value is written twice in succession, first as a number cell and then as a text
      // cell, and in both measured columns. Value i, counted from 0, therefore lands in rows 2i +
      // 2 and 2i + 3, below the header in row 1.
      rows += row_xml(date_cell("45357.5") + number_cell(v) + number_cell(v));
      rows += row_xml(date_cell("45357.5") + text_cell(v) + text_cell(v));
    }
    WorkbookSpec spec = dated_workbook();
    spec.sheets = {{"Données", rows}};
    const auto p = read_ok(spec);
    // Nine values make 18 rows, and every one must come back as a reading or as a warning. If a
    // row vanished silently, the pairing below would compare unrelated values.
    ASSERT_EQ(p.parsed.rows.size() + p.parsed.warnings.size(), 2 * std::size(values)) << heading;
    // Each number row and its text row give the same reading, or the same warning.
    std::vector<std::string> got;
    for (const auto& m : p.parsed.rows)
      got.push_back(std::to_string(m.source_line) + " " + std::to_string(m.temperature_celsius) + " " +
                    (m.humidity_percent ? std::to_string(*m.humidity_percent) : "-"));
    for (const auto& w : p.parsed.warnings) got.push_back(std::to_string(w.line_number) + " " + w.reason);
    // Readings and warnings were collected one after the other, so they are sorted back into sheet
    // order to put the two forms of a value side by side. The key is the number at the start of
    // the text, where stoul stops at the blank; sorted as plain text, row 10 would come before row
    // 2.
    std::sort(got.begin(), got.end(), [](const std::string& a, const std::string& b) {
      return std::stoul(a) < std::stoul(b);
    });
    ASSERT_EQ(got.size() % 2, 0u);
    // The line numbers of a pair differ by design, so the comparison starts at the first blank,
    // just after the number.
    for (std::size_t i = 0; i < got.size(); i += 2)
      EXPECT_EQ(got[i].substr(got[i].find(' ')), got[i + 1].substr(got[i + 1].find(' ')))
          << heading << ": " << values[i / 2];
  }
}

TEST(WorkbookReader, SummaryValues) {
  // The first two keys fold to the same name, and their values are N/A once trimmed and a blank.
  // Both are passed over, which leaves no serial at all. The two model labels compete, to show
  // which one is preferred.
  const SummaryPairs pairs = {
      {"  NUMÉRO DE SÉRIE ", " N/A "}, {"Numéro de série", " "},  {"Modèle", " RC-5 "},
      {"Device model", "RC-5+"},       {"Log interval", "5 min"}, {"Channel Type", "n/a"}};
  const auto m = workbook_metadata_from_pairs(pairs);
  EXPECT_EQ(m.logger_serial, std::nullopt);
  EXPECT_EQ(m.device_model, std::optional<std::string>("RC-5"));  // "modele" before "device model"
  EXPECT_EQ(m.sample_interval_seconds, std::optional<std::int64_t>(300));
  EXPECT_EQ(m.sensor_type, std::optional<std::string>("n/a"));  // only "N/A" exactly is passed over
  // Folding trims, lowers the case and strips accents: the capitals give two a, one c, three e,
  // two i, two o and three u. Labels can then be matched however the export capitalises or accents
  // them.
  EXPECT_EQ(fold_summary_key(" Référence ÂÄÇÈÊËÎÏÔÖÙÛÜ "), "reference aaceeeiioouuu");

  // An interval that cannot be read stays absent. It does not become zero, which would pass for a
  // real interval.
  EXPECT_EQ(workbook_metadata_from_pairs({{"Record interval", "bientôt"}}).sample_interval_seconds,
            std::nullopt);
}

// A workbook is ElitechLog's by its summary: one that names Elitech, or gives the serial, the log
// interval and the model or sensor by ElitechLog's labels. Other makers' details sheets read as
// summaries too, without being ElitechLog's.
TEST(WorkbookReader, ElitechLogSummaryIsToldFromOtherMakersDetails) {
  // The refused cases are near misses. A serial with an interval is not enough without a model or
  // a sensor, and the last case has all three labels but an interval that does not read, which
  // counts as missing.
  const struct {
    const char* name;
    SummaryPairs pairs;
    bool elitechlog;
  } cases[] = {
      {"ElitechLog's summary", {{"Modèle", "RC-5"}, {"Serial Number", "EL31122"}, {"Log Interval", "00:05:00"}}, true},
      {"ElitechLog's summary with the sensor", {{"S/N", "EL9"}, {"Type de capteur", "Interne"}, {"Intervalle d'enregistrement", "5 min"}}, true},
      {"a summary naming the maker", {{"Fabricant", "Elitech Technology"}}, true},
      {"HOBOconnect details",
       {{"Product", "MX2301A"}, {"Serial Number", "21012345"}, {"Logging Interval", "5 minutes"}, {"Time Zone", "CET"}},
       false},
      {"METER metadata",
       {{"Device Name", "z6-04321"}, {"Device Serial Number", "z6-04321"}, {"Device Type", "ZL6"},
        {"Measurement Interval", "15 min"}},
       false},
      {"a serial and an interval, nothing else", {{"Serial", "A1"}, {"Sample interval", "10 min"}}, false},
      {"a model whose interval does not read", {{"Serial", "A1"}, {"Model", "RC-5"}, {"Log interval", "bientôt"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_elitechlog_summary(workbook_metadata_from_pairs(c.pairs)), c.elitechlog) << c.name;

  EXPECT_TRUE(read_ok(elitech_export()).elitechlog_summary);
  WorkbookSpec hobo = dated_workbook();
  // A whole workbook of another maker: the time is in the second column, after a numbering column,
  // and the details sheet comes after the data sheet. Both are still found.
  hobo.sheets = {{"MX2301A 21012345", row_xml(text_cell("#") + text_cell("Date-Time (CET)") +
                                              text_cell("Temperature (°C)") + text_cell("RH (%)")) +
                                          row_xml(number_cell("1") + date_cell("45357.5") + number_cell("3.5") +
                                                  number_cell("80"))},
                 {"Details", row_xml(text_cell("Devices")) + row_xml(text_cell("Product") + text_cell("MX2301A")) +
                                 row_xml(text_cell("Serial Number") + text_cell("21012345"))}};
  const auto p = read_ok(hobo);
  EXPECT_EQ(p.parsed.rows.size(), 1u);
  EXPECT_EQ(p.summary_sheet, std::optional<std::string>("Details"));
  EXPECT_EQ(p.metadata.logger_serial, std::optional<std::string>("21012345"));
  // The serial was read from the details sheet, yet the flag stays false: a summary may be usable
  // without being ElitechLog's.
  EXPECT_FALSE(p.elitechlog_summary);
}

// Each refusal names its cause: what is no workbook, a damaged one (what is wrong, never a mapping
// nor a password), a protected one, a binary one, a limit, a workbook that is no Elitech export.
TEST(WorkbookReader, Refusals) {
  const auto valid = xlsx::testing::write_workbook(elitech_export());
  // The refusals are compared as whole sentences, so a change of wording in the reader has to be
  // repeated in these pieces. The prefixes and endings are shared by cases that differ just in the
  // cause named between them.
  const std::string not_xlsx = "Mapping de colonnes invalide : " + std::string(kNotXlsxText);
  const std::string damaged = "Classeur xlsx endommagé : ";
  const std::string damaged_end =
      ". Ouvrez-le dans votre tableur et enregistrez-le à nouveau au format .xlsx, ou exportez-le à nouveau "
      "depuis "
      "ElitechLog.";
  const std::string limit = "Classeur xlsx refusé, une limite de lecture est atteinte : ";
  const std::string limit_end = ". S'il s'agit d'un export ElitechLog, exportez une période plus courte.";
  const std::string protected_text =
      "Ce classeur est protégé par mot de passe et ne peut pas être lu. Ouvrez-le dans votre tableur, "
      "retirez le mot "
      "de passe, puis enregistrez-le au format .xlsx et importez ce fichier.";
  const std::string binary_text =
      "Ce fichier est un classeur Excel 97–2003 (format binaire .xls), qui ne peut pas être lu ici. "
      "Ouvrez-le dans "
      "votre tableur et enregistrez-le au format .xlsx ou CSV, puis importez ce fichier.";

  // A household budget: no sheet with dated measurements under headings. A header whose rows give no
  // temperature.
  WorkbookSpec budget = dated_workbook();
  // The second sheet has a date and a temperature heading, but janvier is not a timestamp, so the
  // header is not confirmed and no sheet qualifies.
  budget.sheets = {{"Budget", row_xml(text_cell("Poste") + text_cell("Janvier") + text_cell("Février")) +
                                  row_xml(text_cell("Loyer") + number_cell("650") + number_cell("650")) +
                                  row_xml(text_cell("Chauffage") + number_cell("120.5") + number_cell("98"))},
                   {"Notes", row_xml(text_cell("Date") + text_cell("Température prévue")) +
                                 row_xml(text_cell("janvier") + text_cell("froid"))}};
  WorkbookSpec no_rows = dated_workbook();
  // Here the dated row does confirm the header, so the sheet is accepted and the refusal comes
  // later, from the absence of any readable temperature. The three lines inspected include the
  // header.
  no_rows.sheets = {{"S", row_xml(text_cell("Date") + text_cell("Temp")) +
                              row_xml(date_cell("45357.5") + text_cell("--")) + row_xml(text_cell("fin"))}};

  // A shared-string table that inflates far past the reader's cap.
  auto bomb = xlsx::testing::workbook_entries(elitech_export());
  // Entries are addressed by position: 4 holds the shared strings, and the sheets follow from 5,
  // so that 6 is the second sheet. The zeros inflate to 64 MiB, twice the 32 MiB the refusal
  // quotes.
  bomb[4] = xlsx::testing::zeros("xl/sharedStrings.xml", 64ull << 20);
  // The data sheet with a DOCTYPE, or with a tag that does not close what it opened.
  auto doctype = xlsx::testing::workbook_entries(elitech_export());
  // The replacement keeps the entry's name, so the rest of the workbook still points to it and the
  // reader gets as far as the declaration.
  doctype[6] = xlsx::testing::deflated(doctype[6].name, "<!DOCTYPE w [<!ENTITY e \"x\">]><worksheet/>");
  auto crossed = xlsx::testing::workbook_entries(elitech_export());
  crossed[6] = xlsx::testing::deflated(crossed[6].name, "<worksheet>\n<sheetData></worksheet>");
  // Two entries of the same name.
  auto twice = xlsx::testing::workbook_entries(elitech_export());
  twice.push_back(twice[1]);
  // A part whose inflated bytes no longer match their checksum.
  auto bad_crc = xlsx::testing::workbook_entries(elitech_export());
  bad_crc[4] = xlsx::testing::deflated(bad_crc[4].name, "<sst><si><t>b</t></si></sst>");
  // The checksum comes from a text that differs by one letter and has the same length. The
  // inflated size still agrees, and the checksum is what gives the damage away.
  bad_crc[4].crc = xlsx::testing::deflated(bad_crc[4].name, "<sst><si><t>a</t></si></sst>").crc;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // The three bytes are a zip signature without its fourth byte, too little to be recognised as an
  // archive. The truncated file loses its last 30 bytes, which takes away the end record that a
  // zip is opened from; that record is at least 22 bytes long.
  const Case cases[] = {
      {"empty", {}, "Le fichier est vide."},
      {"three bytes", {0x50, 0x4B, 0x03}, not_xlsx},
      {"csv", bytes_of("Date;Temp\n2024-03-06 14:30:00;21.5\n"), not_xlsx},
      {"an OLE document that is no workbook", xlsx::testing::ole_file({"WordDocument"}), not_xlsx},
      {"truncated",
       {valid.begin(), valid.begin() + std::ptrdiff_t(valid.size() - 30)},
       damaged + "archive zip introuvable ou tronquée" + damaged_end},
      {"two entries of one name", xlsx::testing::write_zip(twice),
       damaged + "deux entrées de l'archive zip portent le même nom" + damaged_end},
      {"checksum", xlsx::testing::write_zip(bad_crc),
       damaged + "« xl/sharedStrings.xml » illisible (somme de contrôle erronée)" + damaged_end},
      {"doctype", xlsx::testing::write_zip(doctype),
       damaged + "déclaration DOCTYPE refusée dans « xl/worksheets/sheet2.xml »" + damaged_end},
      {"crossed tags", xlsx::testing::write_zip(crossed),
       damaged +
           "XML invalide dans « xl/worksheets/sheet2.xml », ligne 2, colonne 14 : balise de fin qui ne "
           "correspond pas à la balise ouverte" +
           damaged_end},
      {"zip without workbook", xlsx::testing::write_zip({xlsx::testing::deflated("data.csv", "a;b\n")}),
       "Ce fichier est une archive zip mais pas un classeur xlsx lisible : l'archive zip n'a pas de partie "
       "[Content_Types].xml. S'il s'agit d'un classeur, ouvrez-le dans votre tableur et enregistrez-le au "
       "format "
       ".xlsx."},
      {"workbook encrypted with a password", nvs::testing::workbook_file("protected.xlsx"), protected_text},
      {"LibreOffice .xls", nvs::testing::workbook_file("calc.xls"), binary_text},
      {"bomb", xlsx::testing::write_zip(bomb),
       limit + "« xl/sharedStrings.xml » dépasse 32 Mio une fois décompressé" + limit_end},
      {"not an ElitechLog export", xlsx::testing::write_workbook(budget),
       "Ce classeur n'est pas un export ElitechLog : aucune de ses feuilles ne porte d'intitulés de date et "
       "de "
       "température au-dessus de mesures datées. Pour importer ses mesures, enregistrez la feuille qui les "
       "contient "
       "au format CSV depuis votre tableur, puis chargez ce fichier CSV avec « Autre : désigner les colonnes "
       "»."},
      {"no rows", xlsx::testing::write_workbook(no_rows),
       "Aucune ligne de données exploitable n'a été trouvée (3 lignes inspectées). Le format ne correspond "
       "pas à ce "
       "que le parseur attend — utilisez l'import manuel."},
  };
  for (const auto& c : cases) {
    auto r = read_elitech_workbook(c.bytes);
    // Ends the test before error() is called on a result that holds a workbook.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

// The workbooks of other producers read as Elitech exports: LibreOffice's shared strings and
// openpyxl's inline ones, an empty cell of each, a duration in the summary.
TEST(WorkbookReader, ReadsWhatOtherProducersWrite) {
  for (const char* name : {"openpyxl.xlsx", "calc.xlsx"}) {
    auto r = read_elitech_workbook(nvs::testing::workbook_file(name));
    ASSERT_TRUE(r) << name << ": " << r.error().text();
    EXPECT_EQ(r->data_sheet, "Données") << name;
    EXPECT_EQ(r->summary_sheet, "Résumé") << name;
    EXPECT_EQ(r->metadata.logger_serial, "EL0042") << name;
    EXPECT_EQ(r->metadata.device_model, "RC-5") << name;
    ASSERT_EQ(r->parsed.rows.size(), 5u) << name;
    EXPECT_EQ(r->parsed.warnings.size(), 0u) << name;
    // All rows go into one text, with a dash for a missing humidity, so that a single comparison
    // covers the count, the order and the values and a failure shows them all.
    std::string seen;
    for (const auto& row : r->parsed.rows) {
      seen += when(row) + " " + std::to_string(row.temperature_celsius) + " " +
              (row.humidity_percent ? std::to_string(*row.humidity_percent) : "-") + "\n";
    }
    EXPECT_EQ(seen,
              "2024-03-06T14:30:00 21.500000 45.000000\n"
              "2024-03-06T14:35:00 21.000000 -\n"
              "2024-03-06T14:40:00 -3.250000 50.000000\n"
              "2024-03-06T14:45:00 4.000000 51.000000\n"
              "2024-03-06T14:50:00 5.500000 -\n")
        << name;
  }
}

TEST(WorkbookReader, OversizedSheetIsToldWhenNoOtherSheetHoldsData) {
  WorkbookSpec spec = dated_workbook();
  spec.sheets = {{"Résumé", row_xml(text_cell("Serial") + text_cell("EL9"))},
                 {"Données", row_xml(text_cell("Date") + text_cell("Temp")) +
                                 row_xml(date_cell("45357.5") + number_cell("4"))}};
  auto entries = xlsx::testing::workbook_entries(spec);
  // The fields not named keep their default limits. A sheet of 5,000,000 zeros is past the limit
  // for an entry.
  const xlsx::Limits limits{.max_entry_bytes = 1'000'000, .max_total_bytes = 2'000'000};

  // A sheet that cannot be read is left aside when another one holds the data...
  auto with_bad_summary = entries;
  with_bad_summary[5] = xlsx::testing::zeros(with_bad_summary[5].name, 5'000'000);
  auto p = read_elitech_workbook(xlsx::testing::write_zip(with_bad_summary), limits);
  ASSERT_TRUE(p) << p.error().text();
  // Both sheet names are still listed, although the content of the first could not be read.
  EXPECT_EQ(p->sheet_names.size(), 2u);
  EXPECT_EQ(p->summary_sheet, std::nullopt);

  // ... and is the answer when it may have been the data sheet.
  auto with_bad_data = entries;
  // The summary sheet remains readable but holds no measurements. The limit is then reported in
  // place of the answer that this is no ElitechLog export, because the unread sheet may be the one
  // with the data.
  with_bad_data[6] = xlsx::testing::zeros(with_bad_data[6].name, 5'000'000);
  auto r = read_elitech_workbook(xlsx::testing::write_zip(with_bad_data), limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Classeur xlsx refusé, une limite de lecture est atteinte : « xl/worksheets/sheet2.xml » dépasse "
            "1000000 octets une fois décompressé. S'il s'agit d'un export ElitechLog, exportez une période plus "
            "courte.");
}

// A limit reached is told as such, naming it; never as a mapping, a truncated file or a password.
TEST(WorkbookReader, LimitsAreToldAsSuch) {
  const std::string limit = "Classeur xlsx refusé, une limite de lecture est atteinte : ";
  const std::string limit_end = ". S'il s'agit d'un export ElitechLog, exportez une période plus courte.";
  WorkbookSpec wide = elitech_export();
  std::string many_rows;
  // Adds 5000 rows, numbered 11 to 5010 so that they follow the fixture's last row: its range has
  // nine rows and starts at the sheet's second. The cell references start at column B, where the
  // fixture's data starts.
  for (int r = 11; r < 5011; ++r) {
    const auto at = [&](const char* col) { return col + std::to_string(r); };
    many_rows += row_xml(r, date_cell("45357.6", at("B")) + number_cell("21.5", at("C")) + number_cell("40", at("D")));
  }
  wide.sheets[1].rows += many_rows;
  WorkbookSpec deep = elitech_export();
  // The tags are left open on purpose. They sit inside the sheet's own elements, so the depth
  // limit is passed while they are being read, before the missing end tags could be noticed.
  for (std::size_t i = 0; i < xlsx::kMaxXmlDepth; ++i) deep.sheets[1].rows += "<x>";
  struct Case {
    const char* name;
    WorkbookSpec spec;
    xlsx::Limits limits;
    std::string text;
  };
  // Each case lowers one bound until the workbook exceeds it. The 5000 added rows bring 15,000
  // cells against a limit of 10,000. For memory, 256 shifted by 10 is the 262,144 bytes of the
  // message, with the allowance per byte set to 0 so that this figure is the one that applies.
  const Case cases[] = {
      {"shared strings", elitech_export(), {.max_shared_strings = 3}, limit + "plus de 3 chaînes partagées" + limit_end},
      {"memory", wide, {.max_held_bytes = 256 << 10, .held_bytes_per_byte = 0},
       limit + "le classeur demande plus de 262144 octets de mémoire une fois lu (cellules et textes)" + limit_end},
      {"cells", wide, {.max_cells = 10'000}, limit + "la feuille « Données » dépasse 10000 cellules" + limit_end},
      {"nesting", deep, {}, limit + "XML imbriqué sur plus de 256 niveaux dans « xl/worksheets/sheet2.xml »" + limit_end},
      {"inflated", wide, {.max_total_bytes = 100'000}, limit + "le classeur dépasse 100000 octets une fois décompressé" + limit_end},
  };
  for (const auto& c : cases) {
    auto r = read_elitech_workbook(xlsx::testing::write_workbook(c.spec), c.limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // Under its limits the same workbook reads.
  auto read = read_elitech_workbook(xlsx::testing::write_workbook(wide));
  ASSERT_TRUE(read) << read.error().text();
  // The three readings of the fixture and the 5000 added ones, read under the default limits.
  EXPECT_EQ(read->parsed.rows.size(), 5003u);
}

// A report shows the first warnings and counts them all: only those are kept.
TEST(WorkbookReader, KeepsTheWarningsAReportShowsAndCountsTheOthers) {
  WorkbookSpec spec = dated_workbook();
  std::string rows = row_xml(text_cell("Horodatage") + text_cell("Température")) +
                     row_xml(date_cell("45357.5") + number_cell("1"));
  // 150 rows whose timestamp is a word. They start at row 3, after the header and one good row.
  for (int i = 0; i < 150; ++i) rows += row_xml(text_cell("hier " + std::to_string(i)) + number_cell("2"));
  // A good row after all the bad ones: it has to be read too, which shows that reaching the cap on
  // kept warnings does not stop the parse.
  rows += row_xml(date_cell("45357.6") + number_cell("3"));
  spec.sheets = {{"S", rows}};
  const auto p = read_ok(spec);
  EXPECT_EQ(p.parsed.rows.size(), 2u);
  ASSERT_EQ(p.parsed.warnings.size(), kReportedWarnings);
  EXPECT_EQ(warning_total(p.parsed), 150u);
  EXPECT_EQ(p.parsed.warnings.front().line_number, 3u);
  // Rows 3 to 102 are the first 100 bad rows, and the last one kept is therefore numbered 99,
  // counted from 0. The total still gives all 150.
  EXPECT_EQ(p.parsed.warnings.back().line_number, 102u);
  EXPECT_EQ(p.parsed.warnings.back().reason, "horodatage illisible (« hier 99 », attendu « AAAA-MM-JJ HH:MM:SS »)");
}

// Hostile workbooks of at most 1 MB, read with the default limits in a child process: the peak of
// its resident memory, above where it started, stays far below what the reader once took (300 MB
// to 2 GB for these).
TEST(WorkbookReader, HostileWorkbooksCostBoundedMemory) {
  namespace zw = xlsx::testing;
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  // The head carries a header and one good reading, so the sheet is already confirmed as the data
  // sheet when the repeated content begins.
  const std::string sheet_head = head + "<worksheet " + ns + "><sheetData>" +
                                 row_xml(text_cell("Horodatage") + text_cell("Température")) +
                                 row_xml(text_cell("2024-03-06 14:30:00") + number_cell("21.5"));
  const std::string sheet_tail = "</sheetData></worksheet>";
  const std::string sst_head = head + "<sst " + ns + ">";
  // Builds a one-sheet workbook and swaps in the given shared strings, at position 4, and the
  // given sheet, at position 5. The names are copied from the entries being replaced before those
  // are overwritten, as the callers pass an empty name. Without a sheet, a small readable one is
  // used.
  const auto with = [&](zw::ZipEntry shared, std::optional<zw::ZipEntry> sheet) {
    WorkbookSpec spec = dated_workbook();
    spec.sheets = {{"Données", ""}};
    auto entries = zw::workbook_entries(spec);
    shared.name = entries[4].name;
    entries[4] = std::move(shared);
    if (sheet) {
      sheet->name = entries[5].name;
      entries[5] = std::move(*sheet);
    } else {
      entries[5] = zw::deflated(entries[5].name, sheet_head + sheet_tail);
    }
    return zw::write_zip(entries);
  };
  const auto no_strings = [&] { return zw::deflated("", sst_head + "</sst>"); };
  // Ten cells to a row, so 140,000 rows give 1.4 million cells and 200,000 give 2 million.
  std::string ten_refs = "<row>", ten_numbers = "<row>";
  for (int i = 0; i < 10; ++i) {
    ten_refs += R"(<c t="s"><v>0</v></c>)";
    ten_numbers += "<c><v>1</v></c>";
  }
  ten_refs += "</row>";
  ten_numbers += "</row>";

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* answer;  // the start of the refusal, or "" when the workbook reads
  };
  // Two cases must read: empty elements that are not strings do not count towards the limit of
  // 2,000,000 strings, and unreadable rows do not spoil the good one in the head. The others must
  // be refused for a limit. In the last one, the range runs from the first row to D1000000, some 4
  // million positions for a handful of filled cells.
  const Case cases[] = {
      {"8 M empty elements among the shared strings", with(zw::repeated("", sst_head, "<a/>", 8'000'000, "</sst>"), {}), ""},
      {"3 M empty shared strings", with(zw::repeated("", sst_head, "<si/>", 3'000'000, "</sst>"), {}),
       "Classeur xlsx refusé, une limite de lecture est atteinte : plus de 2000000 chaînes partagées"},
      {"a 1000-character string in 1.4 M cells",
       with(zw::deflated("", sst_head + "<si><t>" + std::string(1000, 'a') + "</t></si></sst>"),
            zw::repeated("", sheet_head, ten_refs, 140'000, sheet_tail)),
       "Classeur xlsx refusé, une limite de lecture est atteinte : le classeur demande plus de 40 Mio"},
      {"2 M number cells", with(no_strings(), zw::repeated("", sheet_head, ten_numbers, 200'000, sheet_tail)),
       "Classeur xlsx refusé, une limite de lecture est atteinte : le classeur demande plus de 40 Mio"},
      {"200 k rows of unreadable timestamps",
       with(no_strings(), zw::repeated("", sheet_head, "<row><c><v>1</v></c><c><v>2</v></c></row>", 200'000, sheet_tail)),
       ""},
      {"two cells 1 M rows apart",
       with(no_strings(), zw::deflated("", sheet_head + R"(<row r="1000000"><c r="D1000000"><v>1</v></c></row>)" +
                                               sheet_tail)),
       "Classeur xlsx refusé, une limite de lecture est atteinte : le classeur demande plus de 40 Mio"},
  };
  for (const auto& c : cases) {
    // The size that counts here is the compressed one, which keeps the cases within the promised 1
    // MB.
    ASSERT_LE(c.bytes.size(), 1'000'000u) << c.name;
    // The child hands back a text: empty when the workbook reads, the refusal otherwise.
    const auto run = nvs::testing::peak_in_child([&] {
      auto r = read_elitech_workbook(c.bytes);
      return r ? std::string() : r.error().text();
    });
    // A child that crashed or was killed would leave an answer that means nothing.
    ASSERT_TRUE(run.exited) << c.name;
    if (run.peak_kib >= 0) {  // not measured where the peak cannot restart
      EXPECT_LT(run.peak_kib, 100 * 1024) << c.name;
    }
    // The empty answer needs its own branch. Every text starts with an empty one, so the check
    // below would accept any refusal where the workbook should have read.
    if (*c.answer == 0) {
      EXPECT_EQ(run.answer, "") << c.name;
    } else {
      EXPECT_TRUE(run.answer.starts_with(c.answer)) << c.name << ": " << run.answer;
    }
  }
}

// The xlsx fuzz seeds, whole, cut short and with flipped bytes: a result or an error, never a row
// outside the data sheet's range.
TEST(WorkbookReader, FuzzSeedsWholeAndDamaged) {
  const auto dir = std::filesystem::path(NVS_TEST_SOURCE_DIR) / "fuzz" / "corpus" / "xlsx";
  std::size_t read = 0;
  // A refusal is an acceptable outcome for damaged input. When the reader accepts the bytes, there
  // must be at least one reading, and none may point past the last row of the range.
  const auto check = [&](const std::vector<std::uint8_t>& bytes) {
    auto r = read_elitech_workbook(bytes);
    if (!r) return;
    ++read;
    EXPECT_FALSE(r->parsed.rows.empty());
    for (const auto& row : r->parsed.rows) EXPECT_LE(row.source_line, r->total_rows);
  };
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    check(bytes);
    // Gives about 64 cuts and 64 flips for a seed of any size: 10,000 bytes make a step of 156.
    // The minimum of 1 matters for seeds under 64 bytes, where a step of 0 would loop forever.
    const std::size_t step = std::max<std::size_t>(1, bytes.size() / 64);
    // Starts at 0, so the empty file is among the cuts.
    for (std::size_t cut = 0; cut < bytes.size(); cut += step)
      check({bytes.begin(), bytes.begin() + std::ptrdiff_t(cut)});
    // Starts after the first four bytes, where a zip has its signature, so that the damaged copies
    // are still taken for archives and reach the code behind that check.
    for (std::size_t at = 4; at < bytes.size(); at += step) {
      auto flipped = bytes;
      // The mask has four bits set, so the byte is certain to change whatever it was.
      flipped[at] ^= 0x5A;
      check(flipped);
    }
  }
  // Keeps the test from passing on an empty folder or with a reader that refuses everything.
  // Damaged copies that still read are counted as well.
  EXPECT_GE(read, 3u);  // the intact Elitech seeds at least
}

}  // namespace
}  // namespace nvs::import
