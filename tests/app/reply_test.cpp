/*
 * Checks how command results become replies: a success turns into JSON text or raw bytes, a
 * failure into a rejection holding the error's display text. The mapping functions return a Reply
 * variant, and two helpers unpack it into plain strings for comparison. Particular care goes to
 * values that JSON cannot hold, namely non-finite numbers and invalid UTF-8. The last test
 * compares the document reply, built inside the content's own buffer, with what the ordinary
 * writer produces.
 */
#include "app/reply.h"

#include "core/utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nvs {
namespace {

// A reply of another kind yields a marker text instead of an exception, so a mismatch shows up as
// a readable failed comparison.
std::string json_text(const Reply& r) {
  const auto* a = std::get_if<JsonAnswer>(&r);
  return a ? a->text : "<not a JSON answer>";
}

// A rejection carries a JSON value, which need not be a string; a non-string one gets the marker
// too.
std::string rejection_text(const Reply& r) {
  const auto* rej = std::get_if<Rejection>(&r);
  if (rej == nullptr || !rej->value.is_string()) return "<not a text rejection>";
  return rej->value.get<std::string>();
}

struct Record {
  std::string name;
  double value;
};

// Found by argument-dependent lookup when the reply code turns a Record into JSON, which is why it
// stands in the same namespace as Record.
void to_json(Json& j, const Record& r) {
  j = Json::object();
  j["name"] = r.name;
  j["value"] = r.value;
}

// Each mapping function has its own failure path; all of them must give the bare display text,
// with no wrapping object.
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
  // An absent text gives JSON null, while a present one gives a quoted string, so the caller can
  // tell the two apart.
  EXPECT_EQ(json_text(respond_optional_text(std::optional<std::string>())), "null");
  EXPECT_EQ(json_text(respond_optional_text(std::optional<std::string>("Supprimer le point"))),
            "\"Supprimer le point\"");
  EXPECT_EQ(json_text(map_command_result<std::string>(std::string("Lou"))), "\"Lou\"");
  EXPECT_EQ(json_text(map_command_result<std::vector<std::string>>(std::vector<std::string>{"a", "b"})),
            "[\"a\",\"b\"]");
  EXPECT_EQ(json_text(map_value_result<Record>(Record{"zeta", 1.5})), "{\"name\":\"zeta\",\"value\":1.5}");
}

// JSON has no notation for NaN or infinity. Only the affected number turns into null; its
// neighbours stay, as the 1.0 in the list shows.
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
  // In UTF-8, 0xE9 opens a three-byte sequence, and here the string ends right after it. The byte
  // is replaced by U+FFFD, written EF BF BD.
  const std::string bad = std::string("Relev") + '\xE9';
  const Reply r = map_command_result<std::string>(bad);
  EXPECT_EQ(json_text(r), "\"Relev\xEF\xBF\xBD\"");
  const auto written = write_json(serialize_app_error(AppError::other(bad)));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), "\"Relev\xEF\xBF\xBD\"");
}

TEST(Reply, RawBytesPassUnchanged) {
  // 0xFF cannot occur in UTF-8 and 0x00 would end a C string, so any detour through text would
  // alter these bytes.
  const std::vector<std::uint8_t> bytes = {0xFF, 0xD8, 0x00, 0x7B};
  const Reply r = map_binary_response_error(bytes);
  const auto* raw = std::get_if<RawAnswer>(&r);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->bytes, bytes);
}

TEST(Reply, ShellRefusalsAreTextRejections) {
  EXPECT_EQ(rejection_text(reject_with_text("Command nope not found")), "Command nope not found");
}

// The document reply escaped in place must be the very text the JSON writer gives, whatever the
// content holds, and must not need a second buffer when the content has room to grow.
TEST(AnswerDocument, SameTextAsTheWriterAndNoSecondBuffer) {
  // The contents cover the empty text, a byte order mark with doubled quotes, control characters,
  // characters of three and four bytes, and a broken sequence. The explicit length 33 keeps the
  // part after the embedded NUL, where a plain literal would stop.
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBFPoint;R\xC3\xB4le;Date\r\n\"Combe \"\"haute\"\"\";Primary;2024-01-01T00:00:00Z;-3,5\r\n",
      std::string("tab\there\\ back\bslash\f\x01\x1f\x7f nul\0 end", 33),
      "\xE2\x80\x94 \xF0\x9F\x8C\xA1 \n",
      "invalid \xC3( byte",
  };
  for (const auto& content : cases) {
    Json j = Json::object();
    j["content"] = content;
    j["suggested_name"] = "Combe \"A\"_all_2024-01-01.csv";
    const std::string want = json_text(answer_json(j));
    std::string owned = content;
    // Enough room for the whole reply: the parts around the content take 64 bytes here, 34 for
    // braces, keys and quotes and 30 for the escaped name, and none of these contents more than
    // doubles when escaped. The size also exceeds the inline storage of short strings, so moving
    // the string keeps its address.
    owned.reserve(content.size() * 2 + 64);
    // Taken before the move and only compared as an address afterwards.
    const char* buffer = owned.data();
    Reply r = answer_document(std::move(owned), "Combe \"A\"_all_2024-01-01.csv");
    const auto* answer = std::get_if<JsonAnswer>(&r);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->text, want);
    // With invalid bytes only the text has to match; which buffer holds it is left open.
    if (utf8::is_valid(content)) {
      EXPECT_EQ(answer->text.data(), buffer) << "the content's own buffer carries the reply";
    }
  }
}

}  // namespace
}  // namespace nvs
