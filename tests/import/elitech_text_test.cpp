// The Elitech text reader and its two commands, on small exports made here.

#include "import/elitech_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/detect.h"
#include "import/elitech_import.h"
#include "import/parsing.h"
#include "import_fixture.h"

namespace nvs::import {
namespace {

// Runs the Elitech text reader on small exports built in memory, first through parse_elitech_text
// and the helpers it is checked beside (delimiter guess, labels, columns, metadata pairs), then
// through analyze_elitech for the preview and import_elitech for the stored series. Timestamps are
// compared as text through this helper. Results are asserted to be ok before they are
// dereferenced, so a failed reading ends the test instead of reaching into a missing value.
std::string when(const ParsedMeasurement& m) { return format_naive_datetime(m.raw_timestamp); }

// An export in the logger software's shape: information lines, a header, `rows` data lines.
std::string export_text(std::string_view sep, std::string_view eol, int rows, bool bom = false) {
  std::string s = bom ? "\xEF\xBB\xBF" : "";
  // Copied to a std::string because the joins below build on one.
  const std::string d(sep);
  s += "Elitech RC-5" + std::string(eol);
  s += "Serial Number" + d + "EL123" + std::string(eol);
  s += "Log Interval" + d + "5 min" + std::string(eol);
  s += std::string(eol);
  s += "No." + d + "Time" + d + "Temperature(°C)" + d + "Humidity(%RH)" + std::string(eol);
  for (int i = 0; i < rows; ++i) {
    // Row i is taken 5 × i minutes after 06:00, so i = 2 gives 06:10; from i = 12 the minutes
    // would reach 60 and the time would be unreadable. The decimal sign is a comma unless the
    // comma already separates the fields: i = 1 gives -3,1 or -3.1, with a humidity of 81.
    s += std::to_string(i + 1) + d + "2024-01-15 06:" + (i < 2 ? "0" : "") + std::to_string(i * 5) + ":00" + d +
         "-3" + (sep == "," ? "." : ",") + std::to_string(i) + d + "8" + std::to_string(i) + std::string(eol);
  }
  return s;
}

TEST(ElitechText, ReadsExportsWhateverTheDelimiterAndLineEnds) {
  const struct {
    const char* name;
    std::string text;
    const char* delimiter;
  } cases[] = {
      {"semicolon CRLF", export_text(";", "\r\n", 3), ";"},
      {"comma lone CR", export_text(",", "\r", 3), ","},
      {"tab LF with BOM", export_text("\t", "\n", 3, true), "TAB"},
      {"pipe", export_text("|", "\n", 3), "|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_elitech_text(c.text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->layout.delimiter, c.delimiter);
    // Lines are numbered from 1 and columns from 0, so the "No." column is 0 and the time is
    // column 1.
    EXPECT_EQ(r->layout.header_line_number, 5u);
    EXPECT_FALSE(r->layout.positional_fallback);
    EXPECT_EQ(std::get<SingleColumn>(r->layout.timestamp).column, 1u);
    EXPECT_EQ(r->layout.temperature_column, 2u);
    EXPECT_EQ(r->layout.humidity_column, 3u);
    EXPECT_EQ(r->logger_serial, "EL123");
    // "5 min" is turned into seconds.
    EXPECT_EQ(r->sample_interval_seconds, 300);
    EXPECT_EQ(r->header_lines.size(), 3u);
    EXPECT_EQ(r->header_lines[0], "Elitech RC-5");
    // Five lines down to the header and three rows; the line end after the last row does not open
    // a ninth line.
    EXPECT_EQ(r->total_lines, 8u);
    ASSERT_EQ(r->parsed.rows.size(), 3u);
    EXPECT_EQ(when(r->parsed.rows[2]), "2024-01-15T06:10:00");
    EXPECT_EQ(r->parsed.rows[2].source_line, 8u);
    EXPECT_DOUBLE_EQ(r->parsed.rows[1].temperature_celsius, -3.1);
    EXPECT_EQ(r->parsed.rows[1].humidity_percent, 81);
    EXPECT_TRUE(r->parsed.warnings.empty());
  }
}

TEST(ElitechText, FailuresNameTheirCause) {
  // Blank characters alone count as an empty file, with the same answer as no text at all.
  auto empty = parse_elitech_text(" \n\t\r\n");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "Le fichier est vide.");
  EXPECT_FALSE(parse_elitech_text("").ok());
  auto none = parse_elitech_text("bonjour\nni date ni mesure;ici\n\n");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ImportError::Kind::NoDataRows);
  // The blank third line is counted among the inspected ones.
  EXPECT_EQ(none.error().inspected_lines, 3u);
  auto a = analyze_elitech("");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().display(), "Le fichier est vide.");
}

