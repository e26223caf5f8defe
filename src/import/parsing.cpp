/*
 * Turns import text into lines, fields and typed values: numbers with a unit, dates, times of day
 * and sampling intervals. Lines are cut first, then split into trimmed fields, and the cell
 * readers take one field or two and answer nullopt for what they cannot read. Several steps try a
 * narrow quick reading first and fall back to a general one, so both must agree on the texts they
 * share. Line and field views point into the caller's text or scratch buffer, which must outlive
 * them unchanged. A DateTextCache, when given, remembers the last date text so that a run of rows
 * on one day parses it once.
 */
#include "import/parsing.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/helpers.h"
#include "core/json_read.h"
#include "core/utf8.h"

namespace nvs::import {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes U+00A0, U+202F and U+0020 anywhere.
std::string drop_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
    } else if (s.compare(i, 2, "\xC2\xA0") == 0) {
      i += 2;
    } else if (s.compare(i, 3, "\xE2\x80\xAF") == 0) {
      i += 3;
    } else {
      // Other bytes are copied singly. Near the end compare sees a shorter piece, so a truncated
      // C2 or E2 sequence does not match and is kept as it stands.
      out += s[i++];
    }
  }
  return out;
}

// Folds only a to z, whatever the locale; bytes above ASCII must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Bounds a year before parse_date_text narrows it to 32 bits.
constexpr std::int64_t kMaxSignedDateValue = std::numeric_limits<std::int32_t>::max();

// Sets `len` whether or not the character is a space, since next_word uses it to step over the
// ones that are not. An invalid sequence never counts as white space.
bool is_unicode_space_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto ch = utf8::decode_at(s, pos);
  len = ch.length;
  return ch.valid && utf8::is_white_space(ch.code);
}

// ASCII bytes that separate the words of a date-time: white space and the capital T.
constexpr auto kWordBreaks = [] {
  std::array<bool, 128> breaks{};
  for (const unsigned char b : {'T', ' ', '\t', '\n', '\v', '\f', '\r'}) breaks[b] = true;
  return breaks;
}();

// `pos` must be inside `s`. The test against 0x80 keeps the index within the 128 entries of
// kWordBreaks; higher bytes are decoded as UTF-8.
inline bool is_ws_or_t(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    len = 1;
    return kWordBreaks[b];
  }
  return is_unicode_space_at(s, pos, len);
}

// The next word of `s` from `pos`, where white space and the capital T both separate.
std::optional<std::string_view> next_word(std::string_view s, std::size_t& pos) {
  // On return `pos` stands on the break after the word or at the end, so repeated calls walk the
  // text: "2024-03-05T14:30" gives "2024-03-05", then "14:30", then none. A lowercase t does not
  // separate.
  std::size_t len = 1;
  while (pos < s.size() && is_ws_or_t(s, pos, len)) pos += len;
  if (pos >= s.size()) return std::nullopt;
  const std::size_t start = pos;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (kWordBreaks[b]) break;
      ++pos;
    } else if (is_unicode_space_at(s, pos, len)) {
      break;
    } else {
      pos += len;
    }
  }
  return s.substr(start, pos - start);
}

}  // namespace

// Trims the front, then the back, and answers a view into `s` without copying. ASCII bytes are
// tested directly and only higher ones are decoded; an invalid sequence stops the trimming on its
// side.
std::string_view trim_ws_slow(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto b = static_cast<unsigned char>(s[begin]);
    if (b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        ++begin;
        continue;
      }
      break;
    }
    const auto ch = utf8::decode_at(s, begin);
    if (!ch.valid || !utf8::is_white_space(ch.code)) break;
    begin += ch.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        --end;
        continue;
      }
      break;
    }
    // The start of the last character: a byte that is not a continuation byte, at most 4 back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto ch = utf8::decode_at(s, start);
    // The decoded character must end exactly at `end`; otherwise the bytes before it belong to
    // something else, such as stray continuation bytes, and cutting at `start` would drop text
    // that is not white space.
    if (!ch.valid || start + ch.length != end || !utf8::is_white_space(ch.code)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Answers the full number of pieces even when it exceeds `max`, while writing at most `max` of
// them. A caller with room for 3 thus sees 4 for "1:2:3:4" and can refuse it. Empty text counts as
// one empty piece.
std::size_t split_parts(std::string_view text, char sep, std::string_view* out, std::size_t max) {
  std::size_t n = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    const std::string_view part =
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (n < max) out[n] = part;
    ++n;
    if (at == std::string_view::npos) return n;
    start = at + 1;
  }
}

