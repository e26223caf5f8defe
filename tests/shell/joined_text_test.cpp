// A call with a file's text or bytes beside its arguments: read at any chunk boundary, refused when
// malformed, and the file put where the arguments mark its place.

#include "shell/joined_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nvs::shell {
namespace {

// Feeds a body piece by piece, as a connection would. When `feed` returns false the rest is not
// sent, and `finish` then gives the reason. `announced` is the body size told to the reader
// beforehand; `chunk` must be above zero or the loop would not advance.
Result<JoinedCallReader::Call, std::string> read_in_chunks(const std::string& body, std::size_t chunk,
                                                           std::size_t announced,
                                                           JoinedKind kind = JoinedKind::Text) {
  JoinedCallReader reader(announced, kind);
  for (std::size_t at = 0; at < body.size(); at += chunk)
    if (!reader.feed(body.data() + at, std::min(chunk, body.size() - at))) break;
  return reader.finish();
}

TEST(JoinedCall, ReadsTheSameCallAtEveryChunkBoundary) {
  // The text is kept byte for byte: its own line breaks, a NUL, accents, no trailing line break.
  const std::string text = std::string("Time;Temperature(°C)\r\n2024-01-15 06:00:00;-1,5\n\0fin", 52);
  // The layout of a call: the name as a JSON string on one line, the arguments on the next, then
  // the file with no end mark. Line breaks after the second belong to the file.
  const std::string body = "\"analyze_elitech\"\n{\"content\":{\"$texte_joint\":0}}\n" + text;
  // The sizes aim at the edges of the head. The quoted name takes 17 bytes and its line break is
  // the 18th; the arguments take 30 more and their line break is the 49th. So 17 and 18 cut on
  // either side of the first break, 49 cuts just after the second, and 50 takes one byte of text
  // along with the head.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{17}, std::size_t{18},
                            std::size_t{49}, std::size_t{50}, body.size()}) {
    // With 0 or the true size announced, the result has to be the same.
    for (std::size_t announced : {std::size_t{0}, body.size()}) {
      auto call = read_in_chunks(body, chunk, announced);
      ASSERT_TRUE(call) << chunk << ": " << call.error();
      EXPECT_EQ(call->name, "analyze_elitech");
      EXPECT_EQ(call->args_json, R"({"content":{"$texte_joint":0}})");
      EXPECT_EQ(std::get<std::string>(call->joined), text) << chunk;
    }
  }
  // An empty text is a text.
  auto empty = read_in_chunks("\"analyze_elitech\"\n{}\n", 4, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<std::string>(empty->joined), "");
}

TEST(JoinedCall, ReadsBytesAsTheyCameAtEveryChunkBoundary) {
  // A workbook's bytes: every byte value, line breaks and zeros among them, and no UTF-8.
  std::string file;
  // 7 is odd, so its multiples run through all 256 byte values before repeating.
  for (int i = 0; i < 600; ++i) file += static_cast<char>((i * 7) & 0xFF);
  // Line breaks close to the end catch a reader that goes on looking for lines inside the file,
  // and C0 and FF never occur in UTF-8, so a text check applied to bytes would fail.
  file += "\n\n\xC0\xFF";
  const JoinedBytes expected(file.begin(), file.end());
  const std::string head = "\"analyze_elitech_xlsx\"\n{\"bytes\":{\"$octets_joints\":0}}\n";
  const std::string body = head + file;
  // Runs up to two bytes past the head, so that the first cut falls at each position in it,
  // including just before and after both line breaks.
  for (std::size_t chunk = 1; chunk <= head.size() + 2; ++chunk) {
    // Half the true size is tried as well: an announcement that is too small must not cut the file
    // short.
    for (std::size_t announced : {std::size_t{0}, body.size(), body.size() / 2}) {
      auto call = read_in_chunks(body, chunk, announced, JoinedKind::Bytes);
      ASSERT_TRUE(call) << chunk << ": " << call.error();
      EXPECT_EQ(call->name, "analyze_elitech_xlsx");
      EXPECT_EQ(call->args_json, R"({"bytes":{"$octets_joints":0}})");
      ASSERT_TRUE(std::holds_alternative<JoinedBytes>(call->joined));
      EXPECT_EQ(std::get<JoinedBytes>(call->joined), expected) << chunk << " " << announced;
    }
  }
  for (std::size_t chunk : {std::size_t{4096}, body.size()}) {
    auto call = read_in_chunks(body, chunk, body.size(), JoinedKind::Bytes);
    ASSERT_TRUE(call);
    EXPECT_EQ(std::get<JoinedBytes>(call->joined), expected);
  }
  // No bytes are bytes; the head is checked as for a text.
  auto empty = read_in_chunks("\"x\"\n{}\n", 1, 0, JoinedKind::Bytes);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<JoinedBytes>(empty->joined).empty());
  // The line break after the arguments is required even when no bytes follow; that is what tells
  // an empty file from a call cut short.
  auto headless = read_in_chunks("\"x\"\n{}", 1, 0, JoinedKind::Bytes);
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error(), "malformed call");

  // Parameters after ";" do not change the kind, and other types give none, general binary
  // included.
  const std::pair<std::string_view, std::optional<JoinedKind>> types[] = {
      {"application/x-nvs-appel-texte", JoinedKind::Text},
      {"application/x-nvs-appel-octets", JoinedKind::Bytes},
      {"application/x-nvs-appel-octets; charset=binary", JoinedKind::Bytes},
      {"text/plain; charset=utf-8", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, kind] : types) EXPECT_EQ(joined_kind(type), kind) << type;
}