TEST(ElitechText, DelimiterGuess) {
  // One semicolon against one comma: the semicolon wins the tie. With no candidate in sight, the
  // guess below falls to the tab.
  const std::vector<std::string_view> tie = {"a;b", "c,d"};
  EXPECT_EQ(guess_delimiter(tie), U';');
  const std::vector<std::string_view> none = {"abc", "def"};
  EXPECT_EQ(guess_delimiter(none), U'\t');
  // Both signs appear on two lines, but there are four commas, two on each line, against three
  // semicolons, spread one and two. The comma wins although the first line has none.
  const std::vector<std::string_view> commas = {"a;b", "1,2,3", "4,5,6", "x;y;z"};
  EXPECT_EQ(guess_delimiter(commas), U',');
  EXPECT_EQ(delimiter_to_text(U'\t'), "TAB");
  EXPECT_EQ(delimiter_to_text(U';'), ";");
  EXPECT_EQ(delimiter_to_text(U'→'), "→");
}

// All three tests run on each label, so a label taken for two kinds of column fails. "Temps"
// begins like "Temp" yet is a time, and a dew point is no temperature, which keeps that column
// from being read as the measured one. Case, leading spaces and a unit in brackets do not matter.
TEST(ElitechText, HeaderLabels) {
  const struct {
    const char* label;
    bool ts, temp, hum;
  } cases[] = {
      {"Temps", true, false, false},        {"Dew Point", false, false, false}, {"RH", false, false, true},
      {"T", false, true, false},            {"Température", false, true, false}, {"温度", false, true, false},
      {"Date/Time", true, false, false},    {"  temps (s)", true, false, false}, {"t (°C)", false, true, false},
      {"Humidité", false, false, true},     {"时间", true, false, false},       {"TEMP", false, true, false},
      {"Point de rosée", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_timestamp_label(c.label), c.ts) << c.label;
    EXPECT_EQ(is_temperature_label(c.label), c.temp) << c.label;
    EXPECT_EQ(is_humidity_label(c.label), c.hum) << c.label;
  }
}

TEST(ElitechText, ColumnsFromHeader) {
  // Two headings, one for the date and one for the time, give a pair of columns to be joined,
  // while the single "Date/Time" heading further down gives one column.
  auto a = resolve_columns({"Date", "Heure", "Température"});
  ASSERT_TRUE(a);
  const auto dt = std::get<DateAndTimeColumns>(a->timestamp);
  EXPECT_EQ(dt.date, 0u);
  EXPECT_EQ(dt.time, 1u);
  EXPECT_EQ(a->temperature_column, 2u);
  EXPECT_FALSE(a->humidity_column);

  auto b = resolve_columns(split_fields("Time,Temperature(°C),Humidity(%RH)", U','));
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<SingleColumn>(b->timestamp).column, 0u);
  EXPECT_EQ(b->temperature_column, 1u);
  EXPECT_EQ(b->humidity_column, 2u);

  auto c = resolve_columns({"Date/Time", "Temp"});
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<SingleColumn>(c->timestamp).column, 0u);
  // A layout needs a temperature column; a date and a humidity are not enough.
  EXPECT_FALSE(resolve_columns({"Date", "Humidité"}));
}