std::string utf8_of(char32_t c) {
  std::string out;
  utf8::append(out, c);
  return out;
}

bool contains_letter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = utf8::decode_at(text, i);
    i += ch.length;
    if (ch.valid && g_unichar_isalpha(static_cast<gunichar>(ch.code))) return true;
  }
  return false;
}

// Drops leading byte order marks and turns CRLF and lone CR into LF, so "a\r\nb\rc" becomes
// "a\nb\nc". The result owns its bytes, unlike the views that split_lines makes from it.
std::string normalize_text(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t cr = text.find('\r', pos);
    if (cr == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, cr - pos));
    out += '\n';
    pos = cr + 1;
    // The line feed for this break is already written, so the LF of a CRLF pair is skipped;
    // keeping it would add an empty line.
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  return out;
}

// A final line feed does not open another line: "a\n\nb\n" gives "a", "" and "b". Only LF splits,
// and one CR before it is removed, so lone CRs must have gone through normalize_text first.
std::vector<std::string_view> split_lines(std::string_view prepared) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < prepared.size()) {
    std::size_t end = prepared.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? prepared.size() : end + 1;
    if (end == std::string_view::npos) end = prepared.size();
    std::string_view line = prepared.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = next;
  }
  return out;
}

std::vector<std::string_view> split_raw_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // With a limit of 0, list_head lists nothing and only answers the offset after the byte order
  // marks.
  walk_lines(text, list_head(text, 0).rest, 1, [&](std::uint64_t, std::string_view line) {
    out.push_back(line);
    return true;
  });
  return out;
}

// `rest` is an offset into the whole `text`, byte order marks included, so that the other walkers
// can carry on from it with the same text.
TextHead list_head(std::string_view text, std::size_t max_lines) {
  std::string_view body = text;
  while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  TextHead head;
  head.rest = static_cast<std::size_t>(body.data() - text.data());
  if (max_lines == 0) return head;
  head.rest = walk_lines(text, head.rest, 1, [&](std::uint64_t, std::string_view line) {
    // Refusing the line past the limit ends the walk. count_lines adds what it finds from `rest`
    // to the listed lines, so `rest` must be the start of the first line not listed, or a line
    // would be missed or counted twice.
    if (head.lines.size() == max_lines) return false;
    head.lines.push_back(line);
    return true;
  });
  return head;
}

// `head` must come from list_head on the same text, because its offset is applied to `text` here.
std::size_t count_lines(std::string_view text, const TextHead& head) {
  std::size_t n = head.lines.size();
  walk_lines(text, head.rest, 0, [&](std::uint64_t, std::string_view) { return ++n, true; });
  return n;
}

// Text without lines counts as blank. The walk stops at the first line that is not blank, as the
// assignment in the callback is also its answer.
bool all_blank(std::string_view text, const TextHead& head) {
  if (!std::all_of(head.lines.begin(), head.lines.end(), is_blank)) return false;
  bool blank = true;
  walk_lines(text, head.rest, 0, [&](std::uint64_t, std::string_view line) { return blank = is_blank(line); });
  return blank;
}

