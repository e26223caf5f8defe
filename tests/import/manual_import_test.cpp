// Delimited text with a column mapping: delimiter choice, preview and suggestion, import.

#include "import/manual_import.h"

#include <gtest/gtest.h>

#include "import/detect.h"
#include "import/elitech_text.h"
#include "import/parsing.h"
#include "import_fixture.h"
#include "support/child_peak.h"

namespace nvs::import {
namespace {

// Surrounding blanks are dropped before the choice is judged, so " ; " gives ';', yet the refusal
// of " ;; " quotes the text with its spaces. A tab typed as itself is trimmed away and counts as
// no choice: it has to come as a word or as a backslash escape.
TEST(DelimiterChoice, Table) {
  const struct {
    const char* text;
    // Holds a whole code point, so "→" and "é", several bytes each in UTF-8, still pass as one
    // character. Left unset, it marks a row that must be refused, and the loop compares the
    // refusal instead.
    std::optional<char32_t> delimiter;
    const char* refusal;
  } cases[] = {
      {" ; ", U';', ""},
      {"tab", U'\t', ""},
      {"Tabulation", U'\t', ""},
      {"\\T", U'\t', ""},
      {"\\t", U'\t', ""},
      {"→", U'→', ""},
      {"é", U'é', ""},
      {"", {}, "aucun séparateur choisi"},
      {"\t", {}, "aucun séparateur choisi"},
      {"ab", {}, "séparateur « ab » : un seul caractère attendu (ou TAB)"},
      {" ;; ", {}, "séparateur «  ;;  » : un seul caractère attendu (ou TAB)"},
  };
  for (const auto& c : cases) {
    const auto r = parse_delimiter_choice(c.text);
    if (c.delimiter) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.delimiter) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
}

// The two optional arguments are the delimiter and the limit on rows. A file of blank lines is an
// error, but a text that merely cannot be mapped still gives a preview, with a null suggestion and
// TAB as the fallback delimiter.
TEST(DelimitedPreview, RowsCountsAndSuggestions) {
  auto empty = preview_delimited(" \n\n", std::nullopt, std::nullopt);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "Le fichier est vide.");

  auto single = preview_delimited("juste du texte\n", std::nullopt, std::nullopt);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ((*single)["column_count"], 1);
  EXPECT_TRUE((*single)["suggested"].is_null());
  EXPECT_EQ((*single)["delimiter"], "TAB");

  // Two rows have three fields and two have four; the count must be 4, or the last cells of the
  // wider rows would belong to no column.
  auto widths = preview_delimited("a;b;c\nd;e;f\ng;h;i;j\nk;l;m;n\n", std::nullopt, std::nullopt);
  ASSERT_TRUE(widths.ok());
  EXPECT_EQ((*widths)["column_count"], 4);

  // Two lines precede the headings, hence skip_lines 2, and total_lines 4 counts them with the
  // heading and the data line. The decimal comma of "-2,5" must not split the cell.
  const std::string header_text =
      "Export\nsonde 4\nDate et heure;Température (°C);Humidité (%)\n15/01/2024 06:00;-2,5;80\n";
  auto header = preview_delimited(header_text, std::string(" ; "), std::nullopt);
  ASSERT_TRUE(header.ok());
  // Comparing the dumped text pins the order of the keys as well as their values, and shows that
  // an absent column is written as null rather than omitted.
  EXPECT_EQ((*header)["suggested"].dump(),
            R"({"delimiter":";","skip_lines":2,"has_header":true,"datetime_column":0,"time_column":null,)"
            R"("temperature_column":1,"humidity_column":2})");
  EXPECT_EQ((*header)["total_lines"], 4);
  EXPECT_EQ((*header)["rows"][2][1], "Température (°C)");

  // Date and clock time stand in separate columns here, so column 1 becomes time_column and the
  // temperature moves to 2. Without a heading line nothing is skipped.
  auto data = preview_delimited("15/01/2024;06:00;-2,5\n15/01/2024;06:10;-2,0\n", std::string(""), std::nullopt);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ((*data)["suggested"].dump(),
            R"({"delimiter":";","skip_lines":0,"has_header":false,"datetime_column":0,"time_column":1,)"
            R"("temperature_column":2,"humidity_column":null})");

