// Field splitters, heading normaliser and the calendar-date reader of the network readers.

#include "core/text_fields.h"

#include <gtest/gtest.h>

namespace nvs::text {
namespace {

TEST(NetworkFields, SplittersAndHeadings) {
  // Semicolon fields are trimmed, no-break space and line ending included, and empty fields are
  // kept so that columns hold their position. The comma splitter leaves quotes in place, and an
  // empty line gives one empty field.
  EXPECT_EQ(split_semicolon_fields(" a ; b\u00A0;;c\r\n"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split_comma_fields("x,\"y\" "), (std::vector<std::string>{"x", "\"y\""}));
  EXPECT_EQ(split_comma_fields(""), (std::vector<std::string>{""}));
  // Headings lose accents, case and blanks, even inner ones, so spelling variants of a column name
  // compare equal.
  EXPECT_EQ(normalize_romma_header("  Température Extérieure "), "temperatureexterieure");
  EXPECT_EQ(normalize_romma_header("Time\u2003Stamp"), "timestamp");
  EXPECT_EQ(normalize_romma_header("ÀÂ ÈÉÊ ΣΑ"), "aaeeeσα");
}

TEST(NetworkFields, NaiveDateTable) {
  // An unsigned year takes at most four digits: "20245-01-01" stops at the 5, where a hyphen is
  // due. A sign allows longer years. The day takes two digits, so "011" leaves a trailing 1.
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {"2024-03-31", "2024-03-31"},
      {" 2024- 3- 5 ", "2024-03-05"},
      {"+12024-01-01", "+12024-01-01"},
      {"-0001-01-01", "-0001-01-01"},
      {"99-1-1", "0099-01-01"},
      {"2024-02-30", "input is out of range"},
      {"2024-13-01", "input is out of range"},
      {"2024-00-01", "input is out of range"},
      {"2024-01", "premature end of input"},
      {"", "premature end of input"},
      {"2024-01-", "premature end of input"},
      {"2024/01/01", "input contains invalid characters"},
      {"x", "input contains invalid characters"},
      {"20245-01-01", "input contains invalid characters"},
      {"2024-01-011", "trailing input"},
      {"2024-01-01x", "trailing input"},
      {"+99999999999999999999-01-01", "input is out of range"},
      {"+300000-01-01", "input is out of range"},
  };
  for (const auto& c : cases) {
    const auto r = parse_naive_date(c.text);
    // Dates and error texts share the result column.
    EXPECT_EQ(r.ok() ? format_civil_date(*r) : r.error(), c.result) << c.text;
  }
}

TEST(NetworkFields, DateFromJson) {
  EXPECT_EQ(format_civil_date(*deserialize_naive_date_value(Json("2024-01-02"))), "2024-01-02");
  EXPECT_EQ(deserialize_naive_date_value(Json(5)).error(), "invalid type: integer `5`, expected a formatted date string");
  EXPECT_EQ(deserialize_naive_date_value(Json("2024")).error(), "premature end of input");
}

}  // namespace
}  // namespace nvs::text