namespace {

// The next field of `line` from `start`, trimmed; a field opening with a double quote runs to its
// closing quote (delimiters inside it are kept, a doubled quote stands for one) and the rest up to
// the delimiter is kept after it. An unclosed quote is read as a plain field. Answers the position
// after the field's delimiter, or npos at the end of the line.
std::size_t next_field(std::string_view line, std::size_t start, std::string_view sep, std::string_view& field,
                       std::string& scratch) {
  // This delimiter is only a candidate, since it may lie inside quotes. For `"a;b";c` it is the
  // one at 2, but the quoted branch finds the closing quote at 4, takes the delimiter at 5 and
  // answers 6.
  const std::size_t at = line.find(sep, start);
  std::string_view plain = line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
  const std::string_view lead = trim_ws(plain);
  if (!lead.empty() && lead.front() == '"') {
    // `lead` is a view into `line`, so the pointer difference is the position of the opening
    // quote.
    const std::size_t open = static_cast<std::size_t>(lead.data() - line.data());
    std::size_t i = open + 1;
    bool doubled = false;
    std::size_t close = std::string_view::npos;
    while (i < line.size()) {
      const std::size_t q = line.find('"', i);
      if (q == std::string_view::npos) break;
      if (q + 1 < line.size() && line[q + 1] == '"') {
        // A doubled quote is content, not the end of the field; noting it here makes the field go
        // through `scratch`, where the pair is written as one.
        doubled = true;
        i = q + 2;
        continue;
      }
      close = q;
      break;
    }
    if (close != std::string_view::npos) {
      const std::size_t after = line.find(sep, close + 1);
      const std::string_view inner = line.substr(open + 1, close - open - 1);
      const std::string_view tail =
          line.substr(close + 1, after == std::string_view::npos ? std::string_view::npos : after - close - 1);
      const bool tail_blank = trim_ws(tail).empty();
      if (!doubled && tail_blank) {
        // Nothing needs rewriting, so the field stays a view into `line`.
        field = trim_ws(inner);
      } else {
        // Written into `scratch`, whose capacity was reserved for the whole line: no reallocation.
        const std::size_t from = scratch.size();
        // Copies the content with each doubled quote halved, then the text after the closing
        // quote: `"a""b" x` becomes `a"b x`.
        for (std::size_t k = 0; k < inner.size(); ++k) {
          scratch += inner[k];
          if (inner[k] == '"' && k + 1 < inner.size() && inner[k + 1] == '"') ++k;
        }
        if (!tail_blank) scratch.append(tail);
        field = trim_ws(std::string_view(scratch).substr(from));
      }
      return after == std::string_view::npos ? std::string_view::npos : after + sep.size();
    }
  }
  plain = trim_ws(plain);
  // Reached by a field whose closing quote was taken as half of a pair. In `"""` alone the last
  // two quotes form a pair and none is left to close, so the outer two are removed here and `"`
  // remains.
  if (plain.size() >= 2 && plain.front() == '"' && plain.back() == '"') plain = trim_ws(plain.substr(1, plain.size() - 2));
  field = plain;
  return at == std::string_view::npos ? std::string_view::npos : at + sep.size();
}

}  // namespace

// The views in `out` point into `line` or `scratch` and die with either, or at the next call that
// reuses `scratch`. An empty line gives one empty field and a trailing delimiter adds an empty
// last one. Splitting stops at `max_fields`, leaving the rest of the line unread.
void split_field_views(std::string_view line, char32_t delimiter, std::vector<std::string_view>& out,
                       std::string& scratch, std::size_t max_fields) {
  out.clear();
  if (max_fields == 0) return;
  // Without any double quote, the fields are the trimmed pieces between one-byte delimiters.
  if (delimiter < 0x80) {
    const char sep = static_cast<char>(delimiter);
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* field = begin;
    bool quoted = false;
    for (const char* p = begin; p != end; ++p) {
      if (*p == sep) {
        out.push_back(trim_ws(std::string_view(field, static_cast<std::size_t>(p - field))));
        if (out.size() == max_fields) return;
        field = p + 1;
      } else if (*p == '"') {
        // A quote may hide delimiters, so the quick split is given up and the line is read again
        // from its start. Fields already complete when `max_fields` is reached are returned before
        // any later quote is seen.
        quoted = true;
        break;
      }
    }
    if (!quoted) {
      out.push_back(trim_ws(std::string_view(field, static_cast<std::size_t>(end - field))));
      return;
    }
    out.clear();
  }
  scratch.clear();
  // Each field writes at most the bytes it occupies in the line, so this capacity is enough for
  // all of them. Growing the buffer midway would move it and leave earlier views dangling.
  scratch.reserve(line.size());
  const std::string enc = utf8_of(delimiter);
  std::size_t start = 0;
  for (;;) {
    std::string_view field;
    start = next_field(line, start, enc, field, scratch);
    out.push_back(field);
    if (start == std::string_view::npos || out.size() == max_fields) return;
  }
}

// Uses the same reader as split_field_views, so delimiters inside quotes do not count and an empty
// line has one field. Unlike there, no limit applies.
std::size_t count_fields(std::string_view line, char32_t delimiter) {
  std::string scratch;  // holds one field at a time
  const std::string enc = utf8_of(delimiter);
  std::size_t n = 0;
  std::size_t start = 0;
  for (;;) {
    std::string_view field;
    scratch.clear();
    start = next_field(line, start, enc, field, scratch);
    ++n;
    if (start == std::string_view::npos) return n;
  }
}