  // Only the preview rows are searched.
  auto cut = preview_delimited("a;b\na;b\n2024-01-01 10:00;3\n", std::nullopt, std::uint64_t{2});
  ASSERT_TRUE(cut.ok());
  // The limit of 2 hides the third line, the one with a date and a value, so nothing is left to
  // base a suggestion on.
  EXPECT_EQ((*cut)["rows"].size(), 2u);
  EXPECT_TRUE((*cut)["suggested"].is_null());

  // The message of parse_delimiter_choice comes back behind the prefix used for mapping errors.
  auto bad = preview_delimited("a;b\n", std::string("ab"), std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "Mapping de colonnes invalide : séparateur « ab » : un seul caractère attendu (ou TAB)");
}

// Three limits are checked: 500 columns, 500 characters in a cell, and the total of cells. In the
// last case 222 rows of 450 cells make 99,900, and one more row would make 100,350, which fits a
// ceiling of 100,000 cells cut at a whole row.
TEST(DelimitedPreview, WideRowsLongCellsAndManyCellsAreCutAndTheAnswerSaysSo) {
  const auto row_of = [](std::size_t columns, const std::string& first, const std::string& cell) {
    std::string line = first;
    for (std::size_t i = 1; i < columns; ++i) line += ";" + cell;
    return line + "\r\n";
  };
  std::string e600;
  for (int i = 0; i < 600; ++i) e600 += "é";
  std::string many;
  for (int r = 0; r < 250; ++r) many += row_of(450, "15/01/2024 06:00", "-2,5");
  const struct {
    std::string text;
    // The width of the first cell is in bytes while the limit is in characters: 600 "é" take 1,200
    // bytes and the 500 that are kept take 1,000. The 4 bytes of "Date" after a byte order mark
    // show that the mark is not part of the cell.
    std::size_t rows, first_row_width, first_cell_bytes;
    const char* note;
  } cases[] = {
      {"Date;Temp\n15/01/2024 06:00;-2,5\n", 2, 2, 4, nullptr},
      {"\xEF\xBB\xBF" + row_of(600, "Date", "Temp") + row_of(600, "15/01/2024 06:00", "-2,5"), 2, 500, 4,
       "Aperçu limité : seules les 500 premières colonnes sont montrées."},
      {e600 + ";b\n", 1, 2, 1000, "Aperçu limité : les cellules sont coupées après 500 caractères."},
      {row_of(600, e600, "\"x;y\""), 1, 500, 1000,
       "Aperçu limité : seules les 500 premières colonnes sont montrées, les cellules sont coupées après 500 "
       "caractères."},
      {many, 222, 450, 16, "Aperçu limité : seules les 222 premières lignes sont montrées."},
  };
  for (const auto& c : cases) {
    // A limit of 1,000 rows exceeds the lines of each case, so the cut to 222 rows comes from the
    // number of cells and not from this argument.
    auto preview = preview_delimited(c.text, std::nullopt, std::uint64_t{1000});
    ASSERT_TRUE(preview.ok()) << c.note;
    const Json& rows = (*preview)["rows"];
    ASSERT_EQ(rows.size(), c.rows) << c.note;
    EXPECT_EQ(rows[0].size(), c.first_row_width) << c.note;
    EXPECT_EQ(rows[0][0].get_ref<const std::string&>().size(), c.first_cell_bytes) << c.note;
    EXPECT_EQ((*preview)["limit_note"], c.note ? Json(c.note) : Json(nullptr));
  }
  // The cut rows still give their counts and suggestion; the lines are all counted.
  auto wide = preview_delimited(cases[1].text, std::nullopt, std::nullopt);
  EXPECT_EQ((*wide)["column_count"], 500);
  EXPECT_EQ((*wide)["rows"][1][499], "-2,5");
  EXPECT_EQ((*wide)["suggested"]["temperature_column"], 1);
  auto tall = preview_delimited(many, std::nullopt, std::uint64_t{1000});
  EXPECT_EQ((*tall)["total_lines"], 250);
}

// The commas inside the quoted headings must not split them, or the five columns would become more
// and the suggested indexes would no longer match the data lines.
TEST(DelimitedPreview, LoggerExportWithQuotedHeadingsAndASeparateTime) {
  const std::string text =
      "\"Plot Title: 10347315\"\n"
      "\"#\",\"Date\",\"Time, GMT+01:00\",\"Temp, °C (LGR S/N: 10347315, SEN S/N: 10347315)\","
      "\"Intensity, Lux (LGR S/N: 10347315, SEN S/N: 10347315)\"\n"
      "1,07/15/21,10:00:00 AM,22.5,10000.0\n"
      "2,07/15/21,10:10:00 AM,22.7,10333.6\n";
  auto preview = preview_delimited(text, std::nullopt, std::uint64_t{12});
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ((*preview)["delimiter"], ",");
  EXPECT_EQ((*preview)["column_count"], 5);
  EXPECT_EQ((*preview)["rows"][1][3], "Temp, °C (LGR S/N: 10347315, SEN S/N: 10347315)");
  EXPECT_EQ((*preview)["suggested"].dump(),
            R"({"delimiter":",","skip_lines":1,"has_header":true,"datetime_column":1,"time_column":2,)"
            R"("temperature_column":3,"humidity_column":null})");
  // The suggestion goes back through the JSON reader and into the import unchanged, which ties the
  // two sides together: a renamed key or a shifted index in the preview breaks the read below.
  auto mapped = deserialize_manual_mapping((*preview)["suggested"]);
  ASSERT_TRUE(mapped.ok());
  auto rows = read_with_mapping(text, *mapped);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[1].temperature_celsius, 22.7);
  // Columns 1 and 2 are joined into one timestamp. In 07/15/21 the 15 cannot be a month, so the
  // month comes first, and the two-digit year becomes 2021.
  EXPECT_EQ(format_naive_datetime(rows->rows[1].raw_timestamp), "2021-07-15T10:10:00");
  EXPECT_TRUE(rows->warnings.empty());
}

