#include "core/json_events.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace {

using nvs::Json;
using nvs::JsonReadFailure;
using nvs::read_json_tree;

// The JSON reader of nlohmann, as the reference: the value, or nothing when it refuses the text.
std::optional<Json> reference(std::string_view text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

TEST(JsonEvents, ReadsWhatTheReferenceReaderReadsAndRefusesWhatItRefuses) {
  const char* const texts[] = {
      // numbers of each kind, at and past the 64-bit limits, and past a double's
      "0", "-0", "12", "-12", "1.5", "-0.0", "1e2", "1E+2", "2.5e-3", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1e-400", "5e-324", "123456789012345678901234567890",
      // strings: escapes, surrogate pairs, UTF-8, DEL
      R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"é€😀\x7f\"", R"("\u0000")",
      // containers, white space, a byte-order mark, a key given twice (the last value, first place)
      " [ 1 , {\"a\" : [ ] , \"b\":{}} ]\r\n\t", "\xEF\xBB\xBF{\"k\":true}", R"({"a":1,"b":2,"a":3})",
      R"({"x":{"a":1,"a":[2]}})", "[null,true,false]",
      // refused
      "", " ", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "{1:2}", "01", "1.", ".5", "+1", "-", "1e", "1e+", "tru", "nul",
      "\"\\x\"", "\"a", "\"\x01\"", "\"\xff\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", R"("\ud800")", R"("\udc00x")",
      R"("\ud800\u0041")", R"("\u12")", "1e400", "-1e400", "[1] x", "{}{}", "[", "{\"a\":", "[1 2]", "\"a\"\"b\"",
      "\xEF\xBB"};
  for (const std::string_view text : texts) {
    const auto expected = reference(text);
    auto got = read_json_tree(text);
    ASSERT_EQ(got.ok(), expected.has_value()) << "«" << text << "» " << (got.ok() ? "" : got.error().text);
    if (!expected) {
      EXPECT_EQ(got.error().kind, JsonReadFailure::Kind::Syntax) << text;
      continue;
    }
    EXPECT_EQ(*got, *expected) << text;
    EXPECT_EQ(got->dump(), expected->dump()) << text;  // same kinds of numbers, same key order
  }
  // NUL bytes outside and inside a string.
  EXPECT_FALSE(read_json_tree(std::string_view("[1]\0", 4)).ok());
  EXPECT_FALSE(read_json_tree(std::string_view("\"a\0b\"", 5)).ok());
}

TEST(JsonEvents, ComplaintsNameTheByteAndQuoteAFewCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"[1,]", "syntax error at byte 3: expected a value, near «]»"},
      {"{\"a\" 1}", "syntax error at byte 5: expected ':', near «1}»"},
      {"[\"ab\\q\"]", "syntax error at byte 4: invalid escape, near «\\q\"]»"},
      {"[1", "syntax error at byte 2: unterminated array (end of the text)"},
      {"1e400", "syntax error at byte 0: number overflow, near «1e400»"},
  };
  for (const auto& [text, complaint] : cases) {
    auto r = read_json_tree(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text, complaint);
  }
  // A string that never ends, however long, is quoted by its first characters.
  std::string endless = "{\"x\":\"" + std::string(10'000'000, 'a');
  auto r = read_json_tree(endless);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "syntax error at byte 5: missing closing quote, near «\"aaaaaaaaaaaaaaa»");
  // A control character is shown by its code point.
  r = read_json_tree("[\"a\x01\"]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "syntax error at byte 3: control character in a string (it must be escaped), near "
                            "«<U+0001>\"]»");
}

TEST(JsonEvents, NestingPastTheLimitIsRefusedBeforeItOpens) {
  const std::string at_limit = std::string(256, '[') + std::string(256, ']');
  EXPECT_TRUE(read_json_tree(at_limit).ok());
  const std::string deeper = std::string(257, '[') + std::string(257, ']');
  auto r = read_json_tree(deeper);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, JsonReadFailure::Kind::TooDeep);
  EXPECT_EQ(r.error().text, nvs::json_nesting_complaint());
  // Brackets inside strings are text.
  EXPECT_TRUE(read_json_tree("[\"" + std::string(1000, '[') + "\"]").ok());
}

TEST(JsonEvents, TheTreeStopsAtItsCeilingWhateverItsShape) {
  // Shapes whose tree costs many times their text: tiny values, empty arrays nested to the limit, keys.
  const auto repeated = [](std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n + 2);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  std::string keys = "{";
  for (int i = 0; i < 400'000; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  keys.back() = '}';
  const std::string shapes[] = {
      "[" + repeated("0,", 2'000'000) + "0]",
      "[" + repeated(std::string(200, '[') + std::string(200, ']') + ",", 20'000) + "0]",
      keys,
  };
  for (const std::string& text : shapes) {
    nvs::JsonTreeBuilder builder(4u * 1024 * 1024);
    auto failure = nvs::read_json_events(text, builder);
    ASSERT_TRUE(failure.has_value()) << text.size();
    EXPECT_EQ(failure->kind, JsonReadFailure::Kind::Refused);
    EXPECT_TRUE(builder.over_ceiling());
  }
  // Under the ceiling of its own size, an ordinary text reads whole.
  auto ordinary = read_json_tree(R"({"payload":{"point_id":"p","content":")" + std::string(1 << 20, 'x') + "\"}}");
  ASSERT_TRUE(ordinary.ok());
  EXPECT_EQ((*ordinary)["payload"]["content"].get_ref<const std::string&>().size(), 1u << 20);
  EXPECT_EQ(nvs::json_tree_ceiling(100u << 20), 150u << 20);
}

TEST(JsonEvents, AKeyGivenAgainInALargeObjectReplacesItsValueInPlace) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":\"sept\",\"k99\":[]}";
  auto r = read_json_tree(text);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 100u);
  EXPECT_EQ((*r)["k7"], "sept");
  EXPECT_EQ((*r)["k99"], Json::array());
  EXPECT_EQ(r->begin().key(), "k0");
  EXPECT_EQ(std::next(r->begin(), 7).key(), "k7");
  EXPECT_EQ(*r, *reference(text));
}

}  // namespace