TEST(JoinedCall, RefusesWhatIsNotSuchACall) {
  // The name must be a JSON string, so a bare word and the number 42 are both refused, as is a
  // well-formed name of 5000 characters. Arguments of 2 MiB of spaces get an error of their own,
  // about size. E9 and E0 are accented letters in Latin-1 but broken sequences in UTF-8.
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
    // Smaller than the long name and the large arguments, so both of those limits are met across
    // several chunks.
    auto call = read_in_chunks(body, 4096, 0);
    // Only the start of the body is shown, as one case is over two megabytes long.
    ASSERT_FALSE(call) << body.substr(0, 40);
    EXPECT_EQ(call.error(), why) << body.substr(0, 40);
  }
}

TEST(JoinedCall, TheTextGoesWhereTheArgumentsMarkItsPlace) {
  // The mark is found at any depth, inside lists too, and the object holding it is replaced by the
  // text as a JSON string. The other members keep their values and order.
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
  // Exactly one mark is required: none, or null arguments, and two are refused with different
  // messages.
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

TEST(JoinedCall, TheBytesPlaceIsAMemberPathLeftAsAnEmptyArray) {
  struct Placed {
    const char* args;
    const char* path;
    const char* left;
  };
  // Bytes are not written into the JSON: the mark becomes an empty array and its place is returned
  // as member names joined by dots, so "bytes" inside "payload" gives "payload.bytes".
  const Placed placed[] = {
      {R"({"file_name":"r.xls","bytes":{"$octets_joints":0}})", "bytes", R"({"file_name":"r.xls","bytes":[]})"},
      {R"({"payload":{"point_id":"pt","bytes":{"$octets_joints":0},"content":""}})", "payload.bytes",
       R"({"payload":{"point_id":"pt","bytes":[],"content":""}})"},
      // A text's mark, or an object with another key beside, is not the mark of bytes.
      {R"({"a":{"$octets_joints":0,"b":1},"c":{"$texte_joint":0},"d":{"$octets_joints":0}})", "d",
       R"({"a":{"$octets_joints":0,"b":1},"c":{"$texte_joint":0},"d":[]})"},
  };
  for (const auto& c : placed) {
    Json v = Json::parse(c.args);
    // Does two things at once: returns the path and rewrites `v`, which is why both are checked.
    auto path = take_joined_bytes_place(v);
    ASSERT_TRUE(path) << c.args << ": " << path.error();
    EXPECT_EQ(*path, c.path);
    EXPECT_EQ(v.dump(), c.left);
  }
  // A path of member names can point neither to a list element nor to the arguments as a whole, so
  // a mark there is refused, although a text's mark is accepted in a list. Bytes already written
  // out as numbers are not a mark either.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"bytes":[80,75]})", "les octets joints n'ont pas de place marquée dans les arguments"},
      {R"({"content":{"$texte_joint":0}})", "les octets joints n'ont pas de place marquée dans les arguments"},
      {R"({"a":{"$octets_joints":0},"b":{"c":{"$octets_joints":0}}})",
       "les arguments marquent plusieurs places pour les octets joints"},
      {R"({"list":[{"$octets_joints":0}]})",
       "la place des octets joints doit être un champ des arguments, hors d'une liste"},
      {R"({"$octets_joints":0})", "la place des octets joints doit être un champ des arguments, hors d'une liste"},
  };
  for (const auto& [args, why] : refused) {
    Json v = Json::parse(args);
    auto r = take_joined_bytes_place(v);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), why);
  }
}

}  // namespace
}  // namespace nvs::shell
