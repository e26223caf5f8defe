// A call with a file's text beside its arguments: read at any chunk boundary, refused when malformed,
// and the text put where the arguments mark its place.

#include "shell/joined_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nvs::shell {
namespace {

Result<JoinedCallReader::Call, std::string> read_in_chunks(const std::string& body, std::size_t chunk,
                                                           std::size_t announced) {
  JoinedCallReader reader(announced);
  for (std::size_t at = 0; at < body.size(); at += chunk)
    if (!reader.feed(body.data() + at, std::min(chunk, body.size() - at))) break;
  return reader.finish();
}

TEST(JoinedCall, ReadsTheSameCallAtEveryChunkBoundary) {
  // The text is kept byte for byte: its own line breaks, a NUL, accents, no trailing line break.
  const std::string text = std::string("Time;Temperature(°C)\r\n2024-01-15 06:00:00;-1,5\n\0fin", 52);
  const std::string body = "\"analyze_elitech\"\n{\"content\":{\"$texte_joint\":0}}\n" + text;
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{17}, std::size_t{18},
                            std::size_t{49}, std::size_t{50}, body.size()}) {
    for (std::size_t announced : {std::size_t{0}, body.size()}) {
      auto call = read_in_chunks(body, chunk, announced);
      ASSERT_TRUE(call) << chunk << ": " << call.error();
      EXPECT_EQ(call->name, "analyze_elitech");
      EXPECT_EQ(call->args_json, R"({"content":{"$texte_joint":0}})");
      EXPECT_EQ(call->text, text) << chunk;
    }
  }
  // An empty text is a text.
  auto empty = read_in_chunks("\"analyze_elitech\"\n{}\n", 4, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
}

TEST(JoinedCall, RefusesWhatIsNotSuchACall) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"analyze_elitech\"", "malformed call"},
      {"\"analyze_elitech\"\n{\"content\":{\"$texte_joint\":0}}", "malformed call"},
      {"analyze_elitech\n{}\ntexte", "malformed call"},
      {"42\n{}\ntexte", "malformed call"},
      {"\"" + std::string(5000, 'a') + "\"\n{}\ntexte", "malformed call"},
      {"\"x\"\n" + std::string(2 * 1024 * 1024, ' ') + "\ntexte", "arguments too large beside a joined text"},
      {"\"x\"\n{}\nd\xE9j\xE0 lu", "the joined text is not UTF-8"},
      {"\"x\"\n{}\n\xED\xA0\x80", "the joined text is not UTF-8"},  // a surrogate
  };
  for (const auto& [body, why] : cases) {
    auto call = read_in_chunks(body, 4096, 0);
    ASSERT_FALSE(call) << body.substr(0, 40);
    EXPECT_EQ(call.error(), why) << body.substr(0, 40);
  }
}

TEST(JoinedCall, TheTextGoesWhereTheArgumentsMarkItsPlace) {
  const std::pair<const char*, const char*> placed[] = {
      {R"({"content":{"$texte_joint":0},"delimiter":null})", R"({"content":"é;1","delimiter":null})"},
      {R"({"payload":{"point_id":"pt","content":{"$texte_joint":0}}})",
       R"({"payload":{"point_id":"pt","content":"é;1"}})"},
      {R"({"list":[1,{"$texte_joint":0}]})", R"({"list":[1,"é;1"]})"},
      // An object with another key beside is not a mark.
      {R"({"a":{"$texte_joint":0,"b":1},"c":{"$texte_joint":0}})", R"({"a":{"$texte_joint":0,"b":1},"c":"é;1"})"},
  };
  for (const auto& [args, expected] : placed) {
    Json v = Json::parse(args);
    ASSERT_TRUE(place_joined_text(v, "é;1")) << args;
    EXPECT_EQ(v.dump(), expected);
  }
  const std::pair<const char*, const char*> refused[] = {
      {R"({"content":"déjà là"})", "le texte joint n'a pas de place marquée dans les arguments"},
      {R"(null)", "le texte joint n'a pas de place marquée dans les arguments"},
      {R"({"a":{"$texte_joint":0},"b":[{"$texte_joint":0}]})",
       "les arguments marquent plusieurs places pour le texte joint"},
  };
  for (const auto& [args, why] : refused) {
    Json v = Json::parse(args);
    auto r = place_joined_text(v, "x");
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), why);
  }
}

}  // namespace
}  // namespace nvs::shell
