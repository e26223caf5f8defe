// Text preparation and the lenient cell readers.

#include "import/parsing.h"

#include "import/celsius_reader.h"

#include "core/helpers.h"
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <random>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace nvs::import {
namespace {

using store::DateOrder;

// An absent result becomes the word "none", so one text column in the tables below can hold both a
// date and a refusal, and a failed comparison prints something readable.
std::string date_text(const std::optional<CivilDate>& d) { return d ? format_civil_date(*d) : "none"; }
std::string dt_text(const std::optional<NaiveDateTime>& d) { return d ? format_naive_datetime(*d) : "none"; }

TEST(TextPreparation, ByteOrderMarksAndLineEnds) {
  // The literal is cut in two before "a" because a hex escape takes as many hex digits as follow,
  // and "a" would be swallowed into \xBF. Both leading marks go, while "\r\n" and the lone "\r"
  // each become one "\n".
  const std::string prepared = normalize_text("\xEF\xBB\xBF\xEF\xBB\xBF" "a\r\nb\rc\n");
  EXPECT_EQ(prepared, "a\nb\nc\n");
  // The final "\n" closes the third line and does not open an empty fourth one.
  EXPECT_EQ(split_lines(prepared), (std::vector<std::string_view>{"a", "b", "c"}));
  // A mark in the middle stays; blank lines inside stay; an empty text has no line.
  EXPECT_EQ(normalize_text("x\xEF\xBB\xBFy"), "x\xEF\xBB\xBFy");
  EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(split_lines("").empty());
}

// The lines read in place are exactly those of the prepared copy, whatever the mix of line ends.
TEST(TextPreparation, LinesReadInPlaceMatchThePreparedCopy) {
  // The fixed seed gives the same texts on each run, so a failing round can be reproduced.
  std::mt19937 rng(7);
  // "\r" and "\n" are also drawn separately, so a "\r\n" can form across two pieces, and a byte
  // order mark can land at the start, where it is dropped, or further in, where it stays.
  const std::string_view pieces[] = {"a", "bc", "\r", "\n", "\r\n", "\xEF\xBB\xBF", ";", " "};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // n runs from 0 to 11, which brings in the empty text as well.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    const std::string prepared = normalize_text(text);
    // The two lists view different buffers, and string views compare by content. PrintToString
    // escapes control characters, so the line ends of a failing text show up in the message.
    EXPECT_EQ(split_raw_lines(text), split_lines(prepared)) << ::testing::PrintToString(text);
  }
}

TEST(TextPreparation, FieldsAreTrimmedAndUnquoted) {
  // The quotes hide nothing but the comma here. The closing delimiter opens one more field, so the
  // two cells come back as three.
  EXPECT_EQ(split_fields(" \"12,5\" ;x;", U';'), (std::vector<std::string>{"12,5", "x", ""}));
  // An empty line still has one empty field, whereas an empty text has no line at all.
  EXPECT_EQ(split_fields("", U';'), (std::vector<std::string>{""}));
  // A lone quote has no partner to close it and is kept as text.
  EXPECT_EQ(split_fields("\"", U';'), (std::vector<std::string>{"\""}));
  // Trimming acts inside the quotes as well as outside them, and it takes the no-break space
  // before b along with the tab.
  EXPECT_EQ(split_fields("\" a \"\t|\u00A0b", U'|'), (std::vector<std::string>{"a", "b"}));
  // A multi-byte delimiter cuts like any other.
  EXPECT_EQ(split_fields("a→b", U'→'), (std::vector<std::string>{"a", "b"}));
}

// Quoting rules are checked on three readers at once: the one that copies fields, the one that
// counts them and the one that returns views. They have to agree, or a count would not match the
// fields later read from the same line.
TEST(TextPreparation, QuotedFieldsHoldTheDelimiterAndDoubledQuotes) {
  const struct {
    const char* line;
    char32_t delimiter;
    std::vector<std::string> fields;
  } cases[] = {
      // Logger headings that hold the delimiter.
      {"\"#\",\"Date Time, GMT+01:00\",\"Temp, °C (LGR S/N: 10347315)\",\"Intensity, Lux\"", U',',
       {"#", "Date Time, GMT+01:00", "Temp, °C (LGR S/N: 10347315)", "Intensity, Lux"}},
      {"\"a;b\"", U';', {"a;b"}},
      {" \" x → y \" →z", U'→', {"x → y", "z"}},
      // A doubled quote inside stands for one; text after the closing quote is kept.
      {"\"sonde \"\"nord\"\", abri\",1", U',', {"sonde \"nord\", abri", "1"}},
      {"\"12\" °C;3", U';', {"12 °C", "3"}},
      {"\"\"\"\";\"\"", U';', {"\"", ""}},
      // An unclosed quote is a plain field; a quote inside a field is a plain character.
      {"\"a;b", U';', {"\"a", "b"}},
      {"5\" de pluie;2", U';', {"5\" de pluie", "2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_fields(c.line, c.delimiter), c.fields) << c.line;
    EXPECT_EQ(count_fields(c.line, c.delimiter), c.fields.size()) << c.line;
    std::vector<std::string_view> views;
    // Views own no text, so both the line and this buffer must live until the comparison is done.
    // A field such as sonde "nord", abri is not a contiguous piece of its line, because its
    // doubled quotes have been reduced.
    std::string scratch;
    split_field_views(c.line, c.delimiter, views, scratch);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.fields) << c.line;
  }
}

TEST(NumericValue, Table) {
  // When a cell holds both marks the comma is dropped, so "1,234.5" gives 1234.5 and "1.234,5"
  // gives 1.2345. A comma without a dot is the decimal mark, which is why "1,2,3" is refused.
  // Spaces between digits are skipped, including the no-break kinds, but a tab is not.
  const struct {
    const char* cell;
    // An empty optional means the cell is refused. A number too large for a double ("1e400") is
    // refused, one too small ("1e-400") reads as 0, and an unknown suffix such as "deg" refuses
    // the whole cell.
    std::optional<double> value;
  } cases[] = {
      {"12,5 °C", 12.5},   {"-3.25℃", -3.25},  {"1 234,5", 1234.5}, {"1,234.5", 1234.5},
      {"1.234,5", 1.2345}, {"45 %RH", 45},     {"41°F", 41},        {"+3", 3},
      {"1e3", 1000},       {" 7 ", 7},         {"1\u00A0000", 1000}, {"2\u202F500,25", 2500.25},
      {".5", 0.5},         {"5.", 5},          {"-0.5 C", -0.5},    {"12 %", 12},
      {"N/A", {}},         {"--", {}},         {"°C", {}},          {"12 deg", {}},
      {"inf", {}},         {"NaN", {}},        {"", {}},            {"  ", {}},
      {"0x1A", {}},        {"1e400", {}},      {"err", {}},         {"none", {}},
      {"1e", {}},          {"12\t3", {}},      {"-", {}},           {"+", {}},
      {"1e-400", 0.0},     {"infinity", {}},   {"1..2", {}},        {"++1", 1},
      {"-0,25", -0.25},    {",5", 0.5},        {"12,", 12},         {"007", 7},
      {"1,2,3", {}},       {"-,", {}},         {"1234567890123456,5", 1234567890123456.5},
  };
  for (const auto& c : cases) {
    const auto got = parse_numeric_value(c.cell);
    // This has to stop the test on a mismatch, since the comparison below reads the expected value
    // whenever a value was returned.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.cell;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.value) << c.cell;
    }
  }
}

// Short decimals are read exactly as the general reader reads them, to the last bit.
TEST(NumericValue, ShortDecimalsMatchTheGeneralReader) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20000; ++round) {
    // With 1 to 15 digits, the digits taken as a whole number stay below 2^53, so a double holds
    // them exactly.
    const int digits = 1 + static_cast<int>(rng() % 15);
    std::string number;
    for (int i = 0; i < digits; ++i) number += static_cast<char>('0' + rng() % 10);
    // The mark may fall before the first digit or after the last, so forms like ".5" and "5." are
    // drawn too.
    const std::size_t mark = rng() % (number.size() + 1);
    std::string dotted = number;
    dotted.insert(mark, ".");
    // The sign goes in after the mark has been placed, so it stays in front of it, as in "-.5".
    if (rng() % 2) dotted.insert(0, "-");
    std::string comma = dotted;
    comma[comma.find('.')] = ',';
    // The reference value comes from the dotted form alone, and the comma form must give the same
    // one.
    const auto expected = parse_plain_decimal(dotted);
    ASSERT_TRUE(expected.has_value()) << dotted;
    for (const std::string& cell : {dotted, comma}) {
      const auto got = parse_numeric_value(cell);
      ASSERT_TRUE(got.has_value()) << cell;
      // 0.0 and -0.0 compare equal, so a sign lost on "-0.0" would slip past the next check.
      EXPECT_EQ(std::signbit(*got), std::signbit(*expected)) << cell;
      EXPECT_EQ(*got, *expected) << cell;
    }
  }
}