TEST(ElitechText, HeaderWithoutRowsFallsBackToPositions) {
  const std::string text =
      "Serial Number: EL9\n"
      "Date;Temp\n"
      "x;y\n"
      "2024-01-05 10:00:00;note;-3.5\n"
      "2024-01-05 10:05:00;note;-3.0\n";
  auto r = parse_elitech_text(text);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->layout.positional_fallback);
  // After the fallback the layout keeps neither the line nor the labels of the header, but the
  // information line above it still supplies the serial number.
  EXPECT_FALSE(r->layout.header_line_number);
  EXPECT_TRUE(r->layout.header_labels.empty());
  EXPECT_EQ(r->layout.temperature_column, 2u);
  EXPECT_EQ(r->logger_serial, "EL9");
  EXPECT_EQ(r->header_lines, (std::vector<std::string>{"Serial Number: EL9"}));
  ASSERT_EQ(r->parsed.rows.size(), 2u);
  // The scan reads from the line after the header, so that line gives a warning.
  ASSERT_EQ(r->parsed.warnings.size(), 1u);
  EXPECT_EQ(r->parsed.warnings[0].line_number, 3u);
  // The width asked for is the highest column used plus one: the temperature in column 2 needs
  // three fields, and "x;y" has two.
  EXPECT_EQ(r->parsed.warnings[0].reason, "2 colonne(s) trouvée(s), au moins 3 attendue(s)");
}

TEST(ElitechText, NoHeaderScan) {
  // Without a header, the lines above the data are not kept as header lines but each gives a
  // warning. "journal" is too narrow, "logger x;2" is wide enough but starts with no date, and the
  // blank third line passes without a word.
  auto single = parse_elitech_text("journal\nlogger x;2\n\n2024-01-05 10:00:00;-3.5\n2024-01-05 10:05:00;-3.25\n");
  ASSERT_TRUE(single.ok());
  EXPECT_TRUE(single->layout.positional_fallback);
  EXPECT_EQ(std::get<SingleColumn>(single->layout.timestamp).column, 0u);
  EXPECT_EQ(single->layout.temperature_column, 1u);
  EXPECT_FALSE(single->logger_serial);
  EXPECT_FALSE(single->sample_interval_seconds);
  EXPECT_TRUE(single->header_lines.empty());
  ASSERT_EQ(single->parsed.warnings.size(), 2u);
  EXPECT_EQ(single->parsed.warnings[0].reason, "1 colonne(s) trouvée(s), au moins 2 attendue(s)");
  EXPECT_EQ(single->parsed.warnings[1].reason, "horodatage illisible");

  // Date and time stand in separate fields here, so the search by position must also recognise the
  // pair before it looks for the temperature.
  auto split = parse_elitech_text("05/01/2024;10:00;-3.5\n05/01/2024;10:05;-3.0\n");
  ASSERT_TRUE(split.ok());
  const auto dt = std::get<DateAndTimeColumns>(split->layout.timestamp);
  EXPECT_EQ(dt.date, 0u);
  EXPECT_EQ(dt.time, 1u);
  EXPECT_EQ(split->layout.temperature_column, 2u);
  EXPECT_EQ(when(split->parsed.rows[1]), "2024-01-05T10:05:00");
}

TEST(ElitechText, LineWarningsAndHumidity) {
  const std::string text =
      "Date;Heure;Température;Humidité\n"
      "13/01/2024;10:00;1,5;60\n"
      "14/01/2024;10:05\n"
      "14/01/2024;10:10;ERR;61\n"
      "14/01/2024;10:15;2;ERR\n"
      "99/99/2024;10:20;2;50\n";
  auto r = parse_elitech_text(text);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->parsed.rows.size(), 2u);
  EXPECT_FALSE(r->parsed.rows[1].humidity_percent);
  EXPECT_EQ(r->parsed.rows[1].source_line, 5u);
  ASSERT_EQ(r->parsed.warnings.size(), 3u);
  EXPECT_EQ(r->parsed.warnings[0].line_number, 3u);
  EXPECT_EQ(r->parsed.warnings[0].raw_line, "14/01/2024;10:05");
  // The humidity column counts in the width asked for, so a line must have four fields even though
  // an unreadable humidity is tolerated.
  EXPECT_EQ(r->parsed.warnings[0].reason, "2 colonne(s) trouvée(s), au moins 4 attendue(s)");
  // Messages number the columns from 1: column 2 of the layout is shown as 3.
  EXPECT_EQ(r->parsed.warnings[1].reason, "température illisible dans la colonne 3 (« ERR »)");
  EXPECT_EQ(r->parsed.warnings[2].reason, "horodatage illisible");
}

