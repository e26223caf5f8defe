// Exports of other loggers taken as a user takes them through the import window: the preview's
// suggested mapping, then the mapped import into a point. Each shape is checked on what is stored.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "import/elitech_import.h"
#include "import/elitech_xlsx_import.h"
#include "import/manual_import.h"
#include "import_fixture.h"
#include "workbook_fixture.h"

namespace nvs::import {
namespace {

// `count` lines from `start` (seconds since 1970), `step` seconds apart, each written by `line`.
std::string lines_from(std::int64_t start, std::int64_t step, int count,
                       const std::function<std::string(int i, std::int64_t t)>& line) {
  // The line endings are always CRLF, even under headings that a shape ends with a bare line feed,
  // so the readers meet both in one text. The last of 48 lines at 900 s is 47 steps on: from 23:00
  // it falls at 10:45 the next day.
  std::string out;
  for (int i = 0; i < count; ++i) out += line(i, start + i * step) + "\r\n";
  return out;
}

// The pattern of format_utc_pattern, with "%y" for the year's last two digits.
std::string when(std::int64_t t, std::string pattern) {
  const std::string yy = format_utc_pattern(UtcInstant{t, 0}, "%Y").substr(2);
  // The search is case-sensitive, so a "%Y" stays for format_utc_pattern. The loop ends because
  // the two digits put in never form a new "%y".
  for (std::size_t at; (at = pattern.find("%y")) != std::string::npos;) pattern.replace(at, 2, yy);
  return format_utc_pattern(UtcInstant{t, 0}, pattern);
}

// The decimal mark is swapped after formatting, so fixed(17.97, 2, ',') gives "17,97" whatever
// delimiter surrounds it.
std::string fixed(double v, int decimals, char mark = '.') {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  for (auto& c : s)
    if (c == '.') c = mark;
  return s;
}

// Seconds since 1970, with the UTC date and time spelled in the name. The expected first and last
// instants below are worked out from these, so changing one means changing the texts that go with
// it.
constexpr std::int64_t k20210408T2300 = 1617922800;
constexpr std::int64_t k20210408T2100 = 1617915600;
constexpr std::int64_t k20221021T131723 = 1666358243;
constexpr std::int64_t k20240115T0600 = 1705298400;
constexpr std::int64_t k20240114T0000 = 1705190400;
constexpr std::int64_t k20240105T1000 = 1704448800;

// A weather station's tab-separated export, its headings on two lines ("Temp" over "Out", "Hi" over
// "Temp"): the outdoor air from 2.0 °C down by 0.1 °C a line, its interval's extremes 0.3 °C around
// it, then the indoor air.
std::string station_export() {
  // The two heading lines must have the same 19 cells as each data line, since a name is formed
  // from the cells that stand above each other. An empty upper cell, as over "Date" or "Bar",
  // leaves the lower word alone.
  return "\t\tTemp\tHi\tLow\tOut\tDew\tWind\tWind\tWind\tHi\tHi\tWind\tHeat\tTHW\t\tRain\tIn\tIn\r\n"
         "Date\tTime\tOut\tTemp\tTemp\tHum\tPt.\tSpeed\tDir\tRun\tSpeed\tDir\tChill\tIndex\tIndex\tBar\tRain\tTemp\t"
         "Hum\r\n" +
         lines_from(k20240114T0000, 1800, 48, [](int i, std::int64_t t) {
           // The last line, i = 47, holds -2.7 °C and 87 % at 23:30. The high and low columns
           // differ from the outdoor air by 0.3 and the indoor ones stay at 19.5 and 45, so taking
           // any of those shows in the stored values. The three columns after the wind repeat the
           // outdoor value; only the column index checked in the preview test tells them apart.
           const double out = 2.0 - i * 0.1;
           return when(t, "%d/%m/%y\t%H:%M") + "\t" + fixed(out, 1) + "\t" + fixed(out + 0.3, 1) + "\t" +
                  fixed(out - 0.3, 1) + "\t" + std::to_string(80 + i % 10) + "\t-1.0\t1.2\tNNW\t0.60\t3.1\tN\t" +
                  fixed(out, 1) + "\t" + fixed(out, 1) + "\t" + fixed(out, 1) + "\t1015.2\t0.00\t19.5\t45";
         });
}

// One export text with what must be found after its import. Shapes are filled by position, so a
// new field belongs at the end with a default, as the refusal has.
struct Shape {
  const char* name;
  std::string text;
  // Stored: the count, then "instant|°C|humidity" of the first and the last measurement.
  std::size_t count;
  const char* first;
  const char* last;
  // A piece of the report's notes and of its date-order evidence, or "".
  const char* note;
  const char* date_order;
  // The refusal, when nothing is to be stored.
  const char* refusal = "";
};

// Each text differs from the others in the one habit its name states. Most series move by a fixed
// step, so the last value can be worked out from the first and the line count.
std::vector<Shape> shapes() {
  std::vector<Shape> s;
  // 65.788 °F is 33.788 / 1.8 = 18.771 °C, and 47 steps of 0.9 °F later 108.088 °F is 42.271 °C.
  // The "GMT+02:00" of the heading doesn't move the times: 23:00 in the file is stored as 23:00
  // UTC.
  s.push_back({"°F named by the heading (plot export)",
               "\"Plot Title: 20000001\"\r\n"
               "\"#\",\"Date Time, GMT+02:00\",\"Temp, °F (LGR S/N: 20000001, SEN S/N: 20000001)\","
               "\"RH, % (LGR S/N: 20000001, SEN S/N: 20000001)\"\r\n" +
                   lines_from(k20210408T2300, 900, 48,
                              [](int i, std::int64_t t) {
                                return std::to_string(i + 1) + "," + when(t, "%Y-%m-%d %H:%M:%S") + "," +
                                       fixed(65.788 + i * 0.9, 3) + ",48.2";
                              }),
               48, "2021-04-08T23:00:00Z|18.771|48.2", "2021-04-09T10:45:00Z|42.271|48.2",
               "Températures en °F d'après l'intitulé « Temp, °F (LGR S/N: 20000001, SEN S/N: 20000001) » de la "
               "colonne 3 : 48 valeur(s) converties en °C.",
               ""});
  // The heading gives no unit, so the conversion rests on the suffix of the values and the note
  // says so. 41 °F becomes 5.0 °C and 67.1 °F becomes 19.5 °C; the humidity is read in spite of
  // its " %".
  s.push_back({"°F written after every value",
               "Horodatage;Température;Humidité\n" +
                   lines_from(k20240115T0600, 600, 30,
                              [](int i, std::int64_t t) {
                                return when(t, "%Y-%m-%d %H:%M") + ";" + fixed(41 + i * 0.9, 1, ',') + " °F;" +
                                       std::to_string(60 + i) + " %";
                              }),
               30, "2024-01-15T06:00:00Z|5.0|60.0", "2024-01-15T10:50:00Z|19.5|89.0",
               "Températures suivies de °F dans la colonne 2 : 30 valeur(s) converties en °C.", ""});
  s.push_back({"a two-digit year in front",
               "Date;Temperature\n" + lines_from(k20210408T2300, 900, 48,
                                                 [](int i, std::int64_t t) {
                                                   return when(t, "%y.%m.%d %H:%M:%S") + ";" + fixed(8 + i * 0.1, 1, ',');
                                                 }),
               48, "2021-04-08T23:00:00Z|8.0|NULL", "2021-04-09T10:45:00Z|12.7|NULL", "",
               "année en premier (aa/mm/jj), prouvé par la suite des lignes : entre la ligne 5 (« 21.04.08 ») et "
               "la ligne 6 (« 21.04.09 »), il s'écoule 15 min ainsi, mais 364 jours en lisant jour en premier "
               "(jj/mm)."});
  s.push_back({"month first with a two-digit year, the step proving it",
               "Date;Temperature\n" + lines_from(k20210408T2100, 900, 48,
                                                 [](int i, std::int64_t t) {
                                                   return when(t, "%m.%d.%y %H:%M:%S") + ";" + fixed(8 + i * 0.1, 1, ',');
                                                 }),
               48, "2021-04-08T21:00:00Z|8.0|NULL", "2021-04-09T08:45:00Z|12.7|NULL", "",
               "mois en premier (mm/jj), prouvé par la suite des lignes : entre la ligne 13 (« 04.08.21 ») et la "
               "ligne 14 (« 04.09.21 »), il s'écoule 15 min ainsi, mais 30 jours en lisant jour en premier (jj/mm)."});
  // Each row splits into 10 fields under 7 headings. The three extra ones are the decimals of
  // 17,97, 53,24 and 8,34; joining them brings the row back to 7, with the two event columns
  // empty.
  s.push_back({"decimal commas in a comma file",
               "No.,Time,Temperature,Humidity,Dew Point,Event 1,Event 2\n" +
                   lines_from(k20221021T131723, 600, 48,
                              [](int i, std::int64_t t) {
                                return std::to_string(i + 1) + "," + when(t, "%m/%d/%Y %H:%M:%S") + "," +
                                       fixed(17.97 + i * 0.01, 2, ',') + "," + fixed(53.24 + i * 0.1, 2, ',') +
                                       ",8,34,,";
                              }),
               48, "2022-10-21T13:17:23Z|17.97|53.24", "2022-10-21T21:07:23Z|18.44|57.94",
               "Virgule décimale dans un fichier séparé par des virgules : 48 ligne(s) plus larges que l'en-tête (7 "
               "colonnes) lues en recollant les décimales (ligne 2 : 17,97 ; 53,24 ; 8,34).",
               ""});
  // Four fields for three headings call for one joining, but both 12,5 with 80 and 12 with 5,80
  // fit. The import refuses instead of choosing, although the preview still suggests a mapping.
  s.push_back({"decimal commas that cannot be told from the delimiter",
               "Time,Temperature,Humidity\n2024-01-15 06:00:00,12,5,80\n2024-01-15 06:10:00,12,6,81\n", 0, "", "", "",
               "",
               "Aucune ligne n'a pu être lue avec les colonnes désignées (3 lignes inspectées). Première ligne écartée : "
               "ligne 2, 4 champ(s) pour 3 intitulé(s) : la virgule y sert à la fois de séparateur et de virgule "
               "décimale, et les valeurs ne peuvent pas être recollées sans ambiguïté."});
  // The refusal counts 11 lines, the heading and the 10 readings, and quotes the first one set
  // aside. "Jan" is plain text in the pattern, which is enough since all the readings fall in
  // January.
  s.push_back({"a time before a date with a month name",
               "Timestamp,Temperature (°C)\n" + lines_from(k20240115T0600, 900, 10,
                                                            [](int i, std::int64_t t) {
                                                              return when(t, "%H:%M:%S %d/Jan/%Y") + "," +
                                                                     fixed(4 + i * 0.1, 1);
                                                            }),
               0, "", "", "", "",
               "Aucune ligne n'a pu être lue avec les colonnes désignées (11 lignes inspectées). Première ligne "
               "écartée : ligne 2, horodatage illisible dans la colonne 1 (« 06:00:00 15/Jan/2024 »). Les dates se "
               "lisent en chiffres, suivies de l'heure : jj/mm/aaaa, mm/jj/aaaa ou aaaa-mm-jj (un mois écrit en lettres "
               "ou une heure placée avant la date ne se lisent pas)."});
  // Neither "Unit" nor "Value" names a temperature. The letter C in the column between must not be
  // taken for the reading, and since it means °C no conversion is noted.
  s.push_back({"a unit column beside the values",
               "Date/Time,Unit,Value\n" + lines_from(k20240115T0600, 600, 12,
                                                     [](int i, std::int64_t t) {
                                                       return when(t, "%Y-%m-%d %H:%M:%S") + ",C," + fixed(4.5 - i * 0.5, 1);
                                                     }),
               12, "2024-01-15T06:00:00Z|4.5|NULL", "2024-01-15T07:50:00Z|-1.0|NULL", "", ""});
  // The kind of reading stands in the cells, not in the heading "Data". The receiver column holds
  // digits too, yet it must not be suggested as the temperature.
  s.push_back({"the quantity written in a description column",
               "Date and Time (UTC),Receiver,Description,Data\n" +
                   lines_from(k20240115T0600, 600, 12,
                              [](int i, std::int64_t t) {
                                return when(t, "%Y-%m-%d %H:%M:%S") + ",VR2W-112233,Temperature," + fixed(6 + i * 0.25, 2);
                              }),
               12, "2024-01-15T06:00:00Z|6.0|NULL", "2024-01-15T07:50:00Z|8.75|NULL", "", ""});
  // The headings over the values are just "1", "2" and "3"; their meaning is one line higher. The
  // dew point has the same °C suffix as the temperature and stays at 9.8, so storing it by mistake
  // would show at once.
  s.push_back({"a property line above numbered headings",
               "\"Logger\",\"EL-21\"\n\"Property\",\"\",\"Temperature\",\"Humidity\",\"Dew Point\"\n"
               "\"No.\",\"Date Time\",\"1\",\"2\",\"3\"\n" +
                   lines_from(k20240115T0600, 600, 12,
                              [](int i, std::int64_t t) {
                                return std::to_string(i + 1) + "," + when(t, "%Y-%m-%d %H:%M:%S") + "," +
                                       fixed(13.1 + i * 0.1, 1) + " °C," + fixed(80.5 - i, 1) + " %RH," +
                                       fixed(9.8, 1) + " °C";
                              }),
               12, "2024-01-15T06:00:00Z|13.1|80.5", "2024-01-15T07:50:00Z|14.2|69.5", "", ""});
  // Taking the interval's high would store 2.3 first, and the indoor columns would store 19.5 with
  // 45.
  s.push_back({"headings on two lines: the outdoor air, not the interval's high", station_export(), 48,
               "2024-01-14T00:00:00Z|2.0|80.0", "2024-01-14T23:30:00Z|-2.7|87.0", "", ""});
  // The unit is on a line of its own whose first cell is empty. If it were ignored, the first
  // value would be stored as 32.0 and not 0.0. The last, 49.1 °F, is 17.1 / 1.8 = 9.5 °C.
  s.push_back({"°F named by a units line under the headings",
               "Time | Temperature\n | °F\n" +
                   lines_from(k20240115T0600, 600, 20,
                              [](int i, std::int64_t t) {
                                return when(t, "%Y-%m-%d %H:%M:%S") + " | " + fixed(32 + i * 0.9, 1);
                              }),
               20, "2024-01-15T06:00:00Z|0.0|NULL", "2024-01-15T09:10:00Z|9.5|NULL",
               "Températures en °F d'après l'intitulé « °F » de la colonne 2 : 20 valeur(s) converties en °C.", ""});
  // With no heading to name it, the third column is left out and the humidity stays NULL; only the
  // dates and the first number are stored.
  s.push_back({"no heading, the temperature then the humidity",
               lines_from(k20240105T1000, 600, 12,
                          [](int i, std::int64_t t) {
                            return when(t, "%Y-%m-%d %H:%M:%S") + ";" + fixed(-3.5 + i * 0.25, 2) + ";" +
                                   std::to_string(55 + i);
                          }),
               12, "2024-01-05T10:00:00Z|-3.5|NULL", "2024-01-05T11:50:00Z|-0.75|NULL", "", ""});
  return s;
}

class LoggerShapes : public testing::ImportDb {
 protected:
  // The order is pasted into the SQL: "ASC" gives the first measurement, "DESC" the last. The
  // three columns come back joined by '|', the form in which the shapes write them, and a series
  // without rows gives "<no row>".
  std::string stored(const std::string& series, const char* order) {
    return scalar("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', timestamp_utc, 'unixepoch'), temperature_celsius, "
                  "humidity_percent FROM measurements WHERE series_id = '" +
                  series + "' ORDER BY timestamp_utc " + order + " LIMIT 1");
  }
};

// The mapping goes through its JSON form, so this also checks that what the preview suggests can
// be read back by the import. Every shape goes into the same point of the same database, hence the
// queries by series id.
TEST_F(LoggerShapes, SuggestedMappingStoresWhatTheFileHolds) {
  for (const Shape& shape : shapes()) {
    // Names the shape in each failure message. An ASSERT leaves the whole test, so the shapes
    // after the failing one are not tried.
    SCOPED_TRACE(shape.name);
    auto preview = preview_delimited(shape.text, std::nullopt, std::uint64_t{213});
    ASSERT_TRUE(preview.ok());
    ASSERT_FALSE((*preview)["suggested"].is_null()) << (*preview)["rows"].dump();
    auto mapping = deserialize_manual_mapping((*preview)["suggested"]);
    ASSERT_TRUE(mapping.ok());
    ManualImportPayload payload;
    payload.mapping = *mapping;
    payload.common = testing::common_for("pt");
    // The mapping holds only the layout, so the import needs the full text again.
    payload.common.content = shape.text;
    auto outcome = import_manual(*db_, payload);
    // The first character is tested: it is zero for an empty string, which stands for "no refusal
    // expected". A refused import has no report, so the checks below are skipped.
    if (*shape.refusal) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().display(), shape.refusal);
      continue;
    }
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    const ImportReport* report = outcome->report();
    // An import can succeed without a report when it is held back as a suspected duplicate. Since
    // the series pile up in one point, a new shape must not repeat the readings of an earlier one.
    ASSERT_TRUE(report);
    EXPECT_EQ(report->imported_count, shape.count);
    EXPECT_EQ(report->warning_count, 0u) << (report->warnings.empty() ? "" : report->warnings[0].reason);
    // Counts the rows in the table too, so that a report can't claim more than was written.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM measurements WHERE series_id = '" + report->series_id + "'"),
              std::to_string(shape.count));
    EXPECT_EQ(stored(report->series_id, "ASC"), shape.first);
    EXPECT_EQ(stored(report->series_id, "DESC"), shape.last);
    if (*shape.note) {
      ASSERT_EQ(report->notes.size(), 1u);
      EXPECT_EQ(report->notes[0], shape.note);
    } else {
      EXPECT_TRUE(report->notes.empty()) << report->notes[0];
    }
    // A missing sequence counts as "", so a shape with no date-order text also checks that none
    // was given.
    EXPECT_EQ(report->date_order.sequence.value_or(""), shape.date_order);
    EXPECT_FALSE(report->date_format_uncertain);
  }
}

