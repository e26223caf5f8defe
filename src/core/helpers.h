#pragma once
// Small helpers shared by every subsystem: import warnings, character-exact excerpts, the HTTP
// user agent, the UTC clock, label cleaning, URL query encoding and the text line iterator.

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace nvs {

// One warning about one line of an imported source.
struct ImportWarning {
  std::uint64_t line_number = 0;
  std::string raw_line;  // first 200 characters of the line, then "…" when it was longer
  std::string reason;    // French reason
};

bool operator==(const ImportWarning& a, const ImportWarning& b);

// {"line_number", "raw_line", "reason"} in this order.
void to_json(Json& j, const ImportWarning& w);

// Number of characters of a source line kept in a warning.
inline constexpr std::size_t kWarningLineChars = 200;

ImportWarning new_import_warning(std::uint64_t line_number, std::string_view line, std::string reason);
ImportWarning new_import_warning_static(std::uint64_t line_number, std::string_view line,
                                        std::string_view reason);

// Appends at most `n` characters (not bytes) of `src` to `dest`.
void push_first_chars(std::string& dest, std::string_view src, std::size_t n);

// The User-Agent header value of every outgoing HTTP client.
inline constexpr std::string_view kAppUserAgent = "Nivaloe/0.1 (usage personnel, non commercial)";

// Current UTC date-time, truncated to the whole second.
using UtcSeconds = std::chrono::sys_seconds;
UtcSeconds now_utc();

// A random version-4 UUID, 36-character lower-case hyphenated text.
std::string new_uuid_v4();

// Trims Unicode white space at both ends, then drops control characters (U+0000-U+001F,
// U+007F-U+009F), then keeps at most 40 characters. No second trim.
std::string sanitize_label(std::string_view text);

// A byte count in binary units: "1 Mio", "64 Kio", else "{n} octets".
std::string binary_size_text(std::uint64_t bytes);

// URL query form: A-Z a-z 0-9 - . _ ~ kept, every other byte written %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// Value of one hexadecimal digit (either case); -1 for any other character.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal text of an integer, independent of the locale.
template <std::integral T>
std::string to_decimal(T value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

// Decimal integers with an optional leading '+' (and '-' for the signed form), overflow refused.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// Line iterator: the next line of `text` from byte `pos`, cut at "\n" with one trailing "\r"
// removed; none at the end. A final "\n" yields no extra empty line. `pos` starts at 0.
std::optional<std::string_view> next_text_line(std::string_view text, std::size_t& pos);

// Every line of `text`, as next_text_line yields them.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace nvs
