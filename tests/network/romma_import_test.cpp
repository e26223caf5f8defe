/*
 * Checks the reading of ROMMA archives from the heading line to the stored series. The heading
 * search gives the column positions, and the row parser needs them to read a line. The archive
 * parser returns one of two shapes: an in-order summary, whose rows are read again from the same
 * text, or a sorted list when the instants do not rise. The database tests then import whole texts
 * for the point "pt" and look at the tables with SQL. The helper functions share one heading, so
 * the cells they write must keep its twelve-column order.
 */
#include "network/romma_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time_format.h"
#include "import/import_fixture.h"
#include "network/romma_api.h"

namespace nvs::network {
namespace {

// Names the twelve columns in the order line_at fills them; changing one without the other shifts
// the values into wrong columns.
constexpr const char* kHeading = "Date,heure,timestamp,Temp,Hum,Pression,Pluie,Vmoy,VmoyDir,Rafale,RadSolaire,RadSolaireMax\n";
// The cells under Date, heure and VmoyDir are empty because those columns have no unit.
constexpr const char* kUnits = ",,s,°C,%,hPa,mm,km/h,,km/h,W/m2,W/m2\n";

// A data line at `t` with the given temperature cell and the other cells filled.
std::string line_at(std::int64_t t, const std::string& temp = "1.5", const std::string& solar = "10",
                    const std::string& solar_max = "12") {
  // The date and hour texts are the same whatever t is, so a reader that used them instead of the
  // epoch column would fail the tests on instants.
  return "01/01/2024,00:00," + std::to_string(t) + "," + temp + ",80,1013,0.2,5,NNE,9," + solar + "," + solar_max +
         "\n";
}

// Writes the instants in the order given, without sorting, so a test can choose a rising or a
// mixed archive.
std::string archive(const std::vector<std::int64_t>& instants) {
  std::string text = std::string(kHeading) + kUnits;
  for (auto t : instants) text += line_at(t);
  return text;
}

TEST(RommaHeader, SearchAndUnitsLine) {
  EXPECT_EQ(find_romma_header("  \n\r\n ").error().kind, RommaImportError::Kind::EmptyFile);
  std::string late(50, '\n');
  EXPECT_EQ(find_romma_header(late + kHeading).error().kind, RommaImportError::Kind::NoHeader);
  EXPECT_TRUE(find_romma_header(std::string(49, '\n') + kHeading).ok());
  // Both a timestamp and a temperature column are required. The next line shows that a unit
  // written inside the name, "Temp (°C)", does not match.
  EXPECT_EQ(find_romma_header("Date,heure,Temp\n1,2,3\n").error().kind, RommaImportError::Kind::NoHeader);
  EXPECT_EQ(find_romma_header("timestamp,Temp (°C)\n").error().kind, RommaImportError::Kind::NoHeader);

  // Names are matched without regard to case, spaces or accents, and the first of two Temp columns
  // wins. The list of columns keeps the text as written apart from outer spaces. Three lines come
  // before the data: the stray x, the heading and the units.
  auto h = find_romma_header("x\nDate, TIMESTAMP ,  Temp ,Temp,Rad Solaire,Vmoy Dir,Préssion\n,s,°C,,W,,hPa\n");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->timestamp_column, 1u);
  EXPECT_EQ(h->temperature_column, 2u);
  EXPECT_EQ(h->solar_column, 4u);
  EXPECT_EQ(h->wind_direction_column, 5u);
  EXPECT_EQ(h->pressure_column, 6u);
  EXPECT_FALSE(h->humidity_column);
  EXPECT_EQ(h->columns, (std::vector<std::string>{"Date", "TIMESTAMP", "Temp", "Temp", "Rad Solaire", "Vmoy Dir",
                                                   "Préssion"}));
  EXPECT_EQ(h->lines_before_data, 3u);
  // Columns with an empty unit cell are left out, so seven cells give four pairs.
  ASSERT_EQ(h->units.size(), 4u);
  EXPECT_EQ(h->units[0], (std::pair<std::string, std::string>{"TIMESTAMP", "s"}));

  // The line after the heading is skipped when it is blank or its timestamp cell is not a number,
  // even if that cell is empty. With a number there it is already data, and skipping it would lose
  // a measurement.
  const struct {
    const char* next;
    std::uint64_t before_data;
  } kNext[] = {{"x,s,1\n", 2}, {"x,,1\n", 2}, {"\n", 2}, {"x,1700000000,1\n", 1}, {"", 1}};
  for (const auto& c : kNext) {
    auto r = find_romma_header(std::string("Date,timestamp,Temp\n") + c.next);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->lines_before_data, c.before_data) << c.next;
  }