// Estimates the number of filled lines from `offset` on by sampling up to 1000 lines and assuming
// the rest are as long on average. If the sample holds 1000 filled lines in 40,000 bytes and
// 1,000,000 bytes remain in all, it answers 1,000,000 / 40 + 1 = 25,001. An estimate for reserving
// or progress, not a count.
std::size_t expected_lines(std::string_view text, std::size_t offset) {
  constexpr std::size_t kSampled = 1000;
  std::size_t seen = 0, filled = 0, bytes = 0;
  const std::size_t end = walk_lines(text, offset, 1, [&](std::uint64_t, std::string_view line) {
    // Blank lines use up the sample too, though only filled ones enter the average.
    if (seen++ == kSampled) return false;
    if (!is_blank(line)) ++filled;
    return true;
  });
  bytes = end - offset;
  // Leaves before the division by `filled`; a sample of blank lines gives no length to go by.
  if (filled == 0 || bytes == 0) return 0;
  return static_cast<std::size_t>((text.size() - offset) / std::max<std::size_t>(1, bytes / filled)) + 1;
}

void split_fields_into(std::string_view line, char32_t delimiter, std::vector<std::string>& out) {
  std::vector<std::string_view> views;
  std::string scratch;
  split_field_views(line, delimiter, views, scratch, kMaxLineFields);
  // Copies the fields into strings while `scratch` is still alive, since quoted ones may point
  // into it.
  out.assign(views.begin(), views.end());
}

std::vector<std::string> split_fields(std::string_view line, char32_t delimiter) {
  std::vector<std::string> out;
  split_fields_into(line, delimiter, out);
  return out;
}

// Both limits are included; NaN and infinities are refused.
bool plausible_celsius(double value) {
  return std::isfinite(value) && value >= kPlausibleMinCelsius && value <= kPlausibleMaxCelsius;
}

// The limits are written out in the message, not taken from the constants plausible_celsius
// compares with, so they must be changed together.
std::string implausible_temperature_reason(std::uint64_t column_number, std::string_view cell) {
  return "température hors de la plage plausible (\u221290 à 70 °C) dans la colonne " + std::to_string(column_number) +
         " (« " + quoted_excerpt(cell) + " »)";
}

std::string unreadable_temperature_reason(std::uint64_t column_number, std::string_view cell) {
  return "température illisible dans la colonne " + std::to_string(column_number) + " (« " + quoted_excerpt(cell) + " »)";
}

// Checks the whole shape before converting, because from_chars alone would accept "inf" or "nan"
// and stop quietly at trailing text. Accepts "5.", ".5" and "+1e3"; refuses ".", "1e" and anything
// with a comma or a space.
std::optional<double> parse_plain_decimal(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // The sign is left out of what from_chars reads and applied at the end.
  const std::size_t body = i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so one on either side is enough.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars takes no '+', neither before the number nor a sign of its own here.
  std::string_view num = s.substr(body);
  double value = 0;
  const auto res = std::from_chars(num.data(), num.data() + num.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow (a negative exponent) reads as zero; overflow is not finite.
    const auto e = num.find_first_of("eE");
    // The same error code covers both directions, so the sign of the exponent tells them apart:
    // "1e-400" reads as 0 and "1e400" as none.
    if (e == std::string_view::npos || num.size() <= e + 1 || num[e + 1] != '-') return std::nullopt;
    value = 0;
  } else if (res.ec != std::errc() || res.ptr != num.data() + num.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

namespace {

// A number written as digits with at most one decimal point or comma and an optional minus sign,
// fifteen digits at most: exact as a quotient of two doubles, so read here without the general
// reader. None for anything else.
std::optional<double> short_decimal(std::string_view t) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                       1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) i = 1;
  std::uint64_t mantissa = 0;
  std::size_t digits = 0, fraction = 0;
  bool mark = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (is_digit(c)) {
      // May wrap on a very long run of digits, which does no harm: such a text is refused by its
      // digit count before the value is used.
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
      if (mark) ++fraction;
    } else if ((c == '.' || c == ',') && !mark) {
      mark = true;
    } else {
      return std::nullopt;
    }
  }
  // Fifteen digits stay below 2^53, so the mantissa converts exactly, and `fraction` can never
  // exceed the last index of kPowers. For "-12,5" the mantissa is 125 and the fraction 1, giving
  // 125 / 10 = 12.5, then negated.
  if (digits == 0 || digits > 15) return std::nullopt;
  const double value = static_cast<double>(mantissa) / kPowers[fraction];
  return negative ? -value : value;
}

}  // namespace