TEST(ElitechText, QuotedHeadingsHoldingTheDelimiterAndImplausibleTemperatures) {
  // Comma-delimited with headings that hold commas: cut naively, every later column would shift.
  const std::string text =
      "\"Serial Number\",\"EL 7\"\n"
      "\"No.\",\"Time, GMT+01:00\",\"Temperature(°C), sonde\",\"Humidity(%RH), sonde\"\n"
      "1,2024-01-15 06:00:00,-3.5,81\n"
      "2,2024-01-15 06:05:00,44429.25,82\n"
      "3,2024-01-15 06:10:00,-3.0,83\n";
  EXPECT_TRUE(looks_like_elitech_text(text));
  auto r = parse_elitech_text(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->layout.delimiter, ",");
  // The data lines have four fields. A heading line cut at each comma would put the temperature at
  // index 3, where the data hold the humidity.
  EXPECT_EQ(r->layout.temperature_column, 2u);
  EXPECT_EQ(r->layout.humidity_column, 3u);
  EXPECT_EQ(r->layout.header_labels[1], "Time, GMT+01:00");
  ASSERT_EQ(r->parsed.rows.size(), 2u);
  EXPECT_EQ(r->parsed.rows[1].temperature_celsius, -3.0);
  EXPECT_EQ(r->parsed.rows[1].humidity_percent, 83);
  ASSERT_EQ(r->parsed.warnings.size(), 1u);
  EXPECT_EQ(r->parsed.warnings[0].line_number, 4u);
  // The escape is the typographic minus sign U+2212, not the ASCII hyphen; the comparison fails if
  // the message uses the other.
  EXPECT_EQ(r->parsed.warnings[0].reason,
            "température hors de la plage plausible (\u221290 à 70 °C) dans la colonne 3 (« 44429.25 »)");
}

// A logger set to °F: its temperatures are read in °C, and the reading says so.
TEST(ElitechText, FahrenheitExportIsReadInCelsius) {
  const std::string text =
      "Elitech RC-5\nSerial Number;EL9\nNo.;Time;Temperature(°F);Humidity(%RH)\n"
      "1;2024-01-15 06:00:00;32,0;80\n2;2024-01-15 06:05:00;50,9;81\n3;2024-01-15 06:10:00;-40,0;82\n"
      "4;2024-01-15 06:15:00;212,0;83\n";
  auto r = parse_elitech_text(text);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->parsed.rows.size(), 3u);
  // The conversion is (F − 32) × 5 / 9: 32 gives 0, 50.9 gives 18.9 × 5 / 9 = 10.5, and -40 is the
  // same on both scales. EXPECT_EQ compares exactly, so the result must carry no rounding residue.
  EXPECT_EQ(r->parsed.rows[0].temperature_celsius, 0);
  EXPECT_EQ(r->parsed.rows[1].temperature_celsius, 10.5);
  EXPECT_EQ(r->parsed.rows[2].temperature_celsius, -40);
  // 100 °C is out of the plausible range: the check runs on the converted value.
  ASSERT_EQ(r->parsed.warnings.size(), 1u);
  EXPECT_EQ(r->parsed.warnings[0].line_number, 7u);
  // The note counts four conversions although three rows are kept, because the value refused for
  // its range was converted first.
  EXPECT_EQ(r->parsed.notes, (std::vector<std::string>{"Températures en °F d'après l'intitulé « Temperature(°F) » "
                                                        "de la colonne 3 : 4 valeur(s) converties en °C."}));
}