  // Cells longer than any heading are shown by their first characters.
  const std::string long_cell(400, 'x');
  auto wide = find_romma_header("timestamp,Temp," + long_cell + "\n," + long_cell + ",\n");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->columns[2], std::string(300, 'x') + "…");
  ASSERT_EQ(wide->units.size(), 1u);
  EXPECT_EQ(wide->units[0], (std::pair<std::string, std::string>{"Temp", std::string(300, 'x') + "…"}));
}

TEST(RommaRows, RefusalsAndValues) {
  auto h = find_romma_header(std::string(kHeading) + kUnits);
  ASSERT_TRUE(h.ok());
  // Returns the refusal text, or "accepted" for a parsed row, so a wrong outcome shows up in the
  // comparison instead of throwing from std::get.
  const auto reason = [&](const std::string& line) {
    auto r = parse_romma_row(*h, 7, line);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("accepted");
  };
  EXPECT_EQ(reason("01/01/2024,00:00,1700000000,NULL,80\n"),
            "aucune température (« NULL ») : la ligne ne peut pas devenir une mesure");
  // The epoch must be a plain whole number: an exponent is refused, and so are letters O typed for
  // zeros. The last value is well formed but out of range.
  EXPECT_EQ(reason("a,b,1.7e9,2\n"), "horodatage epoch illisible (« 1.7e9 »)");
  EXPECT_EQ(reason("a,b, 17OOOOOOOO ,2\n"), "horodatage epoch illisible (« 17OOOOOOOO »)");
  EXPECT_EQ(reason("a,b,-99999999999999,2\n"), "horodatage epoch illisible (« -99999999999999 »)");
  // Temp is the fourth column of this heading, so a line needs at least four cells to hold what is
  // required.
  EXPECT_EQ(reason("a,b\n"), "2 colonne(s) trouvée(s), au moins 4 attendue(s)");

  // Negative epochs are valid: -86400 is one day before 1970. The line number passed in comes back
  // unchanged as source_line.
  auto before_1970 = parse_romma_row(*h, 9, "a,b,-86400,-2,55,1000\n");
  ASSERT_TRUE(std::holds_alternative<RommaParsedRow>(before_1970));
  const auto& row = std::get<RommaParsedRow>(before_1970).row;
  EXPECT_EQ(format_utc_rfc3339(UtcInstant{row.timestamp_utc, 0}), "1969-12-31T00:00:00Z");
  EXPECT_EQ(row.humidity_percent, 55);
  EXPECT_EQ(row.pressure_hpa, 1000);
  EXPECT_FALSE(row.rain_mm);  // the line ends before Pluie: absent, not refused
  EXPECT_EQ(row.source_line, 9u);

  // RadSolaire is empty, so the value is taken from RadSolaireMax and the flag tells that it did
  // not come from the usual column. The text NNE becomes 22.5 degrees.
  auto full = parse_romma_row(*h, 3, line_at(1700000000, "2.5", "", "7"));
  ASSERT_TRUE(std::holds_alternative<RommaParsedRow>(full));
  EXPECT_DOUBLE_EQ(std::get<RommaParsedRow>(full).row.temperature_celsius, 2.5);
  EXPECT_EQ(std::get<RommaParsedRow>(full).row.wind_direction_degrees, 22.5);
  EXPECT_EQ(std::get<RommaParsedRow>(full).row.solar_radiation, 7);
  EXPECT_FALSE(std::get<RommaParsedRow>(full).solar_from_radsolaire);
}

// The names are French: O stands for west, and W is refused. Case and outer spaces do not matter.
// Numbers are brought into one turn, so 370 gives 10 and -90 gives 270.
TEST(RommaWind, CompassNamesAndDegrees) {
  const struct {
    const char* text;
    std::optional<double> degrees;
  } kCases[] = {{"N", 0}, {" sso ", 202.5}, {"O", 270}, {"NNO", 337.5}, {"370", 10}, {"-90", 270},
                {"12,5", 12.5}, {"", std::nullopt}, {"W", std::nullopt}, {"nord", std::nullopt}};
  for (const auto& c : kCases) EXPECT_EQ(parse_wind_direction_text(c.text), c.degrees) << c.text;
}