TEST(DelimitedPreview, ColumnsOfImplausibleTemperaturesAreNeverSuggested) {
  // A heading that names a temperature over serial dates, then the real one.
  auto header = preview_delimited(
      "N°;Date heure;Temp (série Excel);Température (°C)\n"
      "1;15/01/2024 06:00;44429,25;-2,5\n2;15/01/2024 06:10;44429,26;-2\n3;15/01/2024 06:20;44429,27;-1,5\n",
      std::nullopt, std::nullopt);
  ASSERT_TRUE(header.ok());
  // Column 2 also has a temperature heading, but its values near 44429 lie far outside the -90 to
  // 70 °C that the mapped read accepts, so the values overrule the name.
  EXPECT_EQ((*header)["suggested"]["temperature_column"], 3);
  // Without headings: a record counter in the millions after the date is passed over.
  auto data = preview_delimited("15/01/2024 06:00;9000001;4,5\n15/01/2024 06:10;9000002;4,25\n", std::nullopt,
                                std::nullopt);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ((*data)["suggested"]["datetime_column"], 0);
  EXPECT_EQ((*data)["suggested"]["temperature_column"], 2);
  // Nothing plausible at all: no suggestion.
  auto none = preview_delimited("Date;Temp\n15/01/2024 06:00;44429\n15/01/2024 06:10;44430\n", std::nullopt,
                                std::nullopt);
  ASSERT_TRUE(none.ok());
  // Both headings are recognisable, yet without a usable temperature the whole suggestion is null,
  // not a mapping with a gap in it.
  EXPECT_TRUE((*none)["suggested"].is_null()) << (*none)["suggested"].dump();
}

