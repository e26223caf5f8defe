/*
 * Gathers small text, number, clock and identifier functions that keep no state between calls.
 * Both warning constructors cut their line through the same excerpt function, text_lines repeats
 * next_text_line until it yields none, and the signed parser handles the sign and range around the
 * unsigned one. Parsers report bad input as an empty optional, not as an exception.
 */
#include "core/helpers.h"

#include <openssl/rand.h>

#include <limits>
#include <random>

#include "core/utf8.h"

namespace nvs {

bool operator==(const ImportWarning& a, const ImportWarning& b) {
  return a.line_number == b.line_number && a.raw_line == b.raw_line && a.reason == b.reason;
}

void to_json(Json& j, const ImportWarning& w) {
  j = Json::object();
  j["line_number"] = w.line_number;
  j["raw_line"] = w.raw_line;
  j["reason"] = w.reason;
}

// The cut falls at the byte length of the first `n` characters, so no multi-byte character is
// split.
void push_first_chars(std::string& dest, std::string_view src, std::size_t n) {
  dest.append(src.substr(0, utf8::prefix_bytes(src, n)));
}

namespace {

std::string cut_warning_line(std::string_view line) {
  std::string raw;
  push_first_chars(raw, line, kWarningLineChars);
  // Fewer bytes kept than given means something was cut: a line of 200 characters gets no mark,
  // one of 201 gets 200 and the "…".
  if (raw.size() < line.size()) raw += "…";
  return raw;
}

}  // namespace

ImportWarning new_import_warning(std::uint64_t line_number, std::string_view line, std::string reason) {
  return ImportWarning{line_number, cut_warning_line(line), std::move(reason)};
}

ImportWarning new_import_warning_static(std::uint64_t line_number, std::string_view line,
                                        std::string_view reason) {
  return ImportWarning{line_number, cut_warning_line(line), std::string(reason)};
}

// floor rounds towards the past, also for times before 1970, where a plain cast would round
// towards zero.
UtcSeconds now_utc() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

std::string sanitize_label(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  std::string out;
  std::size_t kept = 0;
  // The limit counts kept characters, so dropped control characters do not use up the 40.
  for (std::size_t pos = 0; pos < trimmed.size() && kept < 40;) {
    const utf8::Char c = utf8::decode_at(trimmed, pos);
    // An invalid byte sequence is not taken for a control character: its bytes are copied as they
    // stand.
    const bool control = c.valid && (c.code <= 0x1F || (c.code >= 0x7F && c.code <= 0x9F));
    if (!control) {
      out.append(trimmed.substr(pos, c.length));
      ++kept;
    }
    pos += c.length;
  }
  return out;
}

// Only exact multiples use a larger unit: 1048576 gives "1 Mio", 65536 "64 Kio", 1536 "1536
// octets". Zero divides evenly by both, hence the explicit test that sends it to "0 octets".
std::string binary_size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " Mio";
  if (bytes != 0 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " Kio";
  return std::to_string(bytes) + " octets";
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, since a negative `char` would give a negative index into kHex. "é" is C3 A9 in
    // UTF-8 and becomes "%C3%A9".
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

// "a\r\nb" yields "a" and moves `pos` to 3, then "b" and moves it to 4, then none. The lines are
// views into `text`, which must outlive them.
std::optional<std::string_view> next_text_line(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const std::size_t nl = text.find('\n', pos);
  const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
  std::string_view line = text.substr(pos, end - pos);
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (auto line = next_text_line(text, pos)) lines.push_back(*line);
  return lines;
}

std::string new_uuid_v4() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success; after a failure the loop overwrites all 16 bytes.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  // Byte 6 gets version 4 in its high half, byte 8 the variant bits 10, so its first digit is 8,
  // 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // 18446744073709551616 is refused here at its last digit: 18446744073709551610 still fits,
    // adding 6 does not.
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) || __builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The unsigned parser accepts a leading '+', so without this test "-+5" would read as -5.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto mag = parse_unsigned_decimal(text);
  if (!mag) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*mag > kMax + 1) return std::nullopt;
    // The smallest value has magnitude kMax + 1, which does not fit the signed type, so it is
    // returned directly instead of by negation.
    return *mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*mag);
  }
  if (*mag > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*mag);
}

}  // namespace nvs