// The scale a value's suffix or a heading names; the value itself is read as parse_numeric_value reads it.
TEST(TemperatureScale, OfCellsAndHeadings) {
  using U = TemperatureUnit;
  // The value is returned in the scale of the cell, without conversion: "65.8 °F" gives 65.8. "45
  // %RH" has a value but names no temperature scale, and "°F" alone is no reading.
  const struct {
    const char* cell;
    std::optional<double> value;
    U unit;
  } cells[] = {
      {"65.8 °F", 65.8, U::Fahrenheit}, {"65,8℉", 65.8, U::Fahrenheit}, {"41 F", 41, U::Fahrenheit},
      {"12,5 °C", 12.5, U::Celsius},    {"-3.25℃", -3.25, U::Celsius}, {"12 C", 12, U::Celsius},
      {"45 %RH", 45, U::Unstated},      {"21.5", 21.5, U::Unstated},   {"°F", std::nullopt, U::Unstated},
  };
  for (const auto& c : cells) {
    const auto read = parse_temperature_cell(c.cell);
    ASSERT_EQ(read.has_value(), c.value.has_value()) << c.cell;
    if (!read) continue;
    EXPECT_EQ(read->value, *c.value) << c.cell;
    EXPECT_EQ(read->unit, c.unit) << c.cell;
    // Whole optionals are compared, with no tolerance, so the two readers may not differ even in
    // the last bit.
    EXPECT_EQ(parse_numeric_value(c.cell), c.value) << c.cell;
  }
  // A single letter counts when it stands alone, as in "(F)" or " f ", but not as the start of
  // "Flow". A heading that names both scales settles nothing and stays Unstated.
  const struct {
    const char* heading;
    U unit;
  } headings[] = {
      {"Temp, °F (LGR S/N: 20000001, SEN S/N: 20000001)", U::Fahrenheit},
      {"Temperature(°C)", U::Celsius},
      {"(F)", U::Fahrenheit},
      {" f ", U::Fahrenheit},
      {"degC", U::Celsius},
      {"Air temperature, Fahrenheit", U::Fahrenheit},
      {"Temp °C / °F", U::Unstated},
      {"Humidity", U::Unstated},
      {"Flow", U::Unstated},
  };
  for (const auto& h : headings) EXPECT_EQ(unit_named_by(h.heading), h.unit) << h.heading;
  // The comparison is exact: (65.788 - 32) * 5 / 9 is 18.7711..., and the expected 18.771 shows
  // that the result comes back with three decimals.
  for (const auto& [f, c] : std::vector<std::pair<double, double>>{{32, 0}, {212, 100}, {-40, -40}, {65.788, 18.771}})
    EXPECT_EQ(celsius_from_fahrenheit(f), c) << f;
}