TEST(RommaArchiveSummary, InOrderSortedAndCounts) {
  // In order, with a blank line and refusals: numbering follows the text.
  std::string text = std::string(kHeading) + kUnits + line_at(600) + "\n" + line_at(1200, "NULL") + line_at(1800);
  // The lines are heading 1, units 2, data 3, blank 4, refused 5 and data 6. The blank line keeps
  // its number but is not counted as data. The interval is 1800 - 600 = 1200, taken between kept
  // rows only.
  auto a = parse_romma_archive(text);
  ASSERT_TRUE(a.ok());
  const auto& in_order = std::get<RommaArchiveInOrder>(*a);
  EXPECT_EQ(in_order.measurement_count, 2u);
  EXPECT_EQ(in_order.skipped_count, 1u);
  EXPECT_EQ(in_order.total_data_lines, 3u);
  ASSERT_EQ(in_order.warnings.size(), 1u);
  EXPECT_EQ(in_order.warnings[0].line_number, 5u);
  EXPECT_EQ(in_order.sample[1].source_line, 6u);
  EXPECT_EQ(in_order.sample_interval_seconds, 1200);
  EXPECT_EQ(in_order.field_counts.solar, 2u);
  EXPECT_FALSE(in_order.solar_from_max);
  // The summary holds a sample, not the full rows, so reading needs the same text again. The
  // refused row at 1200 is passed over.
  auto reader = read_romma_rows(text, in_order);
  EXPECT_EQ(reader.next()->timestamp_utc, 600);
  EXPECT_EQ(reader.next()->timestamp_utc, 1800);
  EXPECT_FALSE(reader.next());

  // One row repeated later: sorted reading, the first occurrence kept.
  std::string repeated = archive({0, 600, 1200, 1800}) + line_at(600, "9");
  auto s = parse_romma_archive(repeated);
  ASSERT_TRUE(s.ok());
  const auto& sorted = std::get<RommaArchiveSorted>(*s);
  EXPECT_EQ(sorted.rows.size(), 4u);
  EXPECT_EQ(sorted.duplicate_count, 1u);
  EXPECT_EQ(sorted.sample_interval_seconds, 600);
  // 1.5 is the value of the first row at 600; the later one had 9.
  EXPECT_DOUBLE_EQ(sorted.rows[1].temperature_celsius, 1.5);

  // 250 refused lines: 200 held, all counted.
  std::string refused = archive({0});
  for (int i = 0; i < 250; ++i) refused += line_at(100 + i, "NULL");
  auto r = parse_romma_archive(refused);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<RommaArchiveInOrder>(*r).warnings.size(), 200u);
  EXPECT_EQ(std::get<RommaArchiveInOrder>(*r).skipped_count, 250u);

  // Only radsolairemax filled: solar from the maximum.
  std::string max_only = std::string(kHeading) + line_at(0, "1", "", "5") + line_at(60, "1", "", "6");
  EXPECT_TRUE(std::get<RommaArchiveInOrder>(*parse_romma_archive(max_only)).solar_from_max);

  // The units line is not inspected as data, hence the 0 in the message.
  auto none = parse_romma_archive(std::string(kHeading) + kUnits);
  EXPECT_EQ(none.error().text(),
            "Aucune mesure exploitable : 0 ligne(s) inspectée(s), toutes écartées. Vérifiez que le fichier n'est pas "
            "tronqué.");
  // A single row has no gap, so no interval can be given.
  EXPECT_FALSE(std::get<RommaArchiveInOrder>(*parse_romma_archive(archive({5}))).sample_interval_seconds);
}

// Each pair is a gap in seconds and how often it occurs. The count decides first: 600 seen four
// times beats 300 seen three times, and the smaller gap wins only on equal counts.
TEST(RommaArchiveSummary, IntervalTiePrefersTheSmallerGap) {
  EXPECT_EQ(romma_sample_interval({{600, 3}, {300, 3}}), 300);
  EXPECT_EQ(romma_sample_interval({{600, 4}, {300, 3}}), 600);
  EXPECT_FALSE(romma_sample_interval({}));
}

class RommaImport : public import::testing::ImportDb {
 protected:
  // The file name and station id are blanks on purpose: they must be treated as absent, so the
  // file reference becomes NULL and the station comes from the point.
  Result<import::ImportOutcome, AppError> run(const std::string& content, bool force = false,
                                              const store::InsertOptions& options = {}) {
    RommaImportPayload p;
    p.point_id = "pt";
    p.content = content;
    p.file_name = "  ";
    p.role = "Primary";
    p.station_id = " ";
    p.force_duplicate = force;
    return import_romma_archive(*db_, p, options);
  }
};

