/*
 * Reads UTF-8 one character at a time, and most of the code rests on decode_at, which returns a
 * code point and the number of bytes to step over. An invalid byte counts as one character of
 * length 1, so the walking loops move forward on any input. Validation, counting, cutting,
 * searching and trimming share that rule and so agree on where characters begin. ASCII shortcuts
 * in is_valid, trim and lowercase avoid decoding where a byte below 0x80 is already a whole
 * character. The views returned by trim and last_chars point into the caller's text, which must
 * outlive them.
 */
#include "core/utf8.h"

#include <glib.h>

#include <cstdint>
#include <cstring>

namespace nvs::utf8 {

namespace {

// Continuation bytes have the form 10xxxxxx, so the top two bits alone decide.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// True when the eight bytes from `pos` all have their high bit clear.
bool eight_ascii(std::string_view text, std::size_t pos) {
  std::uint64_t word = 0;
  // memcpy reads the word at any alignment. The caller must make sure that eight bytes remain
  // after `pos`.
  std::memcpy(&word, text.data() + pos, 8);
  return (word & 0x8080808080808080ull) == 0;
}

}  // namespace

// The lead byte fixes the length, its payload bits and the smallest code point allowed for that
// length; each continuation byte then adds six bits. For E2 82 AC, code goes 0x2, 0x82, 0x20AC.
// Each failure returns length 1, not the expected length, so the following bytes are examined
// again as possible starts.
Char decode_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  const Char bad{0xFFFD, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t code = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could only encode values below 0x80, which must take one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    code = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    code = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    code = b0 & 0x07;
    min = 0x10000;
  } else {
    return bad;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop below in
  // bounds.
  if (pos + len > text.size()) return bad;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(b)) return bad;
    code = (code << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past the Unicode range (F4 90
  // 80 80 gives 0x110000) and surrogates, which the lead byte ranges alone let through.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return bad;
  return {code, len, true};
}

bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // A file's text is mostly ASCII: skipped eight bytes at a time.
    while (pos + 8 <= text.size() && eight_ascii(text, pos)) pos += 8;
    // The skip can land exactly on the end, where decode_at must not be called.
    if (pos == text.size()) break;
    const Char c = decode_at(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

std::string lossy(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  // Each replaced byte grows to three, so this is a starting size and not a bound: "a\x80b" goes
  // from 3 bytes to 5.
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const Char c = decode_at(text, pos);
    if (c.valid)
      out.append(text.substr(pos, c.length));
    else
      out += "\xEF\xBF\xBD";
    pos += c.length;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // The count rises once per decoded character, so an invalid byte adds one.
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_at(text, pos).length;
  return count;
}

std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += decode_at(text, pos).length;
  return pos;
}

// Counts first, then skips total - n characters from the front. For "héllo" and n = 2, three
// characters (4 bytes) are skipped and "lo" remains. The early return keeps total - n from
// wrapping below zero.
std::string_view last_chars(std::string_view text, std::size_t n) {
  const std::size_t total = char_count(text);
  if (total <= n) return text;
  return text.substr(prefix_bytes(text, total - n));
}

bool is_hidden_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

namespace {

// True when a valid character of the text passes `test`.
bool contains_where(std::string_view text, bool (*test)(char32_t)) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Char c = decode_at(text, pos);
    // `valid` is tested first so that the U+FFFD standing for a bad byte never reaches `test`.
    if (c.valid && test(c.code)) return true;
    pos += c.length;
  }
  return false;
}

}  // namespace

bool contains_hidden_control(std::string_view text) { return contains_where(text, is_hidden_control); }

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool contains_white_space(std::string_view text) { return contains_where(text, is_white_space); }

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Char c = decode_at(text, begin);
    // An invalid byte counts as non-blank, here and in the forward walk, so trim keeps it.
    if (!c.valid || !is_white_space(c.code)) break;
    begin += c.length;
  }
  // An ASCII byte is always a whole character: trailing ASCII blanks are dropped from the end, and
  // an ASCII non-blank there ends the text. Only a non-ASCII tail needs the forward walk.
  std::size_t tail = text.size();
  while (tail > begin && static_cast<unsigned char>(text[tail - 1]) < 0x80) {
    const char c = text[tail - 1];
    // These are the ASCII members of is_white_space; the two sets must stay equal or the shortcut
    // and the walk would trim differently.
    if (c != ' ' && !(c >= 0x09 && c <= 0x0D)) return text.substr(begin, tail - begin);
    --tail;
  }
  // Walk forward and remember where the last non-blank character ends.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const Char c = decode_at(text, pos);
    pos += c.length;
    if (!c.valid || !is_white_space(c.code)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string lowercase(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lowercase(text);
  // g_utf8_strdown expects valid UTF-8, hence the repair first. Both GLib strings are newly
  // allocated and are freed once `out` holds its copy.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out(lower);
  g_free(lower);
  g_free(valid);
  return out;
}

// Splits the code point into six-bit groups behind a lead byte that tells the length: 0xE9 becomes
// C3 A9. The value is not checked, so the caller must pass a Unicode scalar value for the result
// to be valid UTF-8.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace nvs::utf8
