#include "app/reply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nvs {
namespace {

std::string json_text(const Reply& r) {
  const auto* a = std::get_if<JsonAnswer>(&r);
  return a ? a->text : "<not a JSON answer>";
}

std::string rejection_text(const Reply& r) {
  const auto* rej = std::get_if<Rejection>(&r);
  if (rej == nullptr || !rej->value.is_string()) return "<not a text rejection>";
  return rej->value.get<std::string>();
}

struct Record {
  std::string name;
  double value;
};

void to_json(Json& j, const Record& r) {
  j = Json::object();
  j["name"] = r.name;
  j["value"] = r.value;
}

TEST(Reply, ErrorBecomesAJsonStringOfItsDisplayText) {
  const AppError e = AppError::not_found(NotFoundKind::Projet, "p1");
  const Json j = serialize_app_error(e);
  ASSERT_TRUE(j.is_string());
  EXPECT_EQ(j.get<std::string>(), e.display());
  EXPECT_EQ(rejection_text(map_unit_result(err(e))), e.display());
  EXPECT_EQ(rejection_text(map_value_result<Record>(err(AppError::other("non")))), "non");
  EXPECT_EQ(rejection_text(respond_optional_text(err(AppError::other("échec")))), "échec");
  EXPECT_EQ(rejection_text(map_binary_response_error(err(AppError::other("tuile")))), "tuile");
}

TEST(Reply, SuccessForms) {
  EXPECT_EQ(json_text(map_unit_result({})), "null");
  EXPECT_EQ(json_text(respond_optional_text(std::optional<std::string>())), "null");
  EXPECT_EQ(json_text(respond_optional_text(std::optional<std::string>("Supprimer le point"))),
            "\"Supprimer le point\"");
  EXPECT_EQ(json_text(map_command_result<std::string>(std::string("Lou"))), "\"Lou\"");
  EXPECT_EQ(json_text(map_command_result<std::vector<std::string>>(std::vector<std::string>{"a", "b"})),
            "[\"a\",\"b\"]");
  EXPECT_EQ(json_text(map_value_result<Record>(Record{"zeta", 1.5})), "{\"name\":\"zeta\",\"value\":1.5}");
}

TEST(Reply, NonFiniteNumbersAreWrittenAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json_text(map_value_result<Record>(Record{"a", nan})), "{\"name\":\"a\",\"value\":null}");
  EXPECT_EQ(json_text(map_value_result<std::vector<double>>(std::vector<double>{1.0, -inf, inf, nan})),
            "[1.0,null,null,null]");
  // The text stays valid JSON.
  EXPECT_TRUE(Json::accept(json_text(map_value_result<Record>(Record{"b", inf}))));
}

TEST(Reply, InvalidUtf8IsReplacedInsteadOfBreakingTheReply) {
  const std::string bad = std::string("Relev") + '\xE9';
  const Reply r = map_command_result<std::string>(bad);
  EXPECT_EQ(json_text(r), "\"Relev\xEF\xBF\xBD\"");
  const auto written = write_json(serialize_app_error(AppError::other(bad)));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), "\"Relev\xEF\xBF\xBD\"");
}

TEST(Reply, RawBytesPassUnchanged) {
  const std::vector<std::uint8_t> bytes = {0xFF, 0xD8, 0x00, 0x7B};
  const Reply r = map_binary_response_error(bytes);
  const auto* raw = std::get_if<RawAnswer>(&r);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->bytes, bytes);
}

TEST(Reply, ShellRefusalsAreTextRejections) {
  EXPECT_EQ(rejection_text(reject_with_text("Command nope not found")), "Command nope not found");
}

}  // namespace
}  // namespace nvs