TEST_F(RommaImport, StoresOnceAsksBeforeASecondCopyAndKeepsTheFingerprintOfAnyOrder) {
  // Must run before the import, which copies the point's station into the new series.
  exec("UPDATE points SET romma_station_id = '42' WHERE id = 'pt'");
  auto first = run(archive({0, 600, 1200}));
  ASSERT_TRUE(first.ok()) << first.error().display();
  const import::ImportReport* report = first->report();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->imported_count, 3u);
  EXPECT_EQ(report->attribution, "Données ROMMA (www.romma.fr) — réseau d'observation météo du massif alpin");
  EXPECT_EQ(report->anomalies.count, 0u);
  EXPECT_FALSE(report->data_license);
  // One hit per imported row. Epoch instants leave no doubt between day and month.
  EXPECT_EQ(report->date_order.iso_hits, 3u);
  const Json j = Json(*first);
  EXPECT_EQ(j["report"]["clock_offset_seconds"], 0);
  // The station is 42 from the point, and the blank file name is stored as NULL.
  EXPECT_EQ(rows("SELECT source_type, raw_file_reference, station_id, raw_timestamp_was_utc, "
                 "sample_interval_seconds FROM logger_series"),
            (std::vector<std::string>{"RommaImport|NULL|42|1|600"}));
  EXPECT_EQ(rows("SELECT timestamp_utc, temperature_celsius, wind_direction_degrees FROM measurements "
                 "ORDER BY timestamp_utc LIMIT 1"),
            (std::vector<std::string>{"0|1.5|22.5"}));

  // The same rows in another order: same fingerprint, so the duplicate question.
  auto again = run(std::string(kHeading) + line_at(1200) + line_at(0) + line_at(600));
  ASSERT_TRUE(again.ok());
  ASSERT_NE(again->duplicate(), nullptr);
  EXPECT_EQ(again->duplicate()->fingerprint, *report->content_fingerprint);

  // The force flag skips the question and stores a second series with the same fingerprint: one
  // distinct value over two rows.
  auto forced = run(archive({0, 600, 1200}), true);
  ASSERT_TRUE(forced.ok());
  ASSERT_NE(forced->report(), nullptr);
  EXPECT_TRUE(forced->report()->forced_duplicate);
  EXPECT_EQ(rows("SELECT COUNT(DISTINCT content_fingerprint) || '/' || COUNT(*) FROM logger_series"),
            (std::vector<std::string>{"1/2"}));
}

// The role "Principal" is not a known one. The content is empty as well, so a Validation error
// also shows that the role is checked before the archive is read.
TEST_F(RommaImport, RefusalsStoreNothing) {
  RommaImportPayload p;
  p.point_id = "pt";
  p.role = "Principal";
  p.content = "";
  auto bad_role = import_romma_archive(*db_, p);
  ASSERT_FALSE(bad_role.ok());
  EXPECT_EQ(bad_role.error().which(), AppErrorCase::Validation);

  // A daily climate file has no timestamp column; the message names that kind of file so the user
  // knows which one was chosen.
  auto climato = run("Date,Tmin,Tmax,Pluie\n01/01/2024,1,2,0\n");
  ASSERT_FALSE(climato.ok());
  EXPECT_EQ(climato.error().which(), AppErrorCase::Romma);
  EXPECT_NE(climato.error().display().find("climato_*.csv"), std::string::npos);

  // Asks for an error and an untouched table: no series may remain without measurements.
  auto empty_rows = run(std::string(kHeading) + line_at(0, "NULL"));
  ASSERT_FALSE(empty_rows.ok());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM logger_series"), (std::vector<std::string>{"0"}));
}

// Progress is reported after each 25000 rows and once more at the end, so 60000 rows give three
// lines. The callback writes to a local list by reference, which must outlive the import.
TEST_F(RommaImport, LargeArchivesReportProgressAndRepeatedInstantsStoreOnce) {
  std::vector<std::int64_t> instants;
  for (std::int64_t i = 0; i < 60000; ++i) instants.push_back(i * 600);
  std::vector<std::string> lines;
  store::InsertOptions options;
  options.progress = [&](std::string_view line) { lines.emplace_back(line); };
  auto big = run(archive(instants), false, options);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"[nvs] insertion : 25000 / 60000 mesures préparées",
                                             "[nvs] insertion : 50000 / 60000 mesures préparées",
                                             "[nvs] insertion : 60000 / 60000 mesures préparées"}));
  EXPECT_EQ(big->report()->stats.measurement_count, 60000u);

  // The repeated instant 20 is counted as a duplicate row inside the archive. That differs from
  // the duplicate question, which is about a whole archive already stored, so a report still comes
  // back.
  auto repeated = run(archive({10, 20, 30}) + line_at(20, "8"));
  ASSERT_TRUE(repeated.ok());
  ASSERT_NE(repeated->report(), nullptr);
  EXPECT_EQ(repeated->report()->imported_count, 3u);
  EXPECT_EQ(repeated->report()->duplicate_count, 1u);
}

}  // namespace
}  // namespace nvs::network