// The preview names the columns of a two-line heading as the two lines do together, so that the
// suggested temperature reads "Temp Out", not "Temp".
TEST(LoggerShapesPreview, TwoLineHeadingsAreShownJoined) {
  auto preview = preview_delimited(station_export(), std::nullopt, std::uint64_t{213});
  ASSERT_TRUE(preview.ok());
  const Json& s = (*preview)["suggested"];
  // The upper heading line is the one skipped and the lower one serves as the header. Date and
  // time are two columns here, so the mapping needs time_column as well.
  EXPECT_EQ(s.dump(), R"({"delimiter":"TAB","skip_lines":1,"has_header":true,"datetime_column":0,"time_column":1,)"
                      R"("temperature_column":2,"humidity_column":5})");
  const Json& headings = (*preview)["suggested_headings"];
  ASSERT_EQ(headings.size(), 19u);
  EXPECT_EQ(headings[0], "Date");
  EXPECT_EQ(headings[2], "Temp Out");
  EXPECT_EQ(headings[3], "Hi Temp");
  EXPECT_EQ(headings[4], "Low Temp");
  EXPECT_EQ(headings[5], "Out Hum");
  EXPECT_EQ(headings[15], "Bar");
  EXPECT_EQ(headings[17], "In Temp");
}

// A units line or row under the headings that names °F: each Elitech reader converts, stores and
// says so, as the mapped import does.
struct ElitechShape {
  const char* name;
  std::string text;                // a text export, or
  // When this is empty the text is imported; otherwise the workbook reader gets these bytes.
  std::vector<std::uint8_t> bytes;  // a workbook
  std::size_t count;
  const char* first;
  const char* last;
  const char* note;
};

