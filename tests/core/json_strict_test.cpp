#include "core/json_strict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json_read.h"

namespace {

using nvs::Json;
using nvs::parse_json_strict;
using nvs::write_json_exact;

// `{"k0":0,"k1":1,…}` with `count` keys.
std::string object_of_keys(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  return text;
}

TEST(JsonStrict, RefusesAKeyGivenTwiceAtAnyDepth) {
  const std::string large = object_of_keys(40);  // past the size where members are found by an index
  const std::string deep = std::string(200, '[') + R"({"c":0,"c":0})" + std::string(200, ']');
  struct Case {
    std::string text;
    const char* key;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "a"},
      {R"({"x":[{"k":1},{"k":2,"b":{"c":0,"c":0}}]})", "c"},
      {large.substr(0, large.size() - 1) + R"(,"k3":"again"})", "k3"},
      {large.substr(0, large.size() - 1) + R"(,"k39":[],"z":1})", "k39"},
      {deep, "c"},
  };
  for (const Case& c : cases) {
    auto r = parse_json_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 60);
    EXPECT_EQ(r.error(), std::string("duplicate field `") + c.key + "`");
  }
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_json_strict(R"([{"k":1},{"k":2}])").ok());
  EXPECT_TRUE(parse_json_strict(R"({"k":{"k":{"k":0}}})").ok());
}

TEST(JsonStrict, OnlyWhiteSpaceMayFollowTheValueNotEvenANulByte) {
  EXPECT_TRUE(parse_json_strict(" {\"a\":true} \n\t").ok());
  EXPECT_TRUE(parse_json_strict("\xEF\xBB\xBF{}").ok());  // a leading byte-order mark
  using namespace std::string_literals;
  const std::string refused[] = {
      "{\"a\":1} x",
      "{\"a\":1}{}",
      "{\"a\":",
      "",
      "[1,]",
      "{'a':1}",
      "tru",
      "\"\\x\"",
      "{\"choices\":[]}\0{\"evil\":true}"s,
      "{\"a\":1}\0"s,
      "\0{\"a\":1}"s,
      "[\"a\0b\"]"s,
      "{\"a\":1}\n\0"s,
  };
  for (const std::string& bad : refused) {
    auto r = parse_json_strict(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    }
  }
  // The refusal names where the text goes wrong, the NUL byte shown as a code.
  EXPECT_EQ(parse_json_strict("{\"choices\":[]}\0{\"evil\":true}"s).error(),
            "syntax error at byte 14: unexpected content after the value, near «<U+0000>{\"evil\":true}»");
}

TEST(JsonStrict, AnObjectOfManyKeysReadsWholeInItsOrder) {
  // 2.5 MB whose members and key index take about 35 MiB: under an answer's ceiling, over that of the
  // page's arguments.
  const std::string text = object_of_keys(160'000);
  EXPECT_EQ(parse_json_strict(text, nvs::json_tree_ceiling(text.size())).error(),
            "the values would take more than 16 MiB of memory");
  auto v = parse_json_strict(text);
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->size(), 160'000u);
  EXPECT_EQ(v->begin().key(), "k0");
  EXPECT_EQ(std::prev(v->end()).key(), "k159999");
  EXPECT_EQ((*v)["k123456"], 123456);
  EXPECT_EQ(write_json_exact(*v), text);
  // The last key given again is found among them all.
  auto twice = parse_json_strict(text.substr(0, text.size() - 1) + ",\"k0\":null}");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "duplicate field `k0`");
}