// A temperature named only by the units line under the headings is preferred to any guess, and a
// table whose columns nothing names gets its first column of plausible temperatures.
TEST(DelimitedPreview, UnitsLineNamesTheTemperatureElseTheFirstPlausibleColumn) {
  struct Case {
    const char* name;
    std::string text;
    const char* suggested;  // JSON, or "null"
  };
  // In all these cases the data start at skip_lines, plus one if has_header is true. With a units
  // line, that line is the header and the names above it are skipped: 1 + 1 = 2 lines in the first
  // case. Headings that name no temperature are skipped like a title, so has_header is false.
  const std::vector<Case> cases = {
      {"logger export: humidity first, temperature named by its unit, serial dates",
       "\"Date/Time\",\"Excel\",\"No.1\",\"No.2\"\n\"\",\"\",\"%RH\",\"°C\"\n"
       "\"2024-01-15 06:00:00\",\"45306.25\",\"0.0\",\"19.0\"\n"
       "\"2024-01-15 06:10:00\",\"45306.26\",\"35.5\",\"21.2\"\n"
       "\"2024-01-15 06:20:00\",\"45306.27\",\"69.9\",\"24.4\"\n",
       R"({"delimiter":",","skip_lines":1,"has_header":true,"datetime_column":0,"time_column":null,)"
       R"("temperature_column":3,"humidity_column":2})"},
      {"flux table at 10 Hz: wind components first, the temperature's unit a bare C",
       "\"TOA5\",\"Combe\",\"CR3000\",\"Time_Series\"\n"
       "\"TIMESTAMP\",\"RECORD\",\"Ux\",\"Uy\",\"Ts\"\n\"TS\",\"RN\",\"m/s\",\"m/s\",\"C\"\n"
       "\"2024-01-15 06:00:00.1\",1,1.25,-0.5,-3.1\n\"2024-01-15 06:00:00.2\",2,1.5,-0.25,-3.2\n",
       R"({"delimiter":",","skip_lines":2,"has_header":true,"datetime_column":0,"time_column":null,)"
       R"("temperature_column":4,"humidity_column":null})"},
      {"no heading, two columns of plausible values", "15/01/2024 06:00;-2,5;45\n15/01/2024 06:10;-2,0;50\n",
       R"({"delimiter":";","skip_lines":0,"has_header":false,"datetime_column":0,"time_column":null,)"
       R"("temperature_column":1,"humidity_column":null})"},
      {"headings that name no temperature and no units line: the first data line",
       "Date;A;B\n15/01/2024 06:00;-2,5;45\n15/01/2024 06:10;-2;50\n",
       R"({"delimiter":";","skip_lines":1,"has_header":false,"datetime_column":0,"time_column":null,)"
       R"("temperature_column":1,"humidity_column":null})"},
      {"a title naming a temperature is no line of names over the columns: the record number stays unsuggested",
       "\"Plot Title: Temp logger\"\n\"#\",\"Date Time\",\"Value\"\n1,2024-01-15 06:00:00,4.5\n2,2024-01-15 06:10:00,4.7\n",
       R"({"delimiter":",","skip_lines":2,"has_header":false,"datetime_column":1,"time_column":null,)"
       R"("temperature_column":2,"humidity_column":null})"},
      {"no heading, one column of plausible values",
       "15/01/2024 06:00;-2,5;4500\n15/01/2024 06:10;-2,0;5000\n",
       R"({"delimiter":";","skip_lines":0,"has_header":false,"datetime_column":0,"time_column":null,)"
       R"("temperature_column":1,"humidity_column":null})"},
  };
  for (const auto& c : cases) {
    // The delimiter is left to be found. Lines such as "-2,5;45" contain both candidates, and
    // taking the decimal comma would break the numbers apart.
    auto preview = preview_delimited(c.text, std::nullopt, std::nullopt);
    ASSERT_TRUE(preview.ok()) << c.name;
    EXPECT_EQ((*preview)["suggested"].dump(), c.suggested) << c.name;
  }
}

