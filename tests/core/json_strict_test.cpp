#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json_read.h"
#include "core/json_strict.h"

namespace {

using nvs::Json;
using nvs::parse_json_strict;
using nvs::write_json_exact;

TEST(JsonStrict, RefusesAKeyGivenTwiceAtAnyDepth) {
  auto top = parse_json_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error(), "duplicate field `a`");
  auto nested = parse_json_strict(R"({"x":[{"k":1},{"k":2,"b":{"c":0,"c":0}}]})");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "duplicate field `c`");
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_json_strict(R"([{"k":1},{"k":2}])").ok());
}

TEST(JsonStrict, OnlyWhiteSpaceMayFollowTheValueAndCutInputFails) {
  EXPECT_TRUE(parse_json_strict(" {\"a\":true} \n\t").ok());
  for (const char* bad : {"{\"a\":1} x", "{\"a\":1}{}", "{\"a\":", "", "[1,]", "{'a':1}", "tru", "\"\\x\""}) {
    auto r = parse_json_strict(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    }
  }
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
  EXPECT_EQ(nvs::read_unsigned((*v)["m"], 100, "u32").error(), "invalid type: floating point `5.0`, expected u32");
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
      {45.0, "45.0"},   {0.1, "0.1"},       {-1.5, "-1.5"},     {0.0, "0.0"},
      {1e16, "1e16"},   {1234567890123456.0, "1234567890123456.0"}, {123.456, "123.456"},
      {0.0001, "0.0001"}, {1.5e-7, "1.5e-7"}, {1e21, "1e21"},   {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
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