TEST(JsonStrict, TheTreeStaysUnderItsCeiling) {
  // 3.8 MB of small values: a tree of more than 64 MiB, refused at the ceiling of its text and at
  // that of an answer.
  std::string small_values = "{\"choices\":[";
  for (int i = 0; i < 1'900'000; ++i) small_values += "0,";
  small_values.back() = ']';
  small_values += '}';
  auto r = nvs::read_json_strict(small_values, nvs::json_tree_ceiling(small_values.size()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, nvs::JsonReadFailure::Kind::TooLarge);
  EXPECT_EQ(r.error().text, "the values would take more than 16 MiB of memory");
  EXPECT_EQ(parse_json_strict(small_values).error(), "the values would take more than 64 MiB of memory");
  EXPECT_FALSE(parse_json_strict(small_values, nvs::json_records_ceiling(small_values.size())).ok());

  // The largest share document, 450,000 readings of a series, takes several times its text: it reads
  // under the ceiling of documents of records, not under that of an answer.
  std::string share = R"({"series":[{"measurements":[)";
  for (int i = 0; i < 450'000; ++i) share += "[" + std::to_string(1'700'000'000 + 600 * i) + ",-12.5],";
  share.back() = ']';
  share += "}]}";
  EXPECT_FALSE(parse_json_strict(share).ok());
  auto read = parse_json_strict(share, nvs::json_records_ceiling(share.size()));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ((*read)["series"][0]["measurements"].size(), 450'000u);
}

TEST(JsonStrict, KeepsIntegerKindsAndKeyOrder) {
  auto v = parse_json_strict(R"({"z":5,"a":-5,"m":5.0,"b":1e2,"big":18446744073709551615})");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)["z"].is_number_unsigned());
  EXPECT_TRUE((*v)["a"].is_number_integer() && !(*v)["a"].is_number_unsigned());
  EXPECT_TRUE((*v)["m"].is_number_float());
  EXPECT_TRUE((*v)["b"].is_number_float());
  EXPECT_EQ((*v)["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "b", "big"}));
  // Fractions and negative numbers are refused where a count is expected.
  EXPECT_EQ(nvs::read_unsigned((*v)["m"], 100, "u32").error(),
            "invalid type: floating point `5.0`, expected u32");
  EXPECT_EQ(nvs::read_unsigned((*v)["a"], 100, "u32").error(), "invalid value: integer `-5`, expected u32");
}

TEST(JsonStrict, FieldMessagesNameTheField) {
  EXPECT_EQ(nvs::unknown_field_text("x", {"a", "b"}), "unknown field `x`, expected one of `a`, `b`");
  EXPECT_EQ(nvs::unknown_field_text("x", {"a"}), "unknown field `x`, expected `a`");
  auto v = parse_json_strict(R"({"seq":1})");
  ASSERT_TRUE(v.ok());
  nvs::JsonRecordReader r(*v);
  std::string token;
  EXPECT_FALSE(r.text("token", token));
  EXPECT_EQ(r.error(), "missing field `token`");
}

TEST(JsonWriter, CompactWithStoredKeyOrderAndTheFixedEscapes) {
  Json o = Json::object();
  o["z"] = "a\"b\\c\b\f\n\r\t\x01\x1f/é€\x7f";
  o["a"] = Json::array({1, -2, true, nullptr});
  o["m"] = Json::object();
  EXPECT_EQ(write_json_exact(o),
            "{\"z\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f/é€\x7f\",\"a\":[1,-2,true,null],\"m\":{}}");
  // What it writes reads back to the same value.
  EXPECT_EQ(*parse_json_strict(write_json_exact(o)), o);
}

TEST(JsonWriter, NumbersAreShortestRoundTripWithPointZeroForWholeFloats) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {45.0, "45.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {0.0, "0.0"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {1.5e-7, "1.5e-7"},
      {1e21, "1e21"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nvs::format_json_f64(c.value), c.text) << c.text;
    EXPECT_EQ(write_json_exact(Json(c.value)), c.text);
  }
  EXPECT_EQ(nvs::format_json_f32(0.2f), "0.2");
  EXPECT_EQ(nvs::format_json_f32(0.1f), "0.1");
  EXPECT_EQ(nvs::format_json_f32(20.0f), "20.0");
  // A 32-bit value put in a tree prints as its own shortest text, not the long 64-bit one.
  EXPECT_EQ(write_json_exact(Json(nvs::json_f32(0.2f))), "0.2");
  EXPECT_EQ(write_json_exact(Json(static_cast<double>(0.2f))), "0.20000000298023224");
  EXPECT_EQ(write_json_exact(Json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
}

}  // namespace

namespace {

std::string nested(std::size_t levels, std::string_view open, std::string_view close, std::string_view inner = "0") {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

TEST(JsonStrict, NestingIsLimitedTo256LevelsWhereverTheValueLies) {
  const std::string deep_array = std::string(55000, '[') + std::string(55000, ']');
  struct Case {
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {nested(256, "[", "]"), true},
      {nested(257, "[", "]"), false},
      {nested(255, "{\"k\":", "}", "[]"), true},
      {nested(256, "{\"k\":", "}", "{}"), false},
      {"{\"a\":" + deep_array + ",\"b\":1}", false},
      {"[\"" + std::string(1000, '[') + "\"]", true},  // brackets inside a string are text
      {deep_array, false},
      {std::string(55000, '['), false},  // cut short as well
  };
  for (const Case& c : cases) {
    auto r = parse_json_strict(c.text);
    EXPECT_EQ(r.ok(), c.read) << c.text.substr(0, 40);
    if (!r.ok() && !c.read && c.text.size() > 600) {
      EXPECT_EQ(r.error(), nvs::json_nesting_complaint());
    }
  }
  EXPECT_EQ(nvs::json_nesting_complaint(), "nesting deeper than 256 levels");
}

TEST(JsonWriter, WritesAValueOfAnyDepthWithoutRecursion) {
  // Values built in code are not bound by the reader's limit: the writer walks them with a stack of
  // its own.
  constexpr std::size_t kLevels = 200000;
  Json v = Json::object({{"x", 1}});
  for (std::size_t i = 0; i < kLevels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    outer.push_back(i % 2 == 0 ? Json("é") : Json(0.5));
    v = std::move(outer);
  }
  const std::string text = write_json_exact(v);
  EXPECT_EQ(text.size(), kLevels * 2 + 7 + (kLevels / 2) * (5 + 4));
  EXPECT_TRUE(text.starts_with("[[[[")) << text.substr(0, 10);
  EXPECT_NE(text.find("[{\"x\":1},\"é\"]"), std::string::npos);
  EXPECT_TRUE(text.ends_with("],\"é\"],0.5]"));
  // Mixed containers written the same as before.
  EXPECT_EQ(write_json_exact(Json::parse(R"({"a":[],"b":{},"c":[{"d":[1,{"e":null}]},true]})")),
            R"({"a":[],"b":{},"c":[{"d":[1,{"e":null}]},true]})");
}

}  // namespace