// `unit` is both input and output: a suffix sets it only while it is Unstated, and a plain number
// leaves it alone. A scale given by the caller therefore wins over the one in the cell. It can be
// set even when the answer is none.
std::optional<double> parse_numeric_value(std::string_view cell, TemperatureUnit& unit) {
  std::string_view t = trim_ws(cell);
  if (auto v = short_decimal(t)) return v;
  // Takes what short_decimal leaves: a plus sign, an exponent or more than fifteen digits.
  if (auto v = parse_plain_decimal(t)) return v;
  if (t.empty()) return std::nullopt;
  // Longer suffixes stand before the shorter ones they end with, so "°C" goes in one step.
  static constexpr std::string_view kSuffixes[] = {"°C", "℃", "°F", "℉", "%RH", "%rh", "%Rh",
                                                   "RH", "rh", "%",  "C", "F", "°"};
  // Runs parallel to kSuffixes by index; an entry added to one needs its partner in the other.
  static constexpr TemperatureUnit kScales[] = {
      TemperatureUnit::Celsius,  TemperatureUnit::Celsius,    TemperatureUnit::Fahrenheit, TemperatureUnit::Fahrenheit,
      TemperatureUnit::Unstated, TemperatureUnit::Unstated,   TemperatureUnit::Unstated,   TemperatureUnit::Unstated,
      TemperatureUnit::Unstated, TemperatureUnit::Unstated,   TemperatureUnit::Celsius,    TemperatureUnit::Fahrenheit,
      TemperatureUnit::Unstated};
  // No suffix ends with a digit.
  if (!is_digit(t.back())) {
    for (std::size_t i = 0; i < std::size(kSuffixes); ++i) {
      if (!t.ends_with(kSuffixes[i])) continue;
      // The loop goes on with the shortened text, so split suffixes go one after the other: "45 %
      // rh" loses "rh", then "%", and leaves "45". In "21 ° C" the C sets Celsius, and the later
      // "°" cannot undo it.
      t = trim_ws(t.substr(0, t.size() - kSuffixes[i].size()));
      if (unit == TemperatureUnit::Unstated) unit = kScales[i];
    }
  }
  // Spaces go first; the text is copied only when it holds some.
  std::string spaced;
  std::string_view s = t;
  if (t.find(' ') != std::string_view::npos || t.find("\xC2\xA0") != std::string_view::npos ||
      t.find("\xE2\x80\xAF") != std::string_view::npos) {
    spaced = drop_spaces(t);
    s = spaced;
  }
  if (s.empty()) return std::nullopt;
  // No missing-value mark holds a digit.
  if (s.size() <= 5 && s.find_first_of("0123456789") == std::string_view::npos) {
    static constexpr std::string_view kMissing[] = {"-", "?", "--", "---", "NA", "N/A", "ERR", "ERROR", "NULL", "NONE"};
    for (auto mark : kMissing)
      if (ascii_iequals(s, mark)) return std::nullopt;
  }
  // A comma is a thousands separator next to a point, else the decimal mark; plus signs go.
  const bool has_point = s.find('.') != std::string::npos;
  // The rewritten text is never longer than `s`, so either buffer holds it, and ordinary cells
  // need no allocation.
  char small[64];
  std::string large;
  char* out = small;
  if (s.size() > sizeof small) {
    large.resize(s.size());
    out = large.data();
  }
  std::size_t n = 0;
  for (char c : s) {
    // "1,234.5" becomes "1234.5" and "+21,5" becomes "21.5". Several commas without a point, as in
    // "1,234,567", become several points, which the decimal reader refuses.
    if (c == ',') {
      if (!has_point) out[n++] = '.';
    } else if (c != '+') {
      out[n++] = c;
    }
  }
  return parse_plain_decimal(std::string_view(out, n));
}

// The value stays in the scale of the cell; nothing is converted here.
std::optional<TemperatureCell> parse_temperature_cell(std::string_view cell) {
  TemperatureCell out;
  const auto value = parse_numeric_value(cell, out.unit);
  if (!value) return std::nullopt;
  out.value = *value;
  return out;
}

// Preference decides, not position: a text with both '/' and '.' is split at '/'. Answers 0 when
// there is none.
char date_separator(std::string_view text) {
  for (const char sep : {'-', '/', '.'})
    if (text.find(sep) != std::string_view::npos) return sep;
  return 0;
}

