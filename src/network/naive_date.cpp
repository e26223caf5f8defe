/*
 * Reads a calendar date written as year-month-day from text or from a JSON string, and explains a
 * refusal in a short message. The small readers share one index that each moves past what it
 * consumed, so they must run in the order of the text. The result is checked as a real date only
 * once the whole text has been read.
 */
#include "network/naive_date.h"

#include <cstdint>

#include "app/command_args.h"

namespace nvs::network {

namespace {

constexpr const char* kShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kRange = "input is out of range";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void skip_spaces(std::string_view text, std::size_t& i) {
  while (i < text.size() && is_space(text[i])) ++i;
}

// Up to `max_digits` digits (at least one), after optional white space.
Result<std::int64_t, std::string> read_number(std::string_view text, std::size_t& i, std::size_t max_digits) {
  skip_spaces(text, i);
  if (i >= text.size()) return err(std::string(kShort));
  std::int64_t value = 0;
  std::size_t digits = 0;
  // The width limit also keeps the value far from overflow. An unsigned "20240-01-01" stops after
  // 2024, and the next digit then fails as a missing dash.
  while (i < text.size() && is_digit(text[i]) && digits < max_digits) {
    value = value * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0) return err(std::string(kInvalid));
  return value;
}

Result<std::int64_t, std::string> read_year(std::string_view text, std::size_t& i) {
  skip_spaces(text, i);
  if (i >= text.size()) return err(std::string(kShort));
  // Without a sign the year has at most four digits; a sign allows longer ones.
  if (text[i] != '+' && text[i] != '-') return read_number(text, i, 4);
  const bool negative = text[i] == '-';
  ++i;
  if (i >= text.size()) return err(std::string(kShort));
  if (!is_digit(text[i])) return err(std::string(kInvalid));
  std::int64_t value = 0;
  while (i < text.size() && is_digit(text[i])) {
    value = value * 10 + (text[i] - '0');
    // Tested at each digit, so a long run of digits stops well before it could overflow.
    if (value > 1'000'000'000) return err(std::string(kRange));
    ++i;
  }
  return negative ? -value : value;
}

// Does not skip spaces, so "2024 -03-01" is refused, while "2024- 03-01" passes because
// read_number skips them.
Result<void, std::string> expect_dash(std::string_view text, std::size_t& i) {
  if (i >= text.size()) return err(std::string(kShort));
  if (text[i] != '-') return err(std::string(kInvalid));
  ++i;
  return {};
}

}  // namespace

Result<CivilDate, std::string> parse_naive_date(std::string_view text) {
  std::size_t i = 0;
  std::int64_t year = 0, month = 0, day = 0;
  NVS_TRY_ASSIGN(year, read_year(text, i));
  NVS_TRY(expect_dash(text, i));
  NVS_TRY_ASSIGN(month, read_number(text, i, 2));
  NVS_TRY(expect_dash(text, i));
  NVS_TRY_ASSIGN(day, read_number(text, i, 2));
  skip_spaces(text, i);
  if (i < text.size()) return err(std::string("trailing input"));
  // Must come before the cast to 32 bits, which could otherwise change the year.
  if (year < kMinYear || year > kMaxYear) return err(std::string(kRange));
  CivilDate date{static_cast<std::int32_t>(year), static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day)};
  if (!is_valid_civil_date(date)) return err(std::string(kRange));
  return date;
}

Result<CivilDate, std::string> deserialize_naive_date_value(const Json& value) {
  if (!value.is_string()) return err(invalid_type_text(value, "a formatted date string"));
  return parse_naive_date(value.get_ref<const std::string&>());
}

}  // namespace nvs::network
