/*
 * Pins the wording of complaints about JSON values and the order in which they are raised. The
 * description of a value, such as "integer `3`", reappears inside the record reader's "invalid
 * type" messages. The last test follows those messages through store::new_point_from_json(), with
 * text that is not valid UTF-8.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

#include "store/model.h"

namespace nvs {
namespace {

TEST(JsonRead, DescribesEveryKindOfValue) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(-5), "integer `-5`"},
      {Json(1.5), "floating point `1.5`"},
      {Json("x"), "string \"x\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
      // Bytes that are not UTF-8 are shown replaced, never thrown on.
      {Json(std::string("a\xff")), "string \"a\xEF\xBF\xBD\""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_json_value(value), text);
}

TEST(JsonRead, RecordReaderKeepsTheFirstComplaint) {
  struct Case {
    const char* json;
    std::string error;
  };
  // An empty error means the record is accepted. A missing "flag" keeps its default while a null
  // one is refused; a null "opt" is fine.
  const std::vector<Case> cases = {
      {R"({"n": 2})", "missing field `name`"},
      {R"({"name": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"name": "a", "n": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"name": "a", "n": 1, "flag": null})", "invalid type: null, expected a boolean"},
      {R"({"name": "a", "n": 1, "opt": "x"})", "invalid type: string \"x\", expected f64"},
      {R"({"name": "a", "n": 1, "opt": null})", ""},
  };
  for (const auto& c : cases) {
    const Json j = Json::parse(c.json);
    JsonRecordReader r(j);
    std::string name;
    std::uint64_t n = 0;
    bool flag = false;
    std::optional<double> opt;
    // The && chain stops at the first failing read, so later fields are not looked at.
    const bool ok = r.text("name", name) && r.count("n", n) && r.boolean_or_default("flag", flag) &&
                    r.opt_real("opt", opt);
    EXPECT_EQ(ok, c.error.empty()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(JsonRead, PointWithInvalidTextIsRefusedNotThrown) {
  Json j = Json::parse(R"({"project_id": "p", "name": "n", "latitude": 45, "longitude": 5})");
  // A lead byte with no continuation byte is invalid UTF-8. Within an array it is not quoted, as
  // the complaint only says "sequence".
  j["category"] = Json::array({std::string("\xc3")});
  auto point = store::new_point_from_json(j);
  ASSERT_FALSE(point.ok());
  EXPECT_EQ(point.error(), "invalid type: sequence, expected a string");
  // The category is still wrong here, yet the complaint is about the latitude, which is therefore
  // checked first.
  j["latitude"] = std::string("4\xff");
  point = store::new_point_from_json(j);
  ASSERT_FALSE(point.ok());
  EXPECT_EQ(point.error(), "invalid type: string \"4\xEF\xBF\xBD\", expected f64");
}

}  // namespace
}  // namespace nvs