// Headings on one or two lines: the suggested temperature is never an extreme of the interval
// while another temperature is named, and the preview names each column as its lines do together.
TEST(DelimitedPreview, ExtremesOfTheIntervalGiveWayToThePlainTemperature) {
  struct Case {
    const char* name;
    std::string headings;
    std::size_t temperature;
    const char* shown;  // the suggested headings, joined by "|"
  };
  // Stacked headings are joined downwards by column before they are judged. Under ";Hi;Temp;Low"
  // and "Date;Temp;Out;Temp", column 1 reads "Hi Temp" and column 2 "Temp Out", so 2 wins although
  // the lower line alone would name column 1.
  const std::vector<Case> cases = {
      {"max and min before the plain one", "Date;Temp max;Temp min;Temp\n", 3, "Date|Temp max|Temp min|Temp"},
      {"a short name of the daily maximum", "Date;Tmax (°C);Temperature (°C)\n", 2, "Date|Tmax (°C)|Temperature (°C)"},
      {"words run together", "Date;MaxTemp;Temp_Min;Air temperature\n", 3, "Date|MaxTemp|Temp_Min|Air temperature"},
      {"the outdoor air before the indoor air", "Date;In Temp;Out Temp\n", 2, "Date|In Temp|Out Temp"},
      {"only extremes: the first of them", "Date;Temp max;Temp min\n", 1, "Date|Temp max|Temp min"},
      {"a line over the headings", ";Hi;Temp;Low\nDate;Temp;Out;Temp\n", 2, "Date|Hi Temp|Temp Out|Low Temp"},
      {"a line over the headings and units under them", ";Hi;Temp\nDate;Temp;Out\n;°C;°C\n", 2,
       "Date|Hi Temp °C|Temp Out °C"},
      {"a key and its value over the headings are no names of columns", "Station;Hi\nDate;Temp\n", 1, "Date|Temp"},
  };
  for (const auto& c : cases) {
    std::string text = c.headings;
    // Each value is a plausible temperature, so the headings alone decide the column. Starting the
    // minutes at 10 keeps them at two digits.
    for (int i = 0; i < 6; ++i) text += "15/01/2024 06:" + std::to_string(10 + i) + ";-2,5;-2,1;-2,9;-2,4\n";
    auto preview = preview_delimited(text, std::nullopt, std::nullopt);
    ASSERT_TRUE(preview.ok()) << c.name;
    const Json& s = (*preview)["suggested"];
    ASSERT_FALSE(s.is_null()) << c.name;
    EXPECT_EQ(s["temperature_column"], c.temperature) << c.name;
    std::string shown;
    for (const auto& h : (*preview)["suggested_headings"]) shown += (shown.empty() ? "" : "|") + h.get<std::string>();
    EXPECT_EQ(shown, c.shown) << c.name;
  }
  // A text without headings has no names to show, and the field is null rather than an empty list.
  auto data = preview_delimited("15/01/2024 06:00;-2,5\n", std::nullopt, std::nullopt);
  EXPECT_TRUE((*data)["suggested_headings"].is_null());
}

// Column indexes count from 0, while the messages checked below count from 1. The members not set
// here keep their defaults, which the reads below rely on: nothing skipped, no header, no time or
// humidity column.
ManualMapping mapping(std::string delimiter, std::uint64_t dt, std::uint64_t temp) {
  ManualMapping m;
  m.delimiter = std::move(delimiter);
  m.datetime_column = dt;
  m.temperature_column = temp;
  return m;
}