TEST(DateText, Table) {
  const struct {
    // Two-digit years turn at 70: "1.2.70" is 1970 and "1-2-69" is 2069. Three digits are taken as
    // they are, so 123 is year 0123.
    const char* text;
    // The order decides only when both numbers could be a month. 13/01/24 is 13 January even under
    // MonthFirst, and 13/13 fits neither way. A date with the year in front ignores the order, so
    // 2024-13-01 is refused under both.
    DateOrder order;
    const char* date;
  } cases[] = {
      {"01/02/2024", DateOrder::DayFirst, "2024-02-01"},
      {"01/02/2024", DateOrder::MonthFirst, "2024-01-02"},
      {"13/01/24", DateOrder::MonthFirst, "2024-01-13"},
      {"01/13/2024", DateOrder::DayFirst, "2024-01-13"},
      {"31.12.99", DateOrder::DayFirst, "1999-12-31"},
      {"1.2.70", DateOrder::DayFirst, "1970-02-01"},
      {"1-2-69", DateOrder::DayFirst, "2069-02-01"},
      {"2024-03-05", DateOrder::MonthFirst, "2024-03-05"},
      {"2024/3/5", DateOrder::DayFirst, "2024-03-05"},
      {" 5 / 3 / 2024 ", DateOrder::DayFirst, "2024-03-05"},
      {"29/02/2024", DateOrder::DayFirst, "2024-02-29"},
      {"5/3/123", DateOrder::DayFirst, "0123-03-05"},
      {"13/13/2024", DateOrder::DayFirst, "none"},
      {"2024/01", DateOrder::DayFirst, "none"},
      {"30/02/2024", DateOrder::DayFirst, "none"},
      {"29/02/2023", DateOrder::DayFirst, "none"},
      {"2024-13-01", DateOrder::DayFirst, "none"},
      {"2024-13-01", DateOrder::MonthFirst, "none"},
      {"", DateOrder::DayFirst, "none"},
      {"15 janvier 2024", DateOrder::DayFirst, "none"},
      {"1/2/3/4", DateOrder::DayFirst, "none"},
      {"a/2/2024", DateOrder::DayFirst, "none"},
      {"1/-2/2024", DateOrder::DayFirst, "none"},
      {"99999999999999999999/1/2024", DateOrder::DayFirst, "none"},
      {"1/1/99999999999", DateOrder::DayFirst, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(date_text(parse_date_text(c.text, c.order)), c.date) << c.text;
}

TEST(TimeText, Table) {
  const struct {
    // Signs are accepted on the parts as long as the hour is not negative, and a bare hour is
    // enough. What follows the mark after the seconds is not kept, so "06:00:30,x" reads as
    // 06:00:30, but the seconds need a digit of their own, hence the refusal of "6:00:.5".
    const char* text;
    // 12 AM is hour 0, 12 PM stays 12, and 1 PM becomes 13. An hour already past 12 is kept with
    // AM ("13 AM" is 13:00) and refused with PM.
    std::optional<TimeOfDay> time;
  } cases[] = {
      {"6:30:05.750", TimeOfDay{6, 30, 5}}, {"6 pm", TimeOfDay{18, 0, 0}}, {"12:15 AM", TimeOfDay{0, 15, 0}},
      {"12 PM", TimeOfDay{12, 0, 0}},       {"1 PM", TimeOfDay{13, 0, 0}}, {"13 AM", TimeOfDay{13, 0, 0}},
      {"23:59:59", TimeOfDay{23, 59, 59}},  {"7", TimeOfDay{7, 0, 0}},     {"+7:+05", TimeOfDay{7, 5, 0}},
      {"06:00:30,x", TimeOfDay{6, 0, 30}},  {"24:00", {}},                 {"6h30", {}},
      {"", {}},                             {"13 PM", {}},                 {"6:60", {}},
      {"6:", {}},                           {"1:2:3:4", {}},               {"-1:00", {}},
      {"6:00:.5", {}},                      {"99999999999999999999", {}},  {"PM", {}},
      {"7:5", TimeOfDay{7, 5, 0}},          {"00:00:00", TimeOfDay{}},     {"23:60", {}},
      {"1234567890:00", {}},                {"12::30", {}},                {"007:05", TimeOfDay{7, 5, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_text(c.text), c.time) << c.text;
}

TEST(DateTimeCell, Table) {
  const struct {
    // A final Z is accepted and dropped, while a numeric offset such as +01:00 refuses the cell. A
    // date alone means midnight, but a date followed by text that is no time is refused and does
    // not fall back to midnight.
    const char* cell;
    DateOrder order;
    const char* when;
  } cases[] = {
      {"2024-01-15T06:30:00Z", DateOrder::DayFirst, "2024-01-15T06:30:00"},
      {"15/01/2024 06:30", DateOrder::MonthFirst, "2024-01-15T06:30:00"},
      {"01/15/2024 6:30 AM", DateOrder::DayFirst, "2024-01-15T06:30:00"},
      {"01/15/2024 6:30 AM", DateOrder::MonthFirst, "2024-01-15T06:30:00"},
      {"15.01.24 06:30:00", DateOrder::DayFirst, "2024-01-15T06:30:00"},
      {"2024-01-15", DateOrder::DayFirst, "2024-01-15T00:00:00"},
      {"  2024-01-15   18:00:00  ", DateOrder::DayFirst, "2024-01-15T18:00:00"},
      {"2024-01-15T06:30:00+01:00", DateOrder::DayFirst, "none"},
      {"2024-01-15 nonsense", DateOrder::DayFirst, "none"},
      {"Z", DateOrder::DayFirst, "none"},
      {"", DateOrder::DayFirst, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(dt_text(parse_datetime_cell(c.cell, c.order)), c.when) << c.cell;
  // The same pair of cells is read under both orders: 5 January, then 1 May.
  EXPECT_EQ(dt_text(parse_date_and_time_cells("05/01/2024", "10:00", DateOrder::DayFirst)), "2024-01-05T10:00:00");
  EXPECT_EQ(dt_text(parse_date_and_time_cells("05/01/2024", "10:00", DateOrder::MonthFirst)), "2024-05-01T10:00:00");
  // The T joins date and time within one cell only, and left hanging on a date cell it spoils the
  // date.
  EXPECT_EQ(dt_text(parse_date_and_time_cells("2024-01-05T", "10:00", DateOrder::DayFirst)), "none");
  EXPECT_EQ(dt_text(parse_date_and_time_cells("2024-01-05", "x", DateOrder::DayFirst)), "none");
}

TEST(SampleInterval, Table) {
  const struct {
    // Two parts are minutes and seconds without an upper limit: "90:75" is 90 * 60 + 75 = 5475.
    // Three parts start with hours, and a bare number is seconds. Parts may be negative, so
    // "1:-30" is 60 - 30 = 30, yet "-5 min" is refused.
    const char* text;
    // Fractions are rounded to whole seconds with halves going up: 2.5 gives 3 and 0.25 gives 0.
    // 9999999999999999 hours would exceed 64 bits once multiplied by 3600, so the result is empty.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"10 min", 600},  {"00:10:00", 600},   {"30", 30},         {"1 Heure", 3600},  {"90:75", 5475},
      {"1,5 min", 90},  {"0.25 s", 0},       {"2.5 s", 3},       {"2 hours", 7200},  {"5secondes", 5},
      {"-1:00", -60},   {"1:-30", 30},       {"10 minutes et demie", {}},            {"", {}},
      {"5 mn", {}},     {"2 hrs", {}},       {"3 sek", {}},      {"1:2:3:4", {}},    {"1::2", {}},
      {"-5 min", {}},   {"1.2.3 s", {}},     {"99999999999999999999:00", {}},       {"9999999999999999 h", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sample_interval(c.text), c.seconds) << c.text;
}

TEST(PlainText, TokensReplacementAndLowerCase) {
  EXPECT_EQ(collect_whitespace_tokens("  a\t b\u00A0c\u2003 "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(collect_whitespace_tokens(" \n ").empty());
  EXPECT_EQ(replace_char_with_text("a;b;é", U';', ", "), "a, b, é");
  // An empty replacement deletes the character, here one of two bytes.
  EXPECT_EQ(replace_char_with_text("é→é", U'é', ""), "→");
  EXPECT_EQ(utf8::lowercase("TEMPÉRATURE ΣΑ"), "température σα");
  // A byte that is not valid UTF-8 comes back as the replacement character U+FFFD, which is EF BF
  // BD in UTF-8.
  EXPECT_EQ(utf8::lowercase("A\xFF"), "a\xEF\xBF\xBD");
  EXPECT_TRUE(contains_letter("12 é"));
  EXPECT_TRUE(contains_letter("温度"));
  EXPECT_FALSE(contains_letter("12:30 -"));
}

TEST(PlainText, EndTrimAgreesWithTheFullWalk) {
  // Several cases end in cut or stray sequences. "\xE2\x80" is the start of a wide space without
  // its last byte, and a lone "\xA0" is only the tail of a no-break space, so a trim working back
  // from the end could mistake either for white space.
  const char* cases[] = {"", " ", "\u00A0a\u2003", "\xE2\x80", "a\xE2\x80", "\x80 ", " \xA0", "\xC2\xA0\xC2",
                         "\u3000x\u3000", "\t\r\n x \x0B\x0C", "\xF0\x9F\x98\x80 ", "\xE2\x80\xA8\xE2\x80\xA8",
                         "\xFF\u2028", "x\xE2\u2028", "\xC2\xC2\xA0"};
  for (const char* c : cases) EXPECT_EQ(trim_ws(c), utf8::trim(c)) << c;
}

TEST(PlainText, IntegersRefuseOverflow) {
  // This is 2^64 - 1, the largest value that fits, and the next line goes one beyond it.
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551616"), std::nullopt);
  // The lowest signed value has a magnitude one greater than the highest, so it cannot be read as
  // a positive number and then negated.
  EXPECT_EQ(parse_signed_decimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed_decimal("9223372036854775808"), std::nullopt);
  // Only one sign is allowed here, unlike in the lenient cell reader, which takes "++1" as 1.
  EXPECT_EQ(parse_signed_decimal("+-1"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("+"), std::nullopt);
}

}  // namespace
}  // namespace nvs::import