// Lines above the data and headings longer than anything a logger writes are shown by their first
// characters, while the whole heading still names the scale.
TEST(ElitechText, LongHeadingsAreShownByTheirFirstCharacters) {
  const std::string title(400, 'x');
  // The scale stands after more than 400 characters, well past the part that is shown.
  const std::string heading = "Temperature " + std::string(400, '.') + " (°F)";
  auto r = parse_elitech_text(title + "\nTime;" + heading + "\n2024-01-15 06:00:00;50\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->header_lines.size(), 1u);
  EXPECT_EQ(r->header_lines[0], std::string(300, 'x') + "…");
  ASSERT_EQ(r->layout.header_labels.size(), 2u);
  EXPECT_EQ(r->layout.header_labels[1], heading.substr(0, 300) + "…");
  ASSERT_EQ(r->parsed.rows.size(), 1u);
  // 50 °F is 10 °C. A reader that looked for the scale in the shortened heading would find none
  // and keep 50.
  EXPECT_EQ(r->parsed.rows[0].temperature_celsius, 10);
}

// A comma export written with decimal commas, unquoted: the temperatures are joined back when one
// pairing gives the header's width, and the line is refused otherwise; never the integer part alone,
// not even by the columns found by position.
TEST(ElitechText, DecimalCommasOfACommaExport) {
  const std::string head = "Elitech RC-5\nNo.,Time,Temperature(°C),Humidity(%RH)\n";
  // Each line has six fields under four headings. Joining -3 with 5 and 80 with 0 is the pairing
  // that gives four, so the first row reads as -3.5 and 80.
  auto joined = parse_elitech_text(head + "1,2024-01-15 06:00:00,-3,5,80,0\n2,2024-01-15 06:05:00,-3,4,81,0\n");
  ASSERT_TRUE(joined.ok());
  ASSERT_EQ(joined->parsed.rows.size(), 2u);
  EXPECT_EQ(joined->parsed.rows[0].temperature_celsius, -3.5);
  EXPECT_EQ(joined->parsed.rows[1].humidity_percent, 81);
  EXPECT_FALSE(joined->layout.positional_fallback);
  // The joining is reported to the user as a note, not as a warning.
  ASSERT_EQ(joined->parsed.notes.size(), 1u);

  // Five fields for four headings can be joined as -3,5 and 80 or as -3 and 5,80. Both fit, so the
  // line is refused; with every line in that state, the whole reading fails instead of falling
  // back to positions.
  auto mixed = parse_elitech_text(head + "1,2024-01-15 06:00:00,-3,5,80\n2,2024-01-15 06:05:00,-3,4,81\n");
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().kind, ImportError::Kind::NoDataRows);
}

TEST(ElitechText, DateOrderOfTheFile) {
  // In the first two texts one date has a part past 12 and settles the order for the file, so
  // 01/02 becomes 1 February in one and 2 January in the other. The third has no such date, and
  // the fourth has one for each order.
  const std::string day_first = "Date;Temp\n13/02/2024 10:00;1\n01/02/2024 10:00;2\n";
  const std::string month_first = "Date;Temp\n02/13/2024 10:00;1\n01/02/2024 10:00;2\n";
  const std::string undecidable = "Date;Temp\n03/02/2024 10:00;1\n01/02/2024 10:00;2\n";
  const std::string conflict = "Date;Temp\n13/02/2024 10:00;1\n02/13/2024 10:00;2\n";

  auto d = parse_elitech_text(day_first);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->parsed.date_order.order, store::DateOrder::DayFirst);
  EXPECT_FALSE(d->parsed.date_order.uncertain);
  EXPECT_EQ(when(d->parsed.rows[1]), "2024-02-01T10:00:00");

  auto m = parse_elitech_text(month_first);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->parsed.date_order.order, store::DateOrder::MonthFirst);
  EXPECT_EQ(when(m->parsed.rows[1]), "2024-01-02T10:00:00");

  auto u = parse_elitech_text(undecidable);
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->parsed.date_order.uncertain);
  EXPECT_FALSE(u->parsed.date_order.conflicting);
  // Both dates can be read either way, and each is counted.
  EXPECT_EQ(u->parsed.date_order.ambiguous_hits, 2u);

  auto c = parse_elitech_text(conflict);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->parsed.date_order.conflicting);
  // With one vote for each order, day first is kept and the conflict is flagged.
  EXPECT_EQ(c->parsed.date_order.order, store::DateOrder::DayFirst);
  ASSERT_FALSE(c->parsed.warnings.empty());
  EXPECT_EQ(c->parsed.warnings[0].line_number, 3u);
  EXPECT_EQ(c->parsed.warnings[0].raw_line, "02/13/2024 10:00;2");
  // rfind from position 0 equal to 0 means that the text starts with these words.
  EXPECT_EQ(c->parsed.warnings[0].reason.rfind("dates contradictoires", 0), 0u);
  // The same with CR LF ends and a byte-order mark: the rows are read walking the text itself.
  auto crlf = parse_elitech_text("\xEF\xBB\xBF" "Date;Temp\r\n13/02/2024 10:00;1\r\n02/13/2024 10:00;2\r\n");
  // The byte-order mark above is a literal of its own because the D and the a of "Date" are
  // hexadecimal digits and would be taken into the escape before them.
  ASSERT_TRUE(crlf.ok());
  ASSERT_FALSE(crlf->parsed.warnings.empty());
  EXPECT_EQ(crlf->parsed.warnings[0].line_number, 3u);
  EXPECT_EQ(crlf->parsed.warnings[0].raw_line, "02/13/2024 10:00;2");
  EXPECT_EQ(crlf->total_lines, 3u);
  ASSERT_EQ(crlf->parsed.rows.size(), 2u);
  EXPECT_EQ(crlf->parsed.rows[1].source_line, 3u);
  // 02/13 has only one reading whatever the order.
  ASSERT_EQ(c->parsed.rows.size(), 2u);
  EXPECT_EQ(when(c->parsed.rows[1]), "2024-02-13T10:00:00");

  // Rows read before the file's order is known take it afterwards, before 1970 as well; a day equal
  // to its month and a date with a day past 12 read the same either way.
  auto late = parse_elitech_text(
      "Date;Temp\n12/01/1950 06:30;1\n05/05/2024 00:00;2\n02/03/2024 23:59:59;3\n02/13/2024 10:00;4\n"
      "bad;5\n03/04/2024 10:00;6\n");
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->parsed.date_order.order, store::DateOrder::MonthFirst);
  ASSERT_EQ(late->parsed.rows.size(), 5u);
  EXPECT_EQ(when(late->parsed.rows[0]), "1950-12-01T06:30:00");
  EXPECT_EQ(when(late->parsed.rows[1]), "2024-05-05T00:00:00");
  EXPECT_EQ(when(late->parsed.rows[2]), "2024-02-03T23:59:59");
  EXPECT_EQ(when(late->parsed.rows[3]), "2024-02-13T10:00:00");
  EXPECT_EQ(when(late->parsed.rows[4]), "2024-03-04T10:00:00");
  ASSERT_EQ(late->parsed.warnings.size(), 1u);
  EXPECT_EQ(late->parsed.warnings[0].line_number, 6u);
}