// Date, time and temperature need three different columns, and each possible pair is made to clash
// once. The lambdas are there because mapping() does not set time_column.
TEST(MappedRead, ColumnClashesAreRefusedBeforeTheText) {
  const struct {
    ManualMapping m;
    const char* text;
  } cases[] = {
      {mapping(";", 1, 1), "Mapping de colonnes invalide : la colonne d'horodatage et celle de température doivent être différentes"},
      {[] { auto m = mapping(";", 0, 2); m.time_column = 2; return m; }(),
       "Mapping de colonnes invalide : la colonne d'heure et celle de température doivent être différentes"},
      {[] { auto m = mapping(";", 0, 2); m.time_column = 0; return m; }(),
       "Mapping de colonnes invalide : la colonne de date et celle d'heure doivent être différentes"},
      {mapping("", 0, 1), "Mapping de colonnes invalide : aucun séparateur choisi"},
  };
  for (const auto& c : cases) {
    auto r = read_with_mapping("", c.m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(MappedRead, LinesWarningsAndDateOrder) {
  ManualMapping m = mapping(";", 0, 2);
  m.skip_lines = 1;
  m.has_header = true;
  m.time_column = 1;
  m.humidity_column = 3;
  const std::string text =
      "titre\n"
      "date;heure;t;hr\n"
      "13/02/2024;06:00;-1,5;70\n"
      "\n"
      "02/13/2024;06:10\n"
      "xx;06:20;1;1\n"
      "14/02/2024;06:30;chaud;1\n"
      "14/02/2024;06:40;2;n/a\n"
      "02/13/2024;06:50;3;50\n";
  auto r = read_with_mapping(text, m);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->date_order.conflicting);
  EXPECT_EQ(r->date_order.order, store::DateOrder::DayFirst);
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[0].source_line, 3u);
  EXPECT_EQ(r->rows[0].humidity_percent, 70);
  // An unreadable humidity such as "n/a" costs the row nothing but that value, and adds no
  // warning.
  EXPECT_FALSE(r->rows[1].humidity_percent);
  // Under the winning order 02/13/2024 would need a month 13, so the line is read in the one order
  // that makes a date instead of being dropped.
  EXPECT_EQ(format_naive_datetime(r->rows[2].raw_timestamp), "2024-02-13T06:50:00");
  // The warning about contradictory dates comes first, ahead of those on single lines, so the line
  // numbers do not rise through the list.
  ASSERT_EQ(r->warnings.size(), 4u);
  EXPECT_EQ(r->warnings[0].line_number, 9u);  // the vote skips line 5, too short
  EXPECT_EQ(r->warnings[0].reason.rfind("dates contradictoires : 3 preuve(s)", 0), 0u);
  EXPECT_EQ(r->warnings[1].line_number, 5u);
  // The 4 is the highest mapped index, 3, plus one. That column is the optional humidity, so a
  // line lacking it is left out whole.
  EXPECT_EQ(r->warnings[1].reason, "2 colonne(s) trouvée(s), au moins 4 attendue(s) d'après le mappage");
  EXPECT_EQ(r->warnings[2].reason, "horodatage illisible dans la colonne 1 (« xx »)");
  EXPECT_EQ(r->warnings[3].line_number, 7u);
  EXPECT_EQ(r->warnings[3].reason, "température illisible dans la colonne 3 (« chaud »)");
}

TEST(MappedRead, TemperaturesOutsideThePlausibleRangeAreLeftOutWithAWarning) {
  const std::string text =
      "15/01/2024 06:00;-2,5\n15/01/2024 06:10;44429,25\n15/01/2024 06:20;70\n15/01/2024 06:30;-90,5\n"
      "15/01/2024 06:40;-90\n";
  auto r = read_with_mapping(text, mapping(";", 0, 1));
  ASSERT_TRUE(r.ok());
  // Both bounds belong to the range: 70 and -90 are kept, while -90,5 is left out.
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[1].temperature_celsius, 70);
  EXPECT_EQ(r->rows[2].temperature_celsius, -90);
  ASSERT_EQ(r->warnings.size(), 2u);
  EXPECT_EQ(r->warnings[0].line_number, 2u);
  // The cell is quoted as the file writes it, with its decimal comma. The range uses the
  // typographic minus sign U+2212, not a hyphen, so a text search must match that character.
  EXPECT_EQ(r->warnings[0].reason,
            "température hors de la plage plausible (\u221290 à 70 °C) dans la colonne 2 (« 44429,25 »)");
  EXPECT_EQ(r->warnings[1].reason,
            "température hors de la plage plausible (\u221290 à 70 °C) dans la colonne 2 (« -90,5 »)");
}

// Nothing read under the mapping: the refusal names the first line left out, its column and its
// cell, and never sends the user to the manual import he is in.
TEST(MappedRead, NothingReadIsRefusedNamingTheFirstLineLeftOut) {
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "2024-01-01 10:00;1\n";
  // Ten skipped lines and one header use up exactly the eleven lines of the text, leaving no data
  // line.
  ManualMapping past_the_end = mapping(";", 0, 1);
  past_the_end.skip_lines = 10;
  past_the_end.has_header = true;
  ManualMapping far_past = past_the_end;
  // Adding the header line to this value would wrap round to 0 and read the text from its start;
  // the refusal must be the same as for a skip of 10.
  far_past.skip_lines = UINT64_MAX;
  ManualMapping month_names = mapping(",", 0, 1);
  month_names.has_header = true;
  const struct {
    const char* name;
    std::string text;
    ManualMapping m;
    // Counts the lines of the text, including skipped ones and the header: 3 for the case with one
    // header and two data lines.
    std::uint64_t inspected;
    const char* message;
  } cases[] = {
      {"skipped beyond the last line", eleven, past_the_end, 11,
       "Aucune ligne de données après les lignes sautées (11 lignes inspectées) : réduisez le nombre de lignes à "
       "sauter."},
      {"skipped beyond any line", eleven, far_past, 11,
       "Aucune ligne de données après les lignes sautées (11 lignes inspectées) : réduisez le nombre de lignes à "
       "sauter."},
      {"a time before a date with a month name",
       "Timestamp,Temperature (°C)\n00:00:00 21/Nov/2025,4.5\n00:15:00 21/Nov/2025,4.4\n", month_names, 3,
       "Aucune ligne n'a pu être lue avec les colonnes désignées (3 lignes inspectées). Première ligne écartée : "
       "ligne 2, horodatage illisible dans la colonne 1 (« 00:00:00 21/Nov/2025 »). Les dates se lisent en chiffres, "
       "suivies de l'heure : jj/mm/aaaa, mm/jj/aaaa ou aaaa-mm-jj (un mois écrit en lettres ou une heure placée "
       "avant la date ne se lisent pas)."},
      {"a column of serial dates", "15/01/2024 06:00;44429\n15/01/2024 06:10;44430\n", mapping(";", 0, 1), 2,
       "Aucune ligne n'a pu être lue avec les colonnes désignées (2 lignes inspectées). Première ligne écartée : "
       "ligne 1, température hors de la plage plausible (\u221290 à 70 °C) dans la colonne 2 (« 44429 »)."},
      {"words in the temperature column", "a;b\nc;d\n", mapping(";", 0, 1), 2,
       "Aucune ligne n'a pu être lue avec les colonnes désignées (2 lignes inspectées). Première ligne écartée : "
       "ligne 1, horodatage illisible dans la colonne 1 (« a »). Les dates se lisent en chiffres, suivies de "
       "l'heure : jj/mm/aaaa, mm/jj/aaaa ou aaaa-mm-jj (un mois écrit en lettres ou une heure placée avant la "
       "date ne se lisent pas)."},
  };
  for (const auto& c : cases) {
    auto r = read_with_mapping(c.text, c.m);
    ASSERT_FALSE(r.ok()) << c.name;
    // Both situations share this kind and differ in their text: no line left to read, or lines
    // that were all left out. The advice on date forms follows only when the first line left out
    // failed on its timestamp.
    EXPECT_EQ(r.error().kind, ImportError::Kind::NoMappedRows) << c.name;
    EXPECT_EQ(r.error().inspected_lines, c.inspected) << c.name;
    EXPECT_EQ(r.error().text(), c.message) << c.name;
  }
}

