/*
 * Cuts text lines into trimmed fields, folds headings to a plain comparable form and reads
 * calendar dates leniently. The date reader walks one position through the text: skip_space,
 * number and dash each advance it and leave it at the first byte they don't take. The first
 * failing step decides the message, so the order of the checks is part of the result. Text that
 * runs out early is told apart from text holding a wrong character.
 */
#include "core/text_fields.h"
#include "core/json_read.h"

#include "core/utf8.h"


namespace nvs::text {

namespace {

// Empty fields are kept: "a;;b;" gives "a", "", "b" and "", and an empty line gives one empty
// field.
std::vector<std::string> split_trimmed(std::string_view line, char sep) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = line.find(sep, start);
    const std::string_view field = line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    out.emplace_back(utf8::trim(field));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

void skip_space(std::string_view s, std::size_t& pos) {
  while (pos < s.size()) {
    const auto ch = utf8::decode_at(s, pos);
    if (!ch.valid || !utf8::is_white_space(ch.code)) return;
    pos += ch.length;
  }
}

// Reads between 1 and `max_digits` digits.
Result<std::int64_t, std::string> number(std::string_view s, std::size_t& pos, std::size_t max_digits) {
  if (pos >= s.size()) return err(std::string(kTooShort));
  std::int64_t v = 0;
  std::size_t n = 0;
  while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    // Tested before multiplying, since signed overflow is undefined: v * 10 + digit fits exactly
    // when v is at most (INT64_MAX - digit) / 10.
    if (v > (INT64_MAX - (s[pos] - '0')) / 10) return err(std::string(kOutOfRange));
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  // Something is there but it isn't a digit, unlike the end of input above.
  if (n == 0) return err(std::string(kInvalid));
  return v;
}

Result<void, std::string> dash(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return err(std::string(kTooShort));
  if (s[pos] != '-') return err(std::string(kInvalid));
  ++pos;
  return {};
}

}  // namespace

std::vector<std::string> split_semicolon_fields(std::string_view line) { return split_trimmed(line, ';'); }
std::vector<std::string> split_comma_fields(std::string_view line) { return split_trimmed(line, ','); }

std::string normalize_romma_header(std::string_view heading) {
  const std::string lower = utf8::lowercase(utf8::trim(heading));
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    const auto ch = utf8::decode_at(lower, i);
    const std::string_view bytes = std::string_view(lower).substr(i, ch.length);
    i += ch.length;
    // Drops inner white space too, so a heading written with or without spaces gives the same
    // text.
    if (ch.valid && utf8::is_white_space(ch.code)) continue;
    if (ch.code == U'à' || ch.code == U'â') out += 'a';
    else if (ch.code == U'è' || ch.code == U'é' || ch.code == U'ê') out += 'e';
    else out += bytes;
  }
  return out;
}

std::string normalize_short_romma_header(std::string_view heading, std::size_t max_chars) {
  // Lowering and folding never take a character away: the result is at least as long as this count.
  std::size_t visible = 0;
  // Stops at the first character over the limit, so a very long cell costs no more than its start,
  // apart from white space.
  for (std::size_t i = 0; i < heading.size() && visible <= max_chars;) {
    const auto ch = utf8::decode_at(heading, i);
    i += ch.length;
    if (!(ch.valid && utf8::is_white_space(ch.code))) ++visible;
  }
  if (visible > max_chars) return {};
  return normalize_romma_header(heading);
}

Result<CivilDate, std::string> parse_naive_date(std::string_view s) {
  std::size_t pos = 0;
  skip_space(s, pos);
  if (pos >= s.size()) return err(std::string(kTooShort));
  std::int64_t year = 0;
  // Only a signed year may have more than four digits. Without a sign "20245-01-01" stops after
  // 2024, and dash() then meets '5' and answers kInvalid.
  if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    ++pos;
    auto y = number(s, pos, SIZE_MAX);
    if (!y) return err(y.error());
    year = negative ? -*y : *y;
  } else {
    auto y = number(s, pos, 4);
    if (!y) return err(y.error());
    year = *y;
  }
  // Must come before the cast to 32 bits below, which would otherwise turn a huge year into a
  // different one.
  if (year < INT32_MIN || year > INT32_MAX) return err(std::string(kOutOfRange));
  if (auto d = dash(s, pos); !d) return err(d.error());
  skip_space(s, pos);
  auto month = number(s, pos, 2);
  if (!month) return err(month.error());
  if (*month < 1 || *month > 12) return err(std::string(kOutOfRange));
  if (auto d = dash(s, pos); !d) return err(d.error());
  skip_space(s, pos);
  auto day = number(s, pos, 2);
  if (!day) return err(day.error());
  // A first bound for any month; 30 February passes here and is refused by is_valid_civil_date
  // below.
  if (*day < 1 || *day > 31) return err(std::string(kOutOfRange));
  skip_space(s, pos);
  if (pos != s.size()) return err(std::string(kTooLong));
  const CivilDate date{static_cast<std::int32_t>(year), static_cast<std::uint32_t>(*month),
                       static_cast<std::uint32_t>(*day)};
  if (year < kMinYear || year > kMaxYear || !is_valid_civil_date(date)) return err(std::string(kOutOfRange));
  return date;
}

Result<CivilDate, std::string> deserialize_naive_date_value(const Json& value) {
  // Tested first because the string reference below may be taken only from a string.
  if (!value.is_string()) return err(invalid_type_text(value, "a formatted date string"));
  return parse_naive_date(value.get_ref<const std::string&>());
}

}  // namespace nvs::text