TEST(ElitechText, MetadataPairs) {
  const struct {
    const char* line;
    // An empty key means that the line must give no pair.
    std::optional<std::string> key, value;
  } cases[] = {
      {"Serial Number: EL123", "serial number", "EL123"},
      {"Numéro de série;ABC", "numéro de série", "ABC"},
      {"12:30;x", {}, {}},
      {";x", {}, {}},
      {"lonely", {}, {}},
      {"LOG INTERVAL : 5 min", "log interval", "5 min"},
  };
  for (const auto& c : cases) {
    // The colon separates as well as the given delimiter. Keys come back in lower case, accents
    // included, and both parts come back trimmed, while values keep their case. "12:30;x" gives
    // nothing, so a time of day is not mistaken for a key.
    const auto p = next_metadata_pair(c.line, U';');
    ASSERT_EQ(p.has_value(), c.key.has_value()) << c.line;
    if (p) {
      EXPECT_EQ(p->key, *c.key);
      EXPECT_EQ(p->value, *c.value);
    }
  }
}

// Puts `bad` unreadable lines between the header and three good rows. Those rows are out of order,
// 2, 1 then 3 March, so a period that started at the first row read would be wrong.
std::string text_with_bad_lines(int bad) {
  std::string s = "Time;Temperature\n";
  for (int i = 0; i < bad; ++i) s += "pas une date;" + std::to_string(i) + "\n";
  s += "2024-03-02 10:00:00;4\n2024-03-01 10:00:00;3\n2024-03-03 10:00:00;5\n";
  return s;
}

TEST(ElitechPreview, CountsAndCuts) {
  auto p = analyze_elitech(text_with_bad_lines(250));
  ASSERT_TRUE(p.ok());
  const Json& j = *p;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The keys are compared in order, so moving a field of the preview fails here as well as
  // removing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"layout", "metadata", "total_lines", "measurement_count", "warning_count",
                                            "warnings", "raw_period_start", "raw_period_end", "sample",
                                            "date_order", "notes"}));
  // The count is complete while the list stops at 100.
  EXPECT_EQ(j["warning_count"], 250);
  EXPECT_EQ(j["warnings"].size(), 100u);
  EXPECT_EQ(j["warnings"][0]["line_number"], 2);
  EXPECT_EQ(j["measurement_count"], 3);
  EXPECT_EQ(j["sample"].size(), 3u);
  // One header, 250 unreadable lines and three rows.
  EXPECT_EQ(j["total_lines"], 254);
  EXPECT_EQ(j["raw_period_start"], "2024-03-01T10:00:00");
  EXPECT_EQ(j["raw_period_end"], "2024-03-03T10:00:00");
  EXPECT_EQ(j["metadata"].dump(), R"({"logger_serial":null,"sample_interval_seconds":null,"header_lines":[]})");

  auto none = analyze_elitech("rien ici\n");
  ASSERT_FALSE(none.ok());
  // The message goes on after the number of lines, so the test compares its start alone.
  EXPECT_EQ(none.error().display().rfind("Aucune ligne de données exploitable n'a été trouvée (1 lignes", 0), 0u);
}