std::vector<ElitechShape> elitech_shapes() {
  using namespace testing;
  // Gives the numbers 32.0 to 49.1 without a unit. The same rows serve under °F, where they become
  // 0.0 to 9.5, and under °C, where they must stay as they are.
  const auto fahrenheit_rows = [](const char* delimiter) {
    return lines_from(k20240115T0600, 600, 20, [delimiter](int i, std::int64_t t) {
      return when(t, "%Y-%m-%d %H:%M:%S") + delimiter + fixed(32 + i * 0.9, 1);
    });
  };
  std::vector<ElitechShape> s;
  s.push_back({"text: a units line under Time | Temperature", "Time | Temperature\n | °F\n" + fahrenheit_rows(" | "),
               {}, 20, "2024-01-15T06:00:00Z|0.0|NULL", "2024-01-15T09:10:00Z|9.5|NULL",
               "Températures en °F d'après l'intitulé « °F » de la colonne 2 : 20 valeur(s) converties en °C."});
  // The units line follows the fourth line of the text and names the humidity too. The series
  // falls from 50 °F to 32.9 °F, stored as 10.0 and 0.5 °C.
  s.push_back({"text: logger lines, then the units with the humidity's",
               "Elitech RC-5\nSerial Number: EL9\nNo.;Time;Temperature;Humidity\n;;°F;%RH\n" +
                   lines_from(k20240115T0600, 600, 20,
                              [](int i, std::int64_t t) {
                                return std::to_string(i + 1) + ";" + when(t, "%d/%m/%Y %H:%M:%S") + ";" +
                                       fixed(50 - i * 0.9, 1, ',') + ";" + std::to_string(60 + i);
                              }),
               {}, 20, "2024-01-15T06:00:00Z|10.0|60.0", "2024-01-15T09:10:00Z|0.5|79.0",
               "Températures en °F d'après l'intitulé « °F » de la colonne 3 : 20 valeur(s) converties en °C."});
  // The counterpart of the °F shapes: nothing may be converted, and no note may be written.
  s.push_back({"text: °C in the heading and no units line", "Time;Temperature(°C)\n" + fahrenheit_rows(";"), {}, 20,
               "2024-01-15T06:00:00Z|32.0|NULL", "2024-01-15T09:10:00Z|49.1|NULL", ""});
  std::string rows = row_xml(text_cell("Time") + text_cell("Temperature")) + row_xml(text_cell("") + text_cell("°F"));
  // Dates are day numbers: 45306 is 2024-01-15, .25 is 06:00 and 1/144 of a day is 10 minutes. Ten
  // decimals keep the rounding error to a few microseconds.
  for (int i = 0; i < 20; ++i)
    rows += row_xml(date_cell(fixed(45306.25 + i / 144.0, 10)) + number_cell(fixed(41 + i * 0.9, 1)));
  WorkbookSpec spec = dated_workbook();
  spec.sheets = {{"Données", rows}};
  s.push_back({"workbook: a units row under Time | Temperature", "", xlsx::testing::write_workbook(spec), 20,
               "2024-01-15T06:00:00Z|5.0|NULL", "2024-01-15T09:10:00Z|14.5|NULL",
               "Températures en °F d'après l'intitulé « °F » de la colonne 2 : 20 valeur(s) converties en °C."});
  return s;
}