// Needs exactly three parts. A first part of four characters means year, month, day whatever
// `order` says; otherwise the year comes last and `order` settles only the dates that read both
// ways.
std::optional<CivilDate> parse_date_text(std::string_view text, store::DateOrder order) {
  const std::string_view t = trim_ws(text);
  const char sep = date_separator(t);
  if (sep == 0) return std::nullopt;
  std::string_view parts[3];
  if (split_parts(t, sep, parts, 3) != 3) return std::nullopt;
  const std::string_view p0 = trim_ws(parts[0]), p1 = trim_ws(parts[1]), p2 = trim_ws(parts[2]);
  const auto first = parse_signed_decimal(p0);
  const auto second = parse_unsigned_decimal(p1);
  const auto third = parse_signed_decimal(p2);
  if (!first || !second || !third) return std::nullopt;
  std::int64_t year = 0, month = 0, day = 0;
  if (utf8::char_count(p0) == 4) {
    year = *first;
    if (*second > 12) return std::nullopt;
    month = static_cast<std::int64_t>(*second);
    day = *third;
  } else {
    const std::int64_t a = *first;
    // Keeps the conversion to a signed number in range; a value this large is no day or month.
    if (*second > 1'000'000) return std::nullopt;
    const auto b = static_cast<std::int64_t>(*second);
    // A number above 12 can only be the day, so it overrides `order`: "25/03/2024" and
    // "03/25/2024" are both 25 March. "03/05/2024" is left to `order`. If both exceed 12, the
    // month check below refuses the date.
    if (a > 12) {
      day = a;
      month = b;
    } else if (b > 12) {
      month = a;
      day = b;
    } else if (order == store::DateOrder::DayFirst) {
      day = a;
      month = b;
    } else {
      month = a;
      day = b;
    }
    year = *third;
    // Only a year written with one or two characters gets a century: "69" becomes 2069 and "70"
    // becomes 1970.
    if (p2.size() <= 2 && year >= 0 && year <= 99) year += year <= 69 ? 2000 : 1900;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (year < kMinYear || year > kMaxYear || year > kMaxSignedDateValue) return std::nullopt;
  const CivilDate date{static_cast<std::int32_t>(year), static_cast<std::uint32_t>(month),
                       static_cast<std::uint32_t>(day)};
  // The checks above allow day 31 in every month; this one refuses dates such as 31 April or 29
  // February of a common year.
  if (!is_valid_civil_date(date)) return std::nullopt;
  return date;
}

namespace {

// "h:m" or "h:m:s" in plain digits (none for any other text), read as the general reader reads it.
std::optional<std::optional<TimeOfDay>> plain_time(std::string_view t) {
  // The two levels of the answer differ: an outer none means the text has another form and goes to
  // the general reader, while an inner none means the form fits but the time does not exist, as in
  // "25:00", and is final.
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t count = 0, digits = 0;
  for (const char c : t) {
    if (is_digit(c)) {
      // Nine digits per part cannot overflow; longer parts go to the general reader.
      if (++digits > 9) return std::nullopt;
      parts[count] = parts[count] * 10 + static_cast<std::uint64_t>(c - '0');
    } else if (c == ':' && digits > 0 && count < 2) {
      ++count;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || count == 0) return std::nullopt;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::optional<TimeOfDay>();
  return std::optional<TimeOfDay>(TimeOfDay{static_cast<std::uint32_t>(parts[0]), static_cast<std::uint32_t>(parts[1]),
                                            static_cast<std::uint32_t>(parts[2])});
}

}  // namespace

// Also reads an hour alone, spaces around the parts, fractions of a second and AM or PM: "2:30 PM"
// gives 14:30:00 and "14" gives 14:00:00.
std::optional<TimeOfDay> parse_time_text(std::string_view text) {
  std::string_view t = trim_ws(text);
  if (t.empty()) return std::nullopt;
  if (auto plain = plain_time(t)) return *plain;
  bool twelve = false, pm = false;
  if (t.size() >= 2 && (ends_with_ascii_ci(t, "AM") || ends_with_ascii_ci(t, "PM"))) {
    twelve = true;
    pm = ends_with_ascii_ci(t, "PM");
    t = trim_ws(t.substr(0, t.size() - 2));
  }
  std::string_view parts[3];
  const std::size_t count = split_parts(t, ':', parts, 3);
  if (count > 3) return std::nullopt;
  const auto h = parse_unsigned_decimal(trim_ws(parts[0]));
  if (!h) return std::nullopt;
  std::uint64_t m = 0, s = 0;
  if (count >= 2) {
    const auto mv = parse_unsigned_decimal(trim_ws(parts[1]));
    if (!mv) return std::nullopt;
    m = *mv;
  }
  if (count == 3) {
    std::string_view sec = trim_ws(parts[2]);
    // Cuts the fraction without rounding, so "05.900" is 5 seconds. Without a mark the position is
    // npos and the whole part is kept.
    sec = sec.substr(0, sec.find_first_of(".,"));
    const auto sv = parse_unsigned_decimal(sec);
    if (!sv) return std::nullopt;
    s = *sv;
  }
  std::uint64_t hour = *h;
  if (twelve) {
    // Twelve counts as zero before the afternoon is added, so 12 AM is 0 and 12 PM is 0 + 12 = 12.
    if (hour == 12) hour = 0;
    if (pm) {
      // Stops a huge hour from wrapping round to a small, valid one when 12 is added.
      if (hour > 100) return std::nullopt;
      hour += 12;
    }
  }
  if (hour > 23 || m > 59 || s > 59) return std::nullopt;
  return TimeOfDay{static_cast<std::uint32_t>(hour), static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(s)};
}

std::optional<NaiveDateTime> naive_at(CivilDate date, TimeOfDay time) {
  if (!is_valid_civil_date(date)) return std::nullopt;
  // A valid date lies within the representable years, so every time of it does too.
  return NaiveDateTime{days_from_civil(date) * kSecondsPerDay + time.hour * 3600 + time.minute * 60 + time.second, 0};
}

// Text, order, date, day number and the flag are replaced together on a miss and describe the same
// reading. A text that is no date is remembered as well, so repeating it costs no second parse.
std::optional<CivilDate> parse_date_text(std::string_view text, store::DateOrder order, DateTextCache& cache) {
  if (cache.filled && cache.order == order && cache.text == text) return cache.date;
  cache.date = parse_date_text(text, order);
  // The 0 for a missing date is a filler; datetime_cell leaves before using it.
  cache.days = cache.date ? days_from_civil(*cache.date) : 0;
  cache.order_dependent = false;
  // Only when day and month are both at most 12 and differ can the other order give another date.
  // The second parse settles it: "03/05/2024" depends on the order, "2024-03-05" does not.
  if (cache.date && cache.date->day <= 12 && cache.date->month <= 12 && cache.date->day != cache.date->month) {
    const auto other = order == store::DateOrder::DayFirst ? store::DateOrder::MonthFirst : store::DateOrder::DayFirst;
    cache.order_dependent = parse_date_text(text, other) != cache.date;
  }
  cache.text.assign(text);
  cache.order = order;
  cache.filled = true;
  // Rises on each miss and stays the same on a hit, so a change shows that the entry was replaced.
  ++cache.fills;
  return cache.date;
}

namespace {

std::optional<NaiveDateTime> datetime_cell(std::string_view cell, store::DateOrder order, DateTextCache* cache) {
  std::string_view t = trim_ws(cell);
  // A trailing Z is removed without any shift: "2024-03-05T14:30Z" reads as 14:30, like the same
  // text without it.
  if (!t.ends_with('T'))
    while (t.ends_with('Z')) t.remove_suffix(1);
  std::size_t pos = 0;
  const auto first = next_word(t, pos);
  if (!first) return std::nullopt;
  const auto date = cache ? parse_date_text(*first, order, *cache) : parse_date_text(*first, order);
  if (!date) return std::nullopt;
  // A cell with only a date keeps this default time.
  TimeOfDay time;
  if (const auto second = next_word(t, pos)) {
    std::optional<TimeOfDay> tm;
    std::size_t more = pos;
    // More than one word after the date occurs when AM or PM stands apart: "2:30" and "PM" are
    // joined to "2:30 PM" for parse_time_text.
    if (auto third = next_word(t, more)) {
      // Several words are read joined by single spaces.
      std::string joined(*second);
      do {
        joined += ' ';
        joined += *third;
      } while ((third = next_word(t, more)));
      tm = parse_time_text(joined);
    } else {
      tm = parse_time_text(*second);
    }
    if (!tm) return std::nullopt;
    time = *tm;
  }
  // A date read through the cache is valid and its day number known.
  if (cache) return NaiveDateTime{cache->days * kSecondsPerDay + time.hour * 3600 + time.minute * 60 + time.second, 0};
  return naive_at(*date, time);
}

// Both cells must be readable: an empty time cell gives none, whereas datetime_cell accepts a date
// alone.
std::optional<NaiveDateTime> date_and_time_cells(std::string_view date_cell, std::string_view time_cell,
                                                       store::DateOrder order, DateTextCache* cache) {
  const auto date = cache ? parse_date_text(date_cell, order, *cache) : parse_date_text(date_cell, order);
  if (!date) return std::nullopt;
  const auto time = parse_time_text(time_cell);
  if (!time) return std::nullopt;
  return naive_at(*date, *time);
}

}  // namespace

std::optional<NaiveDateTime> parse_datetime_cell(std::string_view cell, store::DateOrder order) {
  return datetime_cell(cell, order, nullptr);
}
// `cache` is rewritten on a miss, so threads parsing at the same time each need their own.
std::optional<NaiveDateTime> parse_datetime_cell(std::string_view cell, store::DateOrder order, DateTextCache& cache) {
  return datetime_cell(cell, order, &cache);
}
std::optional<NaiveDateTime> parse_date_and_time_cells(std::string_view date_cell, std::string_view time_cell,
                                                       store::DateOrder order) {
  return date_and_time_cells(date_cell, time_cell, order, nullptr);
}
std::optional<NaiveDateTime> parse_date_and_time_cells(std::string_view date_cell, std::string_view time_cell,
                                                       store::DateOrder order, DateTextCache& cache) {
  return date_and_time_cells(date_cell, time_cell, order, &cache);
}

// Answers whole seconds. "00:10:00" gives 600, "10:30" is minutes and seconds and gives 630, "1,5
// h" gives 5400. Zero is passed on, so a caller that needs a positive interval must check for it.
std::optional<std::int64_t> parse_sample_interval(std::string_view text) {
  const std::string_view trimmed = trim_ws(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = utf8::lowercase(trimmed);
  const std::string_view t = lower;
  if (t.find(':') != std::string_view::npos) {
    std::string_view parts[3];
    const std::size_t count = split_parts(t, ':', parts, 3);
    if (count != 2 && count != 3) return std::nullopt;
    std::vector<std::int64_t> v;
    for (std::size_t i = 0; i < count; ++i) {
      const auto n = parse_signed_decimal(trim_ws(parts[i]));
      if (!n) return std::nullopt;
      v.push_back(*n);
    }
    // Overflow-checked: h * 3600 + m * 60 + s, or m * 60 + s.
    const std::int64_t unit[3] = {3600, 60, 1};
    // With two parts the hour factor is skipped, so the first part counts minutes.
    const std::size_t first_unit = v.size() == 2 ? 1 : 0;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::int64_t term = 0;
      if (__builtin_mul_overflow(v[i], unit[first_unit + i], &term)) return std::nullopt;
      if (__builtin_add_overflow(total, term, &total)) return std::nullopt;
    }
    return total;
  }
  std::size_t n = 0;
  while (n < t.size() && (is_digit(t[n]) || t[n] == ',' || t[n] == '.')) ++n;
  std::string num(t.substr(0, n));
  for (auto& c : num)
    if (c == ',') c = '.';
  const auto value = parse_plain_decimal(num);
  if (!value) return std::nullopt;
  const std::string_view unit = trim_ws(t.substr(n));
  static constexpr std::string_view kSeconds[] = {"", "s", "sec", "secs", "second", "seconds", "seconde", "secondes"};
  static constexpr std::string_view kMinutes[] = {"m", "min", "mins", "minute", "minutes"};
  static constexpr std::string_view kHours[] = {"h", "hr", "hour", "hours", "heure", "heures"};
  // Zero stands for an unknown unit, since each known one sets a positive factor.
  double factor = 0;
  for (auto u : kSeconds)
    if (unit == u) factor = 1;
  for (auto u : kMinutes)
    if (unit == u) factor = 60;
  for (auto u : kHours)
    if (unit == u) factor = 3600;
  if (factor == 0) return std::nullopt;
  const double seconds = std::round(*value * factor);
  // The bounds lie just inside the 64-bit range, about 9.22e18; converting a larger double would
  // be undefined.
  if (!std::isfinite(seconds) || seconds >= 9.2e18 || seconds <= -9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

std::vector<std::string> collect_whitespace_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // npos means that no word is open. Runs of white space therefore give no empty tokens.
  std::size_t word = std::string_view::npos;
  while (i < text.size()) {
    const auto ch = utf8::decode_at(text, i);
    const bool ws = ch.valid && utf8::is_white_space(ch.code);
    if (ws) {
      if (word != std::string_view::npos) out.emplace_back(text.substr(word, i - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += ch.length;
  }
  // A word that reaches the end of the text has no space after it to close it.
  if (word != std::string_view::npos) out.emplace_back(text.substr(word));
  return out;
}

// Compares whole characters, so bytes inside another character are never replaced, and invalid
// bytes are copied unchanged.
std::string replace_char_with_text(std::string_view text, char32_t c, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = utf8::decode_at(text, i);
    if (ch.valid && ch.code == c) out += replacement;
    else out += text.substr(i, ch.length);
    i += ch.length;
  }
  return out;
}

}  // namespace nvs::import