TEST(ElitechPreview, SampleKeepsFiveRows) {
  auto p = analyze_elitech(export_text(";", "\n", 8));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)["sample"].size(), 5u);
  EXPECT_EQ((*p)["measurement_count"], 8);
  EXPECT_EQ((*p)["metadata"]["logger_serial"], "EL123");
  EXPECT_EQ((*p)["metadata"]["sample_interval_seconds"], 300);
}

TEST(ElitechImport, SerialChoice) {
  // The first argument is the typed serial and the second the file's. A blank typed serial gives
  // way to the file's, but one with text is kept exactly as typed, spaces included.
  EXPECT_EQ(chosen_logger_serial(std::string("  "), std::string("F")), "F");
  EXPECT_EQ(chosen_logger_serial(std::string(" P "), std::string("F")), " P ");
  EXPECT_EQ(chosen_logger_serial(std::nullopt, std::nullopt), std::nullopt);
}

class ElitechImportDb : public testing::ImportDb {};

TEST_F(ElitechImportDb, StoresTheSeriesWithTheFileSerialUnlessOneIsTyped) {
  // The same record is changed step by step through the test, so each import inherits the settings
  // of the one before.
  ImportCommon c = testing::common_for("pt");
  c.content = export_text(";", "\r\n", 4);
  c.file_name = "export.csv";
  c.logger_serial = "   ";
  auto out = import_elitech(*db_, c);
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_TRUE(out->is_imported());
  EXPECT_EQ(out->report()->imported_count, 4u);
  EXPECT_EQ(out->report()->logger_serial, "EL123");
  EXPECT_EQ(out->report()->sample_interval_seconds, 300);
  // Joining with || gives NULL if either column is null, so this comparison also proves that both
  // were stored.
  EXPECT_EQ(scalar("SELECT logger_serial || '|' || source_type FROM logger_series"), "EL123|ElitechImport");

  // The same content again is a suspected duplicate and writes nothing.
  auto again = import_elitech(*db_, c);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->is_imported());

  // The forced import bypasses the duplicate check, and the typed serial replaces the file's.
  c.force_duplicate = true;
  c.logger_serial = "TYPED";
  auto forced = import_elitech(*db_, c);
  ASSERT_TRUE(forced.ok());
  ASSERT_TRUE(forced->is_imported());
  EXPECT_EQ(forced->report()->logger_serial, "TYPED");

  c.content = "";
  auto empty = import_elitech(*db_, c);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "Le fichier est vide.");
  // The first import and the forced one: neither the suspected duplicate nor the empty file left a
  // series, although forcing was still on for the latter.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM logger_series"), "2");
}

}  // namespace
}  // namespace nvs::import

namespace nvs::import {
namespace {

TEST(ElitechText, WideLineOfDatesWithoutNumbers) {
  // One pass per line: 20,000 date fields and no number must not take quadratic time to refuse.
  std::vector<std::string> fields(20000, "2024-01-01");
  // The empty last field is the place where the second half of the test puts its number.
  fields.emplace_back();
  EXPECT_FALSE(positional_layout(fields));
  auto with_number = fields;
  with_number.back() = "7,5";
  const auto found = positional_layout(with_number);
  ASSERT_TRUE(found);
  EXPECT_EQ(std::get<SingleColumn>(found->timestamp).column, 0u);
  // The dates fill columns 0 to 19999, so the number is in column 20000. The first date is taken
  // for the timestamp although every date field would do.
  EXPECT_EQ(found->temperature_column, 20000u);
}

}  // namespace
}  // namespace nvs::import
