/*
 * Feeds small hand-built workbooks to the reader and checks the cells, names and errors that come
 * back. Most tests fill a WorkbookSpec and turn it into bytes with write_workbook, or take its zip
 * entries, replace some and pack them with write_zip. The bytes then go through open_workbook and
 * read_sheet, and a refusal can come from either: parts describing the workbook are refused on
 * opening, a bad sheet when it is read. Entries are replaced by index, so the tests depend on the
 * order workbook_entries gives: the shared strings at 4, the sheets from 5 on. Expected words are
 * pieces of the reader's French messages.
 */
#include "xlsx/xlsx_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ole_writer.h"
#include "support/workbook_files.h"
#include "support/zip_writer.h"
#include "xlsx/xml_part.h"

namespace nvs::xlsx {
namespace {

using testing::SheetSpec;
using testing::WorkbookSpec;

// For workbooks that must open. gtest's fatal assertions need a function returning void, so the
// refusal is recorded with ADD_FAILURE, which puts the reader's own description in the test output
// before the value is taken.
Workbook open_ok(const std::vector<std::uint8_t>& bytes, const Limits& limits = {}) {
  auto wb = open_workbook(bytes, limits);
  if (!wb) ADD_FAILURE() << wb.error().description;
  return std::move(wb.value());
}

// The same for one sheet that must read; tests expecting a refusal call read_sheet themselves and
// look at its error.
Range sheet_ok(Workbook& wb, std::string_view name) {
  auto range = wb.read_sheet(name);
  if (!range) ADD_FAILURE() << range.error().description;
  return std::move(range.value());
}

// `r` is the 1-based number written in the file, while Range::at counts from 0. `cells` goes in as
// raw XML, so the caller escapes what needs it.
std::string row_of(int r, const std::string& cells) {
  return "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>";
}

TEST(XlsxReader, ReadsEveryCellType) {
  WorkbookSpec spec;
  // Cells refer to these by index. String 1 is rich text: its runs join into "Horodatage ",
  // trailing blank kept, and the phonetic text in <rPh> is left out. String 2 holds the escape
  // _x000D_, which reads as a carriage return.
  spec.shared = {"<t>Température</t>", "<r><rPr><b/></rPr><t>Hor</t></r><r><t xml:space=\"preserve\">odatage </t></r>"
                                       "<rPh><t>phonetic</t></rPh>",
                 "<t>a_x000D_b</t>"};
  // A1 takes shared string 1 and B1 string 0, so a reader handing strings out in order of
  // appearance would fail. The rows then go through numbers, booleans, an error, a formula's
  // cached text, an inline string and ISO dates, with a gap at rows 3 and 4.
  spec.sheets = {{"Data",
                  row_of(1, R"(<c r="A1" t="s"><v>1</v></c><c r="B1" t="s"><v>0</v></c><c r="C1" t="s"><v>2</v></c>)") +
                      row_of(2, R"(<c r="A2"><v>20</v></c><c r="B2" t="n"><v>21.5</v></c>)"
                                R"(<c r="C2"><v>-12345678901234567</v></c><c r="D2"><v>1E3</v></c>)") +
                      // row 3 is absent, row 4 has no cell, both read as empty rows
                      "<row r=\"4\"/>" +
                      row_of(5, R"(<c r="A5" t="b"><v>1</v></c><c r="B5" t="b"><v>0</v></c>)"
                                R"(<c r="C5" t="e"><v>#DIV/0!</v></c><c r="D5" t="str"><f>A1&amp;"x"</f><v>calc</v></c>)") +
                      row_of(6, R"(<c r="A6" t="inlineStr"><is><t>en ligne</t></is></c>)"
                                R"(<c r="B6" t="d"><v>2024-03-06T14:30:00</v></c><c r="C6" t="d"><v>PT1H30M</v></c>)"
                                R"(<c r="D6" s="0"/><c r="E6" t="str"><f>NA()</f></c>)")}};
  auto wb = open_ok(testing::write_workbook(spec));
  ASSERT_EQ(wb.sheet_names(), std::vector<std::string>{"Data"});
  const auto range = sheet_ok(wb, "Data");
  // Rows 3 and 4 hold nothing but lie between used rows, so they count towards the six.
  ASSERT_EQ(range.rows, 6u);
  ASSERT_EQ(range.cols, 4u);  // styled empty D6 and value-less E6 are not used cells
  EXPECT_EQ(range.at(0, 0), Cell{std::string("Horodatage ")});
  EXPECT_EQ(range.at(0, 1), Cell{std::string("Température")});
  EXPECT_EQ(range.at(0, 2), Cell{std::string("a\rb")});
  EXPECT_EQ(range.at(1, 0), Cell{std::int64_t{20}});
  EXPECT_EQ(range.at(1, 1), Cell{21.5});
  // This value is beyond 2^53, where a double no longer holds every integer: it comes out exact
  // only if the text is read straight into 64 bits.
  EXPECT_EQ(range.at(1, 2), Cell{std::int64_t{-12345678901234567}});
  // Written with an exponent, 1E3 is read as a double although its value is whole; "20" above,
  // plain digits, is an integer. The two are different alternatives of Cell and would not compare
  // equal.
  EXPECT_EQ(range.at(1, 3), Cell{1000.0});
  for (std::size_t r : {2u, 3u})
    for (const auto& c : range.row(r)) EXPECT_EQ(c, Cell{EmptyCell{}}) << "row " << r;
  EXPECT_EQ(range.at(4, 0), Cell{true});
  EXPECT_EQ(range.at(4, 1), Cell{false});
  EXPECT_EQ(range.at(4, 2), Cell{CellError{"#DIV/0!"}});
  EXPECT_EQ(range.at(4, 3), Cell{std::string("calc")});
  EXPECT_EQ(range.at(5, 0), Cell{std::string("en ligne")});
  // Both cells have t="d"; the form of the text decides between a date and a duration, and the
  // text itself is kept as written.
  EXPECT_EQ(range.at(5, 1), Cell{IsoDateTime{"2024-03-06T14:30:00"}});
  EXPECT_EQ(range.at(5, 2), Cell{IsoDuration{"PT1H30M"}});
  EXPECT_EQ(range.at(5, 3), Cell{EmptyCell{}});
}

TEST(XlsxReader, PlacesCellsWithoutReferencesByPositionAndStartsRangeAtFirstUsedCell) {
  WorkbookSpec spec;
  // A cell without a reference goes one column after the previous one: C3 is followed by D3, F3 by
  // G3. A row without a number follows the previous row, so these are rows 3, 4 and 5. The last
  // row uses a prefix bound to another namespace and is still recognised by its local name; its
  // single cell falls in column A.
  spec.sheets = {{"S", R"(<row r="3"><c r="C3"><v>1</v></c><c><v>2</v></c><c r="F3"><v>3</v></c><c><v>4</v></c></row>)"
                       R"(<row><c r="B4"><v>5</v></c></row><x:row xmlns:x="urn:x"><x:c><x:v>6</x:v></x:c></x:row>)"}};
  auto wb = open_ok(testing::write_workbook(spec));
  const auto range = sheet_ok(wb, "S");
  // Both are 0-based: row 3 is the first used row, and column A counts as used because of the cell
  // with 6 alone.
  EXPECT_EQ(range.first_row, 2u);
  EXPECT_EQ(range.first_col, 0u);
  ASSERT_EQ(range.rows, 3u);
  // Columns A to G, the last being the cell placed after F3.
  ASSERT_EQ(range.cols, 7u);
  // at() counts from the corner of the range, not of the sheet: row 0 here is row 3 of the sheet.
  // Columns match the sheet's since the range starts at A.
  EXPECT_EQ(range.at(0, 2), Cell{std::int64_t{1}});
  EXPECT_EQ(range.at(0, 3), Cell{std::int64_t{2}});
  EXPECT_EQ(range.at(0, 5), Cell{std::int64_t{3}});
  EXPECT_EQ(range.at(0, 6), Cell{std::int64_t{4}});
  EXPECT_EQ(range.at(1, 1), Cell{std::int64_t{5}});
  EXPECT_EQ(range.at(2, 0), Cell{std::int64_t{6}});
}

TEST(XlsxReader, DateStyledNumbersAreSerialsInBothDateSystems) {
  // xf 1: built-in date-time; xf 2: custom date code; xf 3: custom non-date code; xf 4: elapsed hours,
  // a duration
  for (const bool date1904 : {false, true}) {
    // The two systems start 1462 days apart: 45357 - 1462 = 43895. The fraction .6041666667 is
    // 14.5 hours of 24, so both serials mean 6 March 2024 at 14:30.
    const double serial = date1904 ? 43895.6041666667 : 45357.6041666667;
    const std::string v = date1904 ? "43895.6041666667" : "45357.6041666667";
    WorkbookSpec spec;
    spec.date1904 = date1904;
    // The second code has the letters of "days" in quotes, where they are literal text and must
    // not make it a date format.
    spec.num_fmts = R"(<numFmt numFmtId="164" formatCode="yyyy\-mm\-dd hh:mm:ss"/>)"
                    R"(<numFmt numFmtId="165" formatCode="0.0&quot; days&quot;"/>)"
                    R"(<numFmt numFmtId="166" formatCode="[h]:mm"/>)";
    // A cell's s attribute is an index into this list, not a format number: s="1" gives format 22,
    // s="2" gives 164. With five entries, s="9" points past the end.
    spec.xf_formats = {0, 22, 164, 165, 166};
    spec.sheets = {{"S", row_of(1, R"(<c r="A1" s="1"><v>)" + v + R"(</v></c><c r="B1" s="2"><v>)" + v +
                                       R"(</v></c><c r="C1" s="3"><v>)" + v + R"(</v></c><c r="D1" s="4"><v>1.5</v></c>)"
                                       R"(<c r="E1" s="9"><v>7</v></c>)")}};
    auto wb = open_ok(testing::write_workbook(spec));
    EXPECT_EQ(wb.date1904(), date1904);
    const auto range = sheet_ok(wb, "S");
    // The serial carries its date system along, because the same number means another day in the
    // other one.
    EXPECT_EQ(range.at(0, 0), (Cell{DateTimeSerial{serial, date1904}}));
    EXPECT_EQ(range.at(0, 1), (Cell{DateTimeSerial{serial, date1904}}));
    EXPECT_EQ(range.at(0, 2), Cell{serial});
    // 1.5 days is 36 hours. An elapsed time has no starting day, so the result is the same in both
    // date systems.
    EXPECT_EQ(range.at(0, 3), (Cell{IsoDuration{"PT36H"}}));
    EXPECT_EQ(range.at(0, 4), Cell{std::int64_t{7}});  // unknown style index: plain number
    EXPECT_EQ(serial_to_datetime(serial, date1904), (DateTimeParts{2024, 3, 6, 14, 30, 0, 0}));
  }
}

TEST(XlsxReader, SerialToDateTime) {
  struct Case {
    double serial;
    bool date1904;
    // Empty when the serial corresponds to no date the reader can give.
    std::optional<DateTimeParts> expected;
  };
  // In the 1900 system serial 60 stands for 29 February 1900, a day that never existed: it reads
  // as the 28th, like 59, and 61 is 1 March. The addition in the fifth case is 1.25 seconds in
  // days, which checks that milliseconds survive. Serial -1 goes back two days from 1 January
  // 1900. 2958465 is 31 December 9999, the last day accepted here; the huge values must give
  // nothing rather than overflow.
  const std::vector<Case> cases = {
      {59, false, DateTimeParts{1900, 2, 28, 0, 0, 0, 0}},
      {60, false, DateTimeParts{1900, 2, 28, 0, 0, 0, 0}},
      {61, false, DateTimeParts{1900, 3, 1, 0, 0, 0, 0}},
      {0, true, DateTimeParts{1904, 1, 1, 0, 0, 0, 0}},
      {45357.5 + 0.0125 / 86400 * 100, false, DateTimeParts{2024, 3, 6, 12, 0, 1, 250}},
      {-1, false, DateTimeParts{1899, 12, 30, 0, 0, 0, 0}},
      {2958465.999988426, false, DateTimeParts{9999, 12, 31, 23, 59, 59, 0}},
      {1e12, false, std::nullopt},
      {1e300, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serial_to_datetime(c.serial, c.date1904), c.expected) << c.serial;
}

TEST(XlsxReader, SheetsComeInWorkbookOrder) {
  WorkbookSpec spec;
  // The names are out of alphabetical order and two have accents, so both sorting and a wrong
  // decoding would show. The last sheet has no rows.
  spec.sheets = {{"Résumé", row_of(1, R"(<c r="A1" t="inlineStr"><is><t>Serial Number</t></is></c>)")},
                 {"Données", row_of(1, R"(<c r="A1"><v>1</v></c>)")},
                 {"Vide", ""}};
  auto wb = open_ok(testing::write_workbook(spec));
  EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Résumé", "Données", "Vide"}));
  const auto all = wb.read_all_sheets();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "Résumé");
  EXPECT_EQ(all[0].range.at(0, 0), Cell{std::string("Serial Number")});
  EXPECT_EQ(all[1].name, "Données");
  EXPECT_EQ(all[1].range.at(0, 0), Cell{std::int64_t{1}});
  // A sheet without cells is a success with an empty range, not an error, and keeps its place in
  // the list.
  EXPECT_TRUE(all[2].range.empty());
  auto missing = wb.read_sheet("Autre");
  ASSERT_FALSE(missing);
  // A name the workbook does not have gets its own kind, apart from a sheet that exists but cannot
  // be read.
  EXPECT_EQ(missing.error().kind, XlsxErrorKind::NoSuchSheet);
}

TEST(XlsxReader, UnreadableSheetsAreLeftOutButKeepTheirNames) {
  WorkbookSpec spec;
  spec.shared = {"<t>x</t>"};
  // There is one shared string, so index 7 in the first sheet points nowhere. The last sheet has
  // two cells at opposite corners of the largest grid: 1048576 rows by 16384 columns, some 17
  // billion cells, far over the limit although almost nothing is stored.
  spec.sheets = {{"Cassée", row_of(1, R"(<c r="A1" t="s"><v>7</v></c>)")},
                 {"Doctype", ""},
                 {"Bonne", row_of(1, R"(<c r="A1" t="s"><v>0</v></c>)")},
                 {"Immense", row_of(1, R"(<c r="A1"><v>1</v></c>)") + row_of(1048576, R"(<c r="XFD1048576"><v>1</v></c>)")}};
  auto entries = testing::workbook_entries(spec);
  // Entry 6 is the second sheet. The whole part is replaced because a DOCTYPE stands before the
  // root element, out of reach of the rows given in the spec.
  entries[6] = testing::deflated("xl/worksheets/sheet2.xml",
                                 "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"aaaa\">]>"
                                 "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>&a;</t></is></c></row>"
                                 "</sheetData></worksheet>");
  auto wb = open_ok(testing::write_zip(entries));
  // The names are known from opening, before any sheet is read, so the three bad sheets still
  // appear here.
  EXPECT_EQ(wb.sheet_names().size(), 4u);
  // read_all_sheets drops what it cannot read without a word; the loop below asks read_sheet for
  // the same sheets to learn the reasons.
  const auto all = wb.read_all_sheets();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "Bonne");
  struct Case {
    const char* sheet;
    XlsxErrorKind kind;
    const char* words;
  };
  for (const auto& c : {Case{"Cassée", XlsxErrorKind::Damaged, "chaîne partagée inconnue"},
                        Case{"Doctype", XlsxErrorKind::Damaged, "DOCTYPE refusée"},
                        Case{"Immense", XlsxErrorKind::LimitExceeded, "dépasse 4000000 cellules"}}) {
    auto r = wb.read_sheet(c.sheet);
    ASSERT_FALSE(r) << c.sheet;
    EXPECT_EQ(r.error().kind, c.kind) << c.sheet;
    EXPECT_NE(r.error().description.find(c.words), std::string::npos) << r.error().description;
  }
}

TEST(XlsxReader, CellReferencesAndDateFormatCodes) {
  EXPECT_EQ(parse_cell_ref("A1"), (CellRef{0, 0}));
  // Letters count in base 26 from A = 1: AB is 1 * 26 + 2 = 28, index 27. CellRef holds the row
  // first, then the column, both 0-based.
  EXPECT_EQ(parse_cell_ref("AB12"), (CellRef{11, 27}));
  // The last cell of the grid: XFD is 24 * 676 + 6 * 26 + 4 = 16384. XFE1 and A1048577 below are
  // one step outside.
  EXPECT_EQ(parse_cell_ref("XFD1048576"), (CellRef{1048575, 16383}));
  EXPECT_EQ(parse_cell_ref("C7 "), (CellRef{6, 2}));
  // 4294967297 is 2^32 + 1 and would wrap to row 1 in 32 bits, so the row must be bounded while
  // its digits are read. A blank is accepted after the reference, as in "C7 " above, but not
  // inside it.
  for (const char* bad : {"", "A", "1", "A0", "XFE1", "A1048577", "A4294967297", "AAAA1", "A1B", "A-1", "A 1"})
    EXPECT_EQ(parse_cell_ref(bad), std::nullopt) << bad;

  // Brackets holding a locale or a colour are skipped and say nothing about the kind; the letters
  // outside them decide.
  for (const char* date : {"yyyy-mm-dd", "d/m/yy h:mm", "hh:mm:ss AM/PM", "[$-40C]dd mmmm yyyy", "[Red]dd/mm",
                           "mm:ss.0", "h:mm"})
    EXPECT_EQ(number_format_of(date), NumberFormat::DateTime) << date;
  // A bracketed run of one unit letter, in either case, means elapsed time, even when a colour
  // precedes it.
  for (const char* elapsed : {"[h]:mm:ss", "[hh]:mm", "[mm]:ss", "[M]:SS", "[ss].00", "[Red][h]:mm"})
    EXPECT_EQ(number_format_of(elapsed), NumberFormat::Duration) << elapsed;
  // Date letters that are no date codes here: quoted, escaped with a backslash, or taken as the
  // argument of "_" (padding) or "*" (fill). "[hm]" mixes two units and is no elapsed time. In
  // "0;[h]:mm" the first section, for positive numbers, decides for the whole code.
  for (const char* other : {"General", "0.00", "#,##0.0\" h\"", "0.0\\h", "[Red]0.00", "0_m", "0*s", "@",
                            "0;[Red]-0;\"day\"", "0.00E+00", "[>=100]0", "[hm]0", "0;[h]:mm"})
    EXPECT_EQ(number_format_of(other), NumberFormat::Number) << other;
}

// A workbook open_workbook must refuse: `name` labels the case in the output, `words` must occur
// somewhere in the description. `limits` comes last with a default, so cases that need no special
// limit leave it out.
struct Refusal {
  const char* name;
  std::vector<std::uint8_t> bytes;
  XlsxErrorKind kind;
  const char* words;
  Limits limits{};
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A one-sheet workbook with the content of one part replaced. `name` must be exactly that of an
// entry workbook_entries makes: with no match, the workbook comes back as it was.
std::vector<std::uint8_t> with_part(std::string name, const std::string& xml) {
  WorkbookSpec spec;
  spec.sheets = {{"S", ""}};
  auto entries = testing::workbook_entries(spec);
  for (auto& e : entries)
    if (e.name == name) e = testing::deflated(name, xml);
  return testing::write_zip(entries);
}

TEST(XlsxReader, RefusesDamagedAndHostileWorkbooks) {
  WorkbookSpec good;
  good.sheets = {{"S", row_of(1, R"(<c r="A1"><v>1</v></c>)")}};
  const auto valid = testing::write_workbook(good);

  std::vector<Refusal> cases;
  // Empty input has a message of its own, apart from input that is merely not a zip.
  cases.push_back({"empty", {}, XlsxErrorKind::NotZip, "vide"});
  cases.push_back({"csv", bytes_of("Date;Temp\n2024-03-06 14:30:00;21.5\n"), XlsxErrorKind::NotZip, "pas une archive zip"});
  // The first three of the four bytes that open a zip archive: too short to count as one.
  cases.push_back({"three bytes", {0x50, 0x4B, 0x03}, XlsxErrorKind::NotZip, "pas une archive zip"});
  // The first half still starts like a zip, but the central directory at the end is gone, hence
  // Damaged and not NotZip.
  cases.push_back({"truncated", {valid.begin(), valid.begin() + std::ptrdiff_t(valid.size() / 2)},
                   XlsxErrorKind::Damaged, "zip"});
  // A sound archive of something else: the error names the part a workbook must have.
  cases.push_back({"zip without workbook", testing::write_zip({testing::deflated("data.csv", "a;b\n")}),
                   XlsxErrorKind::NotWorkbook, "[Content_Types].xml"});
  cases.push_back({"doctype", with_part("xl/workbook.xml", "<!DOCTYPE lol [<!ENTITY lol \"lol\">]><workbook/>"),
                   XlsxErrorKind::Damaged, "DOCTYPE"});
  // The refusal comes at the DOCTYPE itself, so the entity is not resolved and the file it names
  // plays no part.
  cases.push_back({"external entity", with_part("[Content_Types].xml",
                                                "<!DOCTYPE t [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Types>&x;</Types>"),
                   XlsxErrorKind::Damaged, "DOCTYPE"});
  // The position is 1-based and lies where the input ends: the two tags take 12 + 9 = 21
  // characters, so the parser stops at column 22. In the next case, the second "a" is the 17th
  // character.
  cases.push_back(
      {"bad xml", with_part("xl/styles.xml", "<styleSheet><cellXfs>"), XlsxErrorKind::Damaged,
       "XML invalide dans « xl/styles.xml », ligne 1, colonne 22 : aucun élément ou élément non refermé"});
  cases.push_back({"duplicate attribute", with_part("xl/workbook.xml", "<workbook a=\"1\" a=\"2\"/>"),
                   XlsxErrorKind::Damaged,
                   "XML invalide dans « xl/workbook.xml », ligne 1, colonne 17 : attribut répété"});

  // A shared-string part that inflates far past the per-part cap.
  {
    auto entries = testing::workbook_entries(good);
    // 300 MiB of zeros deflate to very little, so the archive's own size gives no warning; the cap
    // applies while the part is inflated.
    entries[4] = testing::zeros("xl/sharedStrings.xml", 300ull << 20);
    cases.push_back({"bomb", testing::write_zip(entries), XlsxErrorKind::LimitExceeded,
                     "« xl/sharedStrings.xml » dépasse 32 Mio"});
    // The same, claiming to hold a kilobyte.
    entries[4].declared_size = 1024;
    cases.push_back({"lying size", testing::write_zip(entries), XlsxErrorKind::LimitExceeded, "dépasse 32 Mio"});
  }
  {
    auto entries = testing::workbook_entries(good);
    // The added entries are empty, so their number alone can break a limit.
    for (int i = 0; i < 40; ++i) entries.push_back(testing::stored("pad" + std::to_string(i), ""));
    cases.push_back({"entry count", testing::write_zip(entries), XlsxErrorKind::LimitExceeded, "trop d'entrées",
                     Limits{.max_entries = 20}});
  }
  {
    WorkbookSpec many = good;
    // One more than the 100 allowed below. No cell uses these strings: they are counted when the
    // table is read, on opening.
    many.shared.assign(101, "<t>x</t>");
    cases.push_back({"shared strings", testing::write_workbook(many), XlsxErrorKind::LimitExceeded,
                     "plus de 100 chaînes partagées", Limits{.max_shared_strings = 100}});
  }
  {
    // Each part fits its cap, their sum does not.
    WorkbookSpec wide = good;
    // Each item takes 47 characters with its tags, 141 000 in all before any wrapping: close to
    // the total cap of 150 000 by itself, with the other parts still to add. The expected words
    // are those of the total cap.
    wide.shared.assign(3000, "<t>0123456789012345678901234567890123456789</t>");
    cases.push_back({"total size", testing::write_workbook(wide), XlsxErrorKind::LimitExceeded, "une fois décompressé",
                     Limits{.max_entry_bytes = 200'000, .max_total_bytes = 150'000}});
  }

  {
    // More styles, relations or sheets than allowed; their counts are checked as they are read.
    WorkbookSpec styled = good;
    styled.xf_formats.assign(11, 0);
    cases.push_back({"cell formats", testing::write_workbook(styled), XlsxErrorKind::LimitExceeded,
                     "plus de 10 styles dans « xl/styles.xml »", Limits{.max_styles = 10}});
    // Start again from the good workbook, so that the number formats alone exceed the limit and
    // not the cell formats of the case before.
    styled = good;
    for (int i = 0; i < 11; ++i) styled.num_fmts += "<numFmt numFmtId=\"" + std::to_string(164 + i) + "\" formatCode=\"0.0\"/>";
    cases.push_back({"number formats", testing::write_workbook(styled), XlsxErrorKind::LimitExceeded,
                     "plus de 10 styles", Limits{.max_styles = 10}});
    WorkbookSpec many_sheets;
    for (int i = 0; i < 21; ++i) many_sheets.sheets.push_back({"S" + std::to_string(i), ""});
    const auto entries = testing::workbook_entries(many_sheets);
    auto sheets_only = entries;
    // max_entries bounds the archive's entries as well as the sheets listed in the workbook part.
    // With 21 sheet parts left in, the entry count would be refused first and the sheet count
    // never reached; five entries pass the first check.
    sheets_only.resize(5);  // the sheets' parts are not needed to count them
    cases.push_back({"sheets", testing::write_zip(sheets_only), XlsxErrorKind::LimitExceeded, "plus de 20 feuilles",
                     Limits{.max_entries = 20}});
    // The archive keeps its few entries; 21 relations inside one part exceed the same limit of 20.
    std::string rels = "<Relationships>";
    for (int i = 0; i < 21; ++i) rels += "<Relationship Id=\"r" + std::to_string(i) + "\" Type=\"t\" Target=\"x\"/>";
    cases.push_back({"relations", with_part("xl/_rels/workbook.xml.rels", rels + "</Relationships>"),
                     XlsxErrorKind::LimitExceeded, "plus de 20 relations dans « xl/_rels/workbook.xml.rels »",
                     Limits{.max_entries = 20}});
  }
  // Memory a workbook holds once read: here its shared strings.
  {
    WorkbookSpec wide = good;
    // 60 000 strings of 20 characters are 1 200 000 bytes, over the 1 048 576 of the budget.
    // held_bytes_per_byte at 0 keeps that budget fixed whatever the file's size.
    wide.shared.assign(60'000, "<t>0123456789abcdefghij</t>");  // 1.2 MB of text
    cases.push_back({"held shared strings", testing::write_workbook(wide), XlsxErrorKind::LimitExceeded,
                     "le classeur demande plus de 1 Mio de mémoire une fois lu (cellules et textes)",
                     Limits{.max_held_bytes = 1 << 20, .held_bytes_per_byte = 0}});
    // The same budget grows with the workbook's own size.
    ASSERT_TRUE(open_workbook(testing::write_workbook(wide),
                              Limits{.max_held_bytes = 1 << 20, .held_bytes_per_byte = 10'000}));
  }
  cases.push_back({"unknown encoding",
                   with_part("xl/workbook.xml", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><workbook/>"),
                   XlsxErrorKind::Damaged,
                   "encodage « KOI8-R » non pris en charge dans « xl/workbook.xml »"});
  // The value alone has as many bytes as a whole tag may take, so the element name and quotes push
  // it over.
  cases.push_back({"huge attribute",
                   with_part("xl/workbook.xml", "<workbook a=\"" + std::string(kMaxXmlTagBytes, '1') + "\"/>"),
                   XlsxErrorKind::LimitExceeded, "balise XML de plus de 1 Mio dans « xl/workbook.xml »"});

  // The limits go with each case, so one loop serves them all. The kind and the words are both
  // checked, because several different refusals share the kind LimitExceeded.
  for (const auto& c : cases) {
    auto wb = open_workbook(c.bytes, c.limits);
    ASSERT_FALSE(wb) << c.name;
    EXPECT_EQ(wb.error().kind, c.kind) << c.name << ": " << wb.error().description;
    EXPECT_NE(wb.error().description.find(c.words), std::string::npos) << c.name << ": " << wb.error().description;
  }
}

TEST(XlsxReader, SheetBombIsRefusedWhenReadAndTheTotalCapHoldsAcrossSheets) {
  WorkbookSpec spec;
  spec.sheets = {{"A", ""}, {"B", ""}, {"C", ""}};
  auto entries = testing::workbook_entries(spec);
  // Entries 5 to 7 are the three sheets. Each stays under the cap per part, but 3 * 900 000
  // exceeds the total of 2 000 000. The workbook opens all the same, as sheets are not charged
  // until they are read.
  for (std::size_t i = 5; i < 8; ++i) entries[i] = testing::zeros(entries[i].name, 900'000);
  auto wb = open_ok(testing::write_zip(entries), Limits{.max_entry_bytes = 1'000'000, .max_total_bytes = 2'000'000});
  for (const char* sheet : {"A", "B"}) {
    auto r = wb.read_sheet(sheet);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, XlsxErrorKind::Damaged) << r.error().description;  // zeros are no XML
  }
  // A and B were refused, yet what they inflated still counts: 1 800 000 bytes are spent, and C
  // would bring the sum to 2 700 000. Were a refused sheet's bytes given back, C would end as
  // Damaged like the others.
  auto third = wb.read_sheet("C");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, XlsxErrorKind::LimitExceeded) << third.error().description;
}

// Limits met while a sheet is read: the workbook opens, the sheet is refused with the limit named.
TEST(XlsxReader, SheetLimits) {
  // Neither rows nor cells have references, so they are placed by position: 4000 rows of ten cells
  // fill A1:J4000.
  const std::string row10 = "<row>" + [] {
    std::string cells;
    for (int i = 0; i < 10; ++i) cells += "<c><v>1</v></c>";
    return cells;
  }() + "</row>";
  std::string rows;
  for (int i = 0; i < 4000; ++i) rows += row10;
  std::string deep = row_of(1, R"(<c r="A1"><v>1</v></c>)");
  // The elements are left open on purpose: the depth limit must be met before the parser can
  // complain about missing end tags. Those around the rows add to the depth, so kMaxXmlDepth of
  // them is enough.
  for (std::size_t i = 0; i < kMaxXmlDepth; ++i) deep += "<x>";

  struct Case {
    const char* name;
    std::string rows;
    std::vector<std::string> shared;
    Limits limits;
    XlsxErrorKind kind;
    const char* words;
  };
  // A fixed budget of 1 MiB, not growing with the file, so the sizes below can be worked out by
  // hand.
  const Limits small{.max_held_bytes = 1 << 20, .held_bytes_per_byte = 0};
  // The shared string takes 20 000 bytes once, which lets the workbook open, but 60 cells each
  // holding a copy need 1 200 000. The inline text is 2 MiB in a single cell. 39 999 is one less
  // than the 40 000 cells of `rows`. The nesting and attribute cases run with the default limits.
  const std::vector<Case> cases = {
      // 40 000 cells of 40 bytes: more than 1 MiB.
      {"cells", rows, {}, small, XlsxErrorKind::LimitExceeded, "plus de 1 Mio de mémoire une fois lu"},
      // Few cells, each a copy of a long shared string.
      {"copies of a shared string", [] {
         std::string r;
         for (int i = 0; i < 60; ++i) r += R"(<row><c t="s"><v>0</v></c></row>)";
         return r;
       }(), {"<t>" + std::string(20'000, 'a') + "</t>"}, small, XlsxErrorKind::LimitExceeded, "plus de 1 Mio"},
      // One cell's text alone.
      {"one long text", R"(<row><c t="inlineStr"><is><t>)" + std::string(2 << 20, 'a') + "</t></is></c></row>", {},
       small, XlsxErrorKind::LimitExceeded, "plus de 1 Mio"},
      {"non-empty cells", rows, {}, Limits{.max_cells = 39'999}, XlsxErrorKind::LimitExceeded,
       "la feuille « S » dépasse 39999 cellules"},
      {"nesting", deep, {}, {}, XlsxErrorKind::LimitExceeded,
       "XML imbriqué sur plus de 256 niveaux dans « xl/worksheets/sheet1.xml »"},
      {"huge attribute", R"(<row><c r="A1" s=")" + std::string(kMaxXmlTagBytes, '1') + R"("><v>1</v></c></row>)", {}, {},
       XlsxErrorKind::LimitExceeded, "balise XML de plus de 1 Mio"},
  };
  for (const auto& c : cases) {
    WorkbookSpec spec;
    spec.shared = c.shared;
    spec.sheets = {{"S", c.rows}};
    // Both ways must meet the same limit with the same message. The claim is exact for the 40 000
    // cells and much too wide for the cases with few.
    for (const bool claimed : {false, true}) {
      // Read through the log of its cells, or straight into the range it claims.
      spec.dimensions = {claimed ? "A1:J4000" : ""};
      auto wb = open_ok(testing::write_workbook(spec), c.limits);
      auto r = wb.read_sheet("S");
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, c.kind) << c.name;
      EXPECT_NE(r.error().description.find(c.words), std::string::npos) << c.name << ": " << r.error().description;
    }
  }
  // What was read before stays readable: the refused sheet held nothing.
  WorkbookSpec two;
  // The same workbook object serves both reads: if the memory charged for the refused sheet were
  // not given back, the small one would fail too. Its single cell is B2, which is therefore the
  // corner of its range.
  two.sheets = {{"Gros", rows}, {"Petit", row_of(1, R"(<c r="B2"><v>7</v></c>)")}};
  auto wb = open_ok(testing::write_workbook(two), Limits{.max_held_bytes = 1 << 20, .held_bytes_per_byte = 0});
  EXPECT_FALSE(wb.read_sheet("Gros"));
  EXPECT_EQ(sheet_ok(wb, "Petit").at(0, 0), Cell{std::int64_t{7}});
}

// A sheet reads the same whether it claims its range (<dimension>) or not, whether the claim is
// exact, too wide, too narrow or unreadable.
TEST(XlsxReader, ClaimedDimensionChangesNothing) {
  // The used cells span B2:E6: column B because of B3, column E because of E3 and E6, and row 4 is
  // missing altogether. The cells cover most types, so that each way of storing them is compared.
  const std::string rows = row_of(2, R"(<c r="C2" t="inlineStr"><is><t>en-tête</t></is></c><c r="D2"><v>1.5</v></c>)") +
                           row_of(3, R"(<c r="B3" t="s"><v>0</v></c><c r="C3" t="b"><v>1</v></c>)"
                                     R"(<c r="E3" t="e"><v>#N/A</v></c>)") +
                           row_of(5, R"(<c r="D5" t="d"><v>PT5M</v></c><c r="D5"><v>2</v></c>)") +  // the last one stays
                           row_of(6, R"(<c r="C6" s="1"><v>45357.5</v></c><c r="E6" t="str"><v>a_x000D_b</v></c>)");
  WorkbookSpec spec;
  spec.xf_formats = {0, 22};
  spec.shared = {"<t>partagée</t>"};
  spec.sheets = {{"S", rows}};
  // Read without a claim first; this range is the reference for the claims below.
  auto plain = open_ok(testing::write_workbook(spec));
  const Range expected = sheet_ok(plain, "S");
  ASSERT_EQ(expected.first_row, 1u);
  ASSERT_EQ(expected.first_col, 1u);
  ASSERT_EQ(expected.rows, 5u);
  ASSERT_EQ(expected.cols, 4u);
  // D5, counted from B2. It was written twice, first as a duration and then as a number.
  EXPECT_EQ(expected.at(3, 2), Cell{std::int64_t{2}});
  EXPECT_EQ(expected.at(4, 3), Cell{std::string("a\rb")});

  // In turn: exact, too wide, without column B, without row 6, a single cell, corners reversed, no
  // reference at all, and one corner too many. Cells outside a claim must still be kept, and a
  // claimed area left unused must not widen the range.
  for (const char* claim : {"B2:E6", "A1:Z10", "C2:E6", "B2:E5", "A1", "E6:B2", "nonsense", "B2:E6:F7"}) {
    spec.dimensions = {claim};
    auto wb = open_ok(testing::write_workbook(spec));
    const Range range = sheet_ok(wb, "S");
    EXPECT_EQ(range.first_row, expected.first_row) << claim;
    EXPECT_EQ(range.first_col, expected.first_col) << claim;
    EXPECT_EQ(range.rows, expected.rows) << claim;
    EXPECT_EQ(range.cols, expected.cols) << claim;
    // Comparing all cells at once also catches one stored at a wrong place when the range has to
    // grow beyond its claim.
    EXPECT_EQ(range.cells, expected.cells) << claim;
  }
}

// A value written empty is an empty cell whatever the cell's type, as every producer means it; a
// formula or inline string keeps the text it has, blanks included.
TEST(XlsxReader, EmptyValuesAreEmptyCellsWhateverTheirType) {
  WorkbookSpec spec;
  spec.shared = {"<t>x</t>"};
  spec.xf_formats = {0, 22};
  // In row 1, C1 has a blank where an index is expected and still counts as empty, K1 has no child
  // at all, and M1 has an unknown type, which does not matter while its value is empty. In row 2
  // the blanks are real text in a formula result and an inline string, so they stay.
  spec.sheets = {
      {"S", row_of(1, R"(<c r="A1" t="s"><v/></c><c r="B1" t="s"><v></v></c><c r="C1" t="s"><v> </v></c>)"
                      R"(<c r="D1" t="n"><v/></c><c r="E1"><v/></c><c r="F1" s="1"><v/></c>)"
                      R"(<c r="G1" t="b"><v/></c><c r="H1" t="e"><v/></c><c r="I1" t="d"><v/></c>)"
                      R"(<c r="J1" t="str"><f>A1</f><v/></c><c r="K1" t="inlineStr"></c>)"
                      R"(<c r="L1" t="inlineStr"><v/></c><c r="M1" t="zz"><v/></c>)") +
                row_of(2, R"(<c r="A2" t="s"><v>0</v></c><c r="B2" t="str"><v> </v></c>)"
                          R"(<c r="C2" t="inlineStr"><is><t xml:space="preserve"> </t></is></c>)")}};
  auto wb = open_ok(testing::write_workbook(spec));
  const auto range = sheet_ok(wb, "S");
  // Row 1 holds nothing: the range is row 2.
  EXPECT_EQ(range.first_row, 1u);
  ASSERT_EQ(range.rows, 1u);
  // Had any cell of row 1 been taken as used, the range would start a row earlier and could reach
  // out to column M.
  ASSERT_EQ(range.cols, 3u);
  EXPECT_EQ(range.at(0, 0), Cell{std::string("x")});
  EXPECT_EQ(range.at(0, 1), Cell{std::string(" ")});
  EXPECT_EQ(range.at(0, 2), Cell{std::string(" ")});
}

TEST(XlsxReader, NumbersWithALeadingPlus) {
  WorkbookSpec spec;
  spec.xf_formats = {0, 22};
  // The sign changes nothing about the kind: "+15" is still an integer and "+2E1" a double. Blanks
  // around the number are accepted, and a date style applies to a signed serial as to any other.
  spec.sheets = {
      {"S", row_of(1, R"(<c r="A1"><v>+1.5</v></c><c r="B1"><v>+15</v></c><c r="C1"><v> +2E1 </v></c>)"
                      R"(<c r="D1" s="1"><v>+45357.5</v></c>)")}};
  auto wb = open_ok(testing::write_workbook(spec));
  const auto range = sheet_ok(wb, "S");
  EXPECT_EQ(range.at(0, 0), Cell{1.5});
  EXPECT_EQ(range.at(0, 1), Cell{std::int64_t{15}});
  EXPECT_EQ(range.at(0, 2), Cell{20.0});
  EXPECT_EQ(range.at(0, 3), (Cell{DateTimeSerial{45357.5, false}}));
  // One sign is allowed, directly before the number. Each text gets its own workbook, because a
  // single bad cell refuses the whole sheet and would hide the others.
  for (const char* bad : {"+", "++1", "+-1", "+ 1", "1+"}) {
    WorkbookSpec one;
    one.sheets = {{"S", row_of(1, std::string(R"(<c r="A1"><v>)") + bad + "</v></c>")}};
    auto w = open_ok(testing::write_workbook(one));
    auto r = w.read_sheet("S");
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().description.find("nombre invalide"), std::string::npos) << r.error().description;
  }
}

TEST(XlsxReader, ElapsedTimesAreDurations) {
  struct Case {
    double days;
    // Empty when the value is too large to be written as a duration.
    std::optional<std::string> iso;
  };
  // Hours are the largest unit, so 1.5 days is PT36H and not a day and a half. Units at zero are
  // left out, as minutes are in PT2H3S, except that zero itself needs one: PT0S. A negative time
  // has its sign before the P.
  const Case cases[] = {
      {0, "PT0S"},
      {1.5, "PT36H"},
      {1.5208333333333333, "PT36H30M"},
      {5.0 / 1440, "PT5M"},
      {1.0 / 86400, "PT1S"},
      {1.25 / 86400, "PT1.25S"},
      {-5.0 / 1440, "-PT5M"},
      {2.0 / 24 + 3.0 / 86400, "PT2H3S"},
      {1e300, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serial_to_iso_duration(c.days), c.iso) << c.days;

  // Built-in format 46 is "[h]:mm:ss"; its neighbours 45 and 47 show times of day.
  WorkbookSpec spec;
  spec.num_fmts = R"(<numFmt numFmtId="164" formatCode="[mm]:ss"/>)";
  // Styles 1 to 3 are thus formats 46, 164 and 45. B1 and C1 hold the same 0.0625, so the format
  // alone makes one a duration and the other a time of day.
  spec.xf_formats = {0, 46, 164, 45};
  spec.sheets = {
      {"S", row_of(1, R"(<c r="A1" s="1"><v>1.5208333333333333</v></c><c r="B1" s="2"><v>0.0625</v></c>)"
                      R"(<c r="C1" s="3"><v>0.0625</v></c>)")}};
  auto wb = open_ok(testing::write_workbook(spec));
  const auto range = sheet_ok(wb, "S");
  EXPECT_EQ(range.at(0, 0), Cell{IsoDuration{"PT36H30M"}});
  // 0.0625 days is 90 minutes. The format would show them as minutes, but the duration is written
  // in hours and minutes all the same.
  EXPECT_EQ(range.at(0, 1), Cell{IsoDuration{"PT1H30M"}});
  EXPECT_EQ(range.at(0, 2), (Cell{DateTimeSerial{0.0625, false}}));
}

// A line end inside CDATA read at every cut of the inflated part, the one three bytes before the
// default chunk's end among them: the workbook reads, and never hangs.
TEST(XlsxReader, CdataLineEndAtEveryChunkBoundary) {
  const std::string head =
      R"(<?xml version="1.0" encoding="UTF-8"?><worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>)";
  const std::string tail = "]]></t></is></c></row></sheetData></worksheet>";
  // Offsets wanted for the carriage return in the inflated part. At 65 533 it is the one three
  // bytes before the end of a 65 536-byte chunk; at 65 535 it is the last byte of that chunk, and
  // its line feed opens the next.
  for (const std::size_t at :
       {std::size_t(0), std::size_t(1), std::size_t(65'536 - 3), std::size_t(65'536 - 1)}) {
    const std::string cdata = "<![CDATA[a";
    // Blanks before the CDATA section move the carriage return to `at`. Offsets 0 and 1 lie inside
    // the head, so no padding is added and the carriage return comes right after it and the
    // opening "a".
    const std::string pad =
        at > head.size() + cdata.size() ? std::string(at - head.size() - cdata.size(), ' ') : "";
    WorkbookSpec spec;
    spec.sheets = {{"S", ""}};
    auto entries = testing::workbook_entries(spec);
    // "\r\n" and a lone "\r" must both read as one "\n", as XML requires, even when a chunk ends
    // between the two characters.
    entries[5] = testing::deflated(entries[5].name, head + pad + cdata + "\r\nb\rc" + tail);
    const auto bytes = testing::write_zip(entries);
    // Chunks of one byte cut between any two bytes, so also inside "\r\n" and inside the "]]>"
    // that ends the section. The odd sizes shift the cuts.
    for (const std::size_t chunk : {1u, 2u, 3u, 5u, 64u, 4096u, 65'536u}) {
      auto wb = open_ok(bytes, Limits{.chunk_bytes = chunk});
      const auto range = sheet_ok(wb, "S");
      ASSERT_EQ(range.rows, 1u) << at << " " << chunk;
      // The padding stands in the same <t> as the CDATA section, so it belongs to the cell's text.
      EXPECT_EQ(range.at(0, 0), Cell{pad + "a\nb\nc"})
          << "carriage return at " << at << ", chunks of " << chunk;
    }
  }
}

// Parts declared in another encoding read as the same texts.
TEST(XlsxReader, PartsInTheEncodingsTheyDeclare) {
  // Writes the little-endian byte order mark, then each character followed by a zero byte. That is
  // right for ASCII alone, which is why the UTF-16 part below spells its accents as character
  // references.
  const auto utf16le = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (const char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  const std::string sst = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>)";
  // All four spell "café €". ISO-8859-1 has no euro sign, hence the reference there, while
  // windows-1252 has it as byte 0x80. The raw bytes differ from one part to the next, so ignoring
  // the declared encoding would show.
  const std::pair<const char*, std::string> parts[] = {
      {"utf-8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + sst + "caf\xC3\xA9 \xE2\x82\xAC</t></si></sst>"},
      {"utf-16",
       utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + sst + "caf&#xE9; &#x20AC;</t></si></sst>")},
      {"iso-8859-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + sst + "caf\xE9 &#x20AC;</t></si></sst>"},
      {"windows-1252",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + sst + "caf\xE9 \x80</t></si></sst>"},
  };
  for (const auto& [name, xml] : parts) {
    WorkbookSpec spec;
    spec.sheets = {{"S", row_of(1, R"(<c r="A1" t="s"><v>0</v></c>)")}};
    auto entries = testing::workbook_entries(spec);
    // Entry 4 is the shared strings, replaced whole so that the XML declaration is the one under
    // test.
    entries[4] = testing::deflated(entries[4].name, xml);
    auto wb = open_ok(testing::write_zip(entries));
    // Texts come out in UTF-8 whatever the part was written in.
    EXPECT_EQ(sheet_ok(wb, "S").at(0, 0), Cell{std::string("caf\xC3\xA9 \xE2\x82\xAC")}) << name;
  }
}

// Malformed parts are refused with expat's verdict, where it lies; a sheet as much as the parts
// that describe the workbook.
TEST(XlsxReader, MalformedSheetIsRefusedWithItsLine) {
  struct Case {
    const char* name;
    std::string rows;
    const char* words;
  };
  // The line and column of the first case count what write_workbook puts before the rows, so a
  // change to that head moves them. The undeclared prefix is an error, whereas one that is bound
  // is accepted.
  const Case cases[] = {
      {"bad element name", "<row><1c/></row>", "ligne 2, colonne 95 : caractère ou balise invalide"},
      {"duplicate attribute", R"(<row><c r="A1" r="B1"><v>1</v></c></row>)", "attribut répété"},
      {"< in a value", R"(<row><c r="A<1"><v>1</v></c></row>)", "caractère ou balise invalide"},
      {"bare &", R"(<row><c t="inlineStr"><is><t>a & b</t></is></c></row>)", "caractère ou balise invalide"},
      {"&#x1;", R"(<row><c t="inlineStr"><is><t>&#x1;</t></is></c></row>)",
       "référence à un caractère interdit"},
      {"unbound prefix", R"(<row><x:c><v>1</v></x:c></row>)", "préfixe d'espace de noms non déclaré"},
      {"mismatched end tag", R"(<row><c><v>1</c></v></row>)", "balise de fin qui ne correspond pas"},
      {"invalid utf-8", "<row><c t=\"inlineStr\"><is><t>\xE9t\xE9</t></is></c></row>",
       "caractère ou balise invalide"},
  };
  for (const auto& c : cases) {
    WorkbookSpec spec;
    spec.sheets = {{"S", c.rows}};
    // The workbook must open despite the bad sheet: the sheet's XML is not parsed until
    // read_sheet.
    auto wb = open_ok(testing::write_workbook(spec));
    auto r = wb.read_sheet("S");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, XlsxErrorKind::Damaged) << c.name;
    EXPECT_TRUE(r.error().description.starts_with("XML invalide dans « xl/worksheets/sheet1.xml », ligne "))
        << c.name << ": " << r.error().description;
    EXPECT_NE(r.error().description.find(c.words), std::string::npos)
        << c.name << ": " << r.error().description;
  }
  // Text after the root of a sheet.
  WorkbookSpec spec;
  spec.sheets = {{"S", ""}};
  auto entries = testing::workbook_entries(spec);
  // The root element takes 11 + 12 + 12 = 35 characters, which puts the stray text at column 36.
  entries[5] = testing::deflated(entries[5].name, "<worksheet><sheetData/></worksheet>junk");
  auto wb = open_ok(testing::write_zip(entries));
  auto r = wb.read_sheet("S");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().description,
      "XML invalide dans « xl/worksheets/sheet1.xml », ligne 1, colonne 36 : contenu après l'élément racine");
}

// The same workbook as openpyxl writes it (inline strings, its own styles, an empty inline string)
// and as LibreOffice saves it again (shared strings, explicit types and styles).
TEST(XlsxReader, WorkbooksOfOtherProducers) {
  // The expectations are the same for both files, however differently they store the values; a
  // producer's choice of string type or style must not show in the result.
  for (const char* name : {"openpyxl.xlsx", "calc.xlsx"}) {
    auto wb = open_ok(nvs::testing::workbook_file(name));
    EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Résumé", "Données"})) << name;
    const auto summary = sheet_ok(wb, "Résumé");
    ASSERT_EQ(summary.rows, 3u) << name;
    EXPECT_EQ(summary.at(0, 1), Cell{std::string("EL0042")}) << name;
    EXPECT_EQ(summary.at(1, 1), Cell{IsoDuration{"PT5M"}}) << name;
    EXPECT_EQ(summary.at(2, 0), Cell{std::string("Modèle")}) << name;
    const auto data = sheet_ok(wb, "Données");
    ASSERT_EQ(data.rows, 6u) << name;
    ASSERT_EQ(data.cols, 6u) << name;
    EXPECT_EQ(data.at(0, 2), Cell{std::string("Temperature(°C)")}) << name;
    EXPECT_EQ(data.at(0, 5), Cell{IsoDuration{"PT36H30M"}}) << name;
    // Stops here if the cell is of another kind, since std::get would throw below.
    ASSERT_TRUE(std::holds_alternative<DateTimeSerial>(data.at(1, 1))) << name;
    // Compared as a date rather than as a number, so the digits a producer writes for the serial
    // do not matter.
    EXPECT_EQ(serial_to_datetime(std::get<DateTimeSerial>(data.at(1, 1)).serial, false),
              (DateTimeParts{2024, 3, 6, 14, 30, 0, 0}))
        << name;
    EXPECT_EQ(data.at(3, 2), Cell{-3.25}) << name;
    EXPECT_EQ(data.at(2, 3), Cell{EmptyCell{}}) << name;
    // A date typed as text stays text: the reader does not guess from its look.
    EXPECT_EQ(data.at(5, 1), Cell{std::string("2024-03-06 14:50:00")}) << name;
    EXPECT_EQ(data.at(5, 3), Cell{EmptyCell{}}) << name;
  }
}

// What is an OLE container, not a ZIP archive: a binary workbook, a protected one (its encrypted
// package, or a binary one with its password), or neither.
TEST(XlsxReader, OleContainersAreToldApart) {
  using testing::ole_file;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    XlsxErrorKind kind;
  };
  // The names in the container's directory decide. EncryptedPackage must stand beside
  // EncryptionInfo to count as protected, "Workbook" or "Book" means a binary workbook in any case
  // of letters, and the entry must be a stream, not a storage of that name. "\x06" is kept apart
  // from "DataSpaces" because the D and a would otherwise be read as more hex digits of the
  // escape.
  const Case cases[] = {
      {"LibreOffice .xls", nvs::testing::workbook_file("calc.xls"), XlsxErrorKind::LegacyWorkbook},
      {"workbook encrypted with a password", nvs::testing::workbook_file("protected.xlsx"),
       XlsxErrorKind::Encrypted},
      // A binary workbook's password is inside its Workbook stream: it is told as binary.
      {"LibreOffice .xls with a password", nvs::testing::workbook_file("calc-password.xls"),
       XlsxErrorKind::LegacyWorkbook},
      {"encrypted package",
       ole_file({"EncryptionInfo", "EncryptedPackage",
                 "\x06"
                 "DataSpaces"}),
       XlsxErrorKind::Encrypted},
      {"encryption info only", ole_file({"EncryptionInfo"}), XlsxErrorKind::NotZip},
      {"Excel 5 book", ole_file({"Book"}), XlsxErrorKind::LegacyWorkbook},
      {"names in capitals", ole_file({"WORKBOOK"}), XlsxErrorKind::LegacyWorkbook},
      {"a storage named Workbook", ole_file({"Workbook"}, 1), XlsxErrorKind::NotZip},
      {"a Word document", ole_file({"WordDocument", "1Table"}), XlsxErrorKind::NotZip},
      {"the signature alone", ole_file({}), XlsxErrorKind::NotZip},
  };
  for (const auto& c : cases) {
    auto wb = open_workbook(c.bytes);
    ASSERT_FALSE(wb) << c.name;
    EXPECT_EQ(wb.error().kind, c.kind) << c.name << ": " << wb.error().description;
  }
  // A name cut short by its length field, or written past its slot, is no such entry.
  auto cut = ole_file({"Workbook"});
  // 512 bytes of file header, then directory entries of 128 bytes: this is the second one, just
  // after the root. Offset 64 holds the length of its name in bytes, two per character with the
  // final zero counted, so 8 leaves three letters out of "Workbook".
  cut[512 + 128 + 64] = 8;  // "Wor" and its end
  EXPECT_EQ(open_workbook(cut).error().kind, XlsxErrorKind::NotZip);
}

}  // namespace
}  // namespace nvs::xlsx