TEST_F(LoggerShapes, ElitechReadersStoreWhatTheFileHolds) {
  for (ElitechShape& shape : elitech_shapes()) {
    SCOPED_TRACE(shape.name);
    ImportCommon common = testing::common_for("pt");
    common.content = shape.text;
    // The mapping is absent on this path: each Elitech reader has to find the heading, the units
    // and the columns by itself.
    auto outcome = shape.bytes.empty() ? import_elitech(*db_, common)
                                       : import_elitech_xlsx(*db_, ElitechXlsxImportPayload{shape.bytes, common});
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    const ImportReport* report = outcome->report();
    ASSERT_TRUE(report) << "suspected a duplicate";
    EXPECT_EQ(report->imported_count, shape.count);
    EXPECT_EQ(report->warning_count, 0u) << (report->warnings.empty() ? "" : report->warnings[0].reason);
    EXPECT_EQ(stored(report->series_id, "ASC"), shape.first);
    EXPECT_EQ(stored(report->series_id, "DESC"), shape.last);
    if (*shape.note) {
      EXPECT_EQ(report->notes, std::vector<std::string>{shape.note});
    } else {
      EXPECT_TRUE(report->notes.empty()) << report->notes[0];
    }
  }
}

}  // namespace
}  // namespace nvs::import