// A file of many bad lines keeps the first warnings and counts them all; a line of more fields than a
// reader splits is left out, saying why, while one of exactly that many is read.
TEST(MappedRead, FirstWarningsKeptAndLinesTooWideLeftOut) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += "hier;1\n";
  text += "2024-01-01 10:00;1\n";
  // Already two fields and one delimiter. Adding kMaxLineFields - 2 more gives kMaxLineFields - 1
  // delimiters, which is the widest line still read.
  const std::string row = "2024-01-01 10:10;2";
  text += row + std::string(kMaxLineFields - 2, ';') + "\n";  // kMaxLineFields fields
  text += row + std::string(kMaxLineFields - 1, ';') + "\n";  // one more
  auto r = read_with_mapping(text, mapping(";", 0, 1));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[1].source_line, 152u);
  EXPECT_EQ(warning_total(*r), 151u);
  ASSERT_EQ(r->warnings.size(), kReportedWarnings);
  // The bad lines open the text, so the nth warning is about line n, and the last one kept has the
  // number of the cap itself.
  EXPECT_EQ(r->warnings.back().line_number, kReportedWarnings);
  // split_fields stops at the cap, so its size cannot tell a full line from one too wide;
  // count_fields goes past it and can.
  EXPECT_EQ(split_fields(text.substr(text.rfind(row)), U';').size(), kMaxLineFields);
  EXPECT_EQ(count_fields(text.substr(text.rfind(row)), U';'), kMaxLineFields + 1);

  // A line too wide at the very start must not stop the read: the second line still gives a row,
  // so the result is a success with one warning.
  std::string wide_first = row + std::string(kMaxLineFields, ';') + "\n" + row + "\n";
  auto wide = read_with_mapping(wide_first, mapping(";", 0, 1));
  ASSERT_TRUE(wide.ok());
  ASSERT_EQ(wide->warnings.size(), 1u);
  EXPECT_EQ(wide->warnings[0].line_number, 1u);
  EXPECT_EQ(wide->warnings[0].reason, "plus de 10000 colonnes : une ligne aussi large n'est pas lue");
}

