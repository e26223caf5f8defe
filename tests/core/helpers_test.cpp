/*
 * Checks the shared text helpers, mostly with tables of inputs and expected outputs run through
 * one loop. Lengths and limits are counted in Unicode characters, not bytes, so many rows use
 * letters of two or more bytes to tell the two apart. The import warning, the label cleaner and
 * the UTF-8 functions all depend on that count, while percent encoding works byte by byte.
 */
#include "core/helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"

namespace nvs {
namespace {

// The unit may take several bytes: repeat("é", 250) is 250 characters but 500 bytes. A count of
// zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ImportWarning, LineIsCutAt200Characters) {
  struct Case {
    std::string line;
    std::string raw_line;
  };
  // The ellipsis comes on top of the 200 characters kept, and only when something was cut. With
  // 199 "€" and "ab" there are 201 characters: "a" is the 200th and stays, "b" gives way to the
  // ellipsis.
  const std::vector<Case> cases = {
      {"", ""},
      {repeat("a", 200), repeat("a", 200)},
      {repeat("a", 201), repeat("a", 200) + "…"},
      {repeat("é", 250), repeat("é", 200) + "…"},  // 400 bytes kept, not 200
      {repeat("é", 200), repeat("é", 200)},
      {repeat("€", 199) + "ab", repeat("€", 199) + "a…"},
      {"  ;12,5;\r", "  ;12,5;\r"},  // not trimmed
  };
  for (const auto& c : cases) {
    const ImportWarning w = new_import_warning(7, c.line, "raison");
    EXPECT_EQ(w.raw_line, c.raw_line) << c.line.size() << " bytes";
    EXPECT_EQ(w.line_number, 7u);
    EXPECT_EQ(w.reason, "raison");
    EXPECT_EQ(new_import_warning_static(7, c.line, "raison"), w);
  }
  EXPECT_EQ(utf8::char_count(new_import_warning(1, repeat("é", 250), "r").raw_line), 201u);
}

TEST(ImportWarning, JsonKeysInOrder) {
  const Json j = new_import_warning(3, "x;y", "Température illisible");
  EXPECT_EQ(j.dump(), R"({"line_number":3,"raw_line":"x;y","reason":"Température illisible"})");
}

TEST(PushFirstChars, CountsCharactersNotBytes) {
  struct Case {
    std::string dest;
    std::string src;
    std::size_t n;
    std::string expected;
  };
  // The count limits what is added, not the final length: "x" with 2 becomes "xab". The
  // thermometer is followed by a variation selector, a character of its own, so a count of 1
  // leaves the selector behind.
  const std::vector<Case> cases = {
      {"", "abc", 0, ""},
      {"x", "abc", 2, "xab"},
      {"", "abc", 10, "abc"},
      {"", "ééé", 2, "éé"},
      {"> ", "🌡️ froid", 1, "> 🌡"},
      {"", "", 5, ""},
  };
  for (const auto& c : cases) {
    std::string dest = c.dest;
    push_first_chars(dest, c.src, c.n);
    EXPECT_EQ(dest, c.expected) << c.src << " / " << c.n;
  }
}

TEST(SharedHelpers, UserAgentText) {
  EXPECT_EQ(kAppUserAgent, "Nivaloe/0.1 (usage personnel, non commercial)");
}

TEST(SharedHelpers, NowUtcHasWholeSeconds) {
  const UtcSeconds t = now_utc();
  const auto sys = std::chrono::system_clock::now();
  // The clock is read after now_utc(), so a time rounded down can't be later than it. Two seconds
  // cover the fraction dropped plus the delay between both readings.
  EXPECT_LE(t, sys);
  EXPECT_GT(t + std::chrono::seconds(2), sys);
  static_assert(std::is_same_v<UtcSeconds::duration, std::chrono::seconds>);
}

TEST(SanitizeLabel, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The order of steps shows in the results: trim the ends, drop control characters, then keep 40
  // characters. An inner tab is removed without leaving a space, hence "postebureau".
  const std::vector<Case> cases = {
      {"  poste\tbureau\n ", "postebureau"},
      {"\a  x", "  x"},  // the bell is no blank: the trim keeps the spaces, then the bell goes
      {repeat("a", 60), repeat("a", 40)},
      {"   ", ""},
      {"", ""},
      {"\u00A0Lou\u3000", "Lou"},          // Unicode blanks trimmed
      {"a\u0085b\u009Fc\u007Fd", "abcd"},  // U+0085 is both blank and control: dropped inside
      {repeat("é", 45), repeat("é", 40)},
      {"x" + repeat("\x01", 50) + "yz", "xyz"},  // controls do not count towards 40
      {"ab \x01", "ab "},                        // no second trim
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_label(c.in), c.out) << c.in;
}

TEST(PercentEncode, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Letters, digits and "-._~" pass unchanged; any other byte becomes "%" and two uppercase hex
  // digits, so "é" gives two groups. A space is "%20", not "+", and a byte that is not valid UTF-8
  // is still encoded.
  const std::vector<Case> cases = {
      {"", ""},        {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},    {"&", "%26"},
      {"=", "%3D"},    {"/", "%2F"},
      {"+", "%2B"},    {"é", "%C3%A9"},
      {"û", "%C3%BB"}, {"a b&c=d", "a%20b%26c%3Dd"},
      {"\xFF", "%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(NextTextLine, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A final line feed ends the last line and does not open an empty one: "a\n" is one line, and
  // "\n" is one empty line. A lone CR splits nothing, but is removed at the very end of the text.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\nb", {"a\r", "b"}},  // only one CR removed
      {"a\rb\n", {"a\rb"}},
      {"x\r", {"x"}},
      {" a \n", {" a "}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto l : text_lines(c.text)) got.emplace_back(l);
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

TEST(Utf8, InvalidBytesCountAsOneCharacterEach) {
  EXPECT_FALSE(utf8::is_valid("a\xC3"));
  EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(utf8::is_valid("\xC0\xAF"));      // overlong
  EXPECT_TRUE(utf8::is_valid("é€🌡"));
  EXPECT_EQ(utf8::char_count("a\xC3"), 2u);
  EXPECT_EQ(utf8::last_chars("abcdé", 4), "bcdé");
  EXPECT_EQ(utf8::last_chars("ab", 4), "ab");
  EXPECT_EQ(utf8::trim("\u2003 x y\u2029"), "x y");
}

TEST(Utf8, LongAsciiRunsAreCheckedToTheirLastByte) {
  // A bad byte or a cut character after ASCII runs of every length, at every place of an 8-byte word.
  for (std::size_t run = 0; run < 40; ++run) {
    const std::string ascii(run, 'a');
    EXPECT_TRUE(utf8::is_valid(ascii + "é" + ascii)) << run;
    // 0xE9 announces a three-byte character, so an "a" or the end of the text right after it makes
    // the string invalid.
    EXPECT_FALSE(utf8::is_valid(ascii + "\xE9" + ascii)) << run;
    EXPECT_FALSE(utf8::is_valid(ascii + "\xC3")) << run;
    // NUL is valid UTF-8. It is built with a length because a "\0" literal would be appended as an
    // empty string.
    EXPECT_TRUE(utf8::is_valid(ascii + std::string(1, '\0') + ascii)) << run;
  }
}

}  // namespace
}  // namespace nvs