// Texts of a hostile shape, read in a child process by every text reader: their peak stays below the
// text's own size, where listing their lines, fields or warnings once took several times it.
TEST(TextReaders, HostileTextsCostBoundedMemory) {
  constexpr std::size_t kBytes = 16 << 20;
  // The loop stops once kBytes is reached and so overshoots by less than one piece, which the
  // reservation covers without a reallocation.
  const auto repeated = [](const std::string& piece) {
    std::string out;
    out.reserve(kBytes + piece.size());
    while (out.size() < kBytes) out += piece;
    return out;
  };
  // Each shape multiplies something different: lines, fields in one line, small fields over many
  // lines, or bytes in one cell. The last text has four lines of a little over 4 MiB.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"line breaks only", std::string(kBytes, '\n')},
      {"one line of 8 M fields", repeated("1;")},
      {"short lines of 16 fields", repeated("a;b;c;d;e;f;g;h;i;j;k;l;m;n;o;p\n")},
      {"a 4 MB cell on every line", repeated("15/01/2024 06:00;" + std::string(4 << 20, 'x') + "\n")},
  };
  for (const auto& c : cases) {
    // The readers run one after the other, so the peak is that of the most demanding. Whether they
    // read or refuse the text is not asserted; the outcome is only collected to explain a failure.
    const auto run = nvs::testing::peak_in_child([&] {
      std::string said;
      auto mapped = read_with_mapping(c.text, mapping(";", 0, 1));
      said += mapped ? "rows " : mapped.error().text().substr(0, 20);
      auto elitech = parse_elitech_text(c.text);
      said += elitech ? " rows" : " " + elitech.error().text().substr(0, 20);
      said += " " + detect_import_format("a.csv", c.text, false).onglet;
      return said;
    });
    ASSERT_TRUE(run.exited) << c.name;
    if (run.peak_kib >= 0) {  // not measured where the peak cannot restart
      // The peak is in KiB, hence the division: 16 MiB of text allows less than 16,384.
      EXPECT_LT(run.peak_kib, static_cast<long>(kBytes / 1024)) << c.name << ": " << run.answer;
    }
  }
}

// The messages are compared word for word, including the type name in the refusal of -1: column
// indexes cannot be negative.
TEST(MappedPayload, ReaderComplaints) {
  EXPECT_EQ(deserialize_manual_import_payload(Json::parse(R"({"point_id":"p","role":"Primary"})")).error(),
            "missing field `mapping`");
  EXPECT_EQ(deserialize_manual_mapping(Json::parse(R"({"delimiter":";","temperature_column":1})")).error(),
            "missing field `datetime_column`");
  EXPECT_EQ(deserialize_manual_mapping(Json::parse(R"({"delimiter":";","datetime_column":-1,"temperature_column":1})"))
                .error(),
            "invalid value: integer `-1`, expected usize");
  // A null time_column means the same as none, an unknown key such as "x" is ignored, and an
  // absent has_header reads as false.
  auto ok = deserialize_manual_mapping(
      Json::parse(R"({"delimiter":";","datetime_column":0,"temperature_column":1,"time_column":null,"x":1})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->time_column);
  EXPECT_FALSE(ok->has_header);
}

// Gives these tests a suite name of their own over the shared fixture, which provides db_ and
// scalar().
class ManualImportDb : public testing::ImportDb {};

TEST_F(ManualImportDb, SourceTypeAndSerial) {
  ManualImportPayload p;
  p.mapping = mapping(",", 0, 1);
  p.common = testing::common_for("pt");
  p.common.content = "2024-01-01 10:00,1.5\n2024-01-01 10:10,1.0\n";
  p.common.logger_serial = "  ";
  // Not an accepted source type, although "ElitechImport" is. The count of 0 below shows that the
  // refusal leaves no series behind.
  p.source_type = "Elitech";
  auto refused = import_manual(*db_, p);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().which(), AppErrorCase::Validation);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM logger_series"), "0");

  // A blank type falls back to Manual, and the blank serial set above is stored as NULL, not as
  // spaces.
  p.source_type = " ";
  auto out = import_manual(*db_, p);
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_TRUE(out->is_imported());
  // IFNULL is needed because joining a NULL with || makes the whole SQL result NULL.
  EXPECT_EQ(scalar("SELECT source_type || '|' || IFNULL(logger_serial, 'NULL') FROM logger_series"), "Manual|NULL");

  // The payload still has the content just imported, so the duplicate flag is set before it is
  // sent again.
  p.common.force_duplicate = true;
  p.source_type = "ElitechImport";
  p.common.logger_serial = "S1";
  auto typed = import_manual(*db_, p);
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(typed->report()->source_type, store::SourceType::ElitechImport);
  EXPECT_EQ(typed->report()->logger_serial, "S1");
}

}  // namespace
}  // namespace nvs::import
