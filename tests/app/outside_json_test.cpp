// JSON from outside nested far deeper than any real document: in a file's content, inside a text
// argument and as a server's reply. Each command answers a refusal and the program goes on.
#include <cstdlib>

#include "app/dispatcher_fixture.h"
#include "core/json_read.h"
#include "fakes/fake_catalogue.h"
#include "fakes/fake_groq.h"
#include "fakes/fake_server.h"
#include "fakes/fake_share.h"

namespace nvs {
namespace {

// Balanced brackets, 110,000 bytes in all: the text is valid JSON, so depth is the only ground for
// refusing it.
const std::string kDeep = std::string(55000, '[') + std::string(55000, ']');

fakes::Scenario answer(std::string body) {
  fakes::Scenario s;
  s.body = std::move(body);
  return s;
}

class OutsideJson : public nvs::testing::DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    fakes::add_share_service(server);
    fakes::add_catalogue_service(server);
    fakes::add_groq_service(server);
    ASSERT_TRUE(server.start());
    ::setenv("NVS_SERVER_ORIGIN", server.base_url().c_str(), 1);
    ::setenv("NVS_GROQ_BASE_URL", server.base_url().c_str(), 1);
    ::setenv("NVS_GROQ_TOKEN", "gsk_testKeyForDeepAnswers", 1);
  }
  void TearDown() override {
    ::unsetenv("NVS_SERVER_ORIGIN");
    ::unsetenv("NVS_GROQ_BASE_URL");
    ::unsetenv("NVS_GROQ_TOKEN");
    DispatcherTest::TearDown();
  }

  fakes::FakeServer server;
};

// A complete mapping, so that the nested content is the only unusual part of the preview call.
Json json_mapping() {
  return Json::parse(R"({"file_type":"json","delimiter":";","skip_lines":0,"has_header":false,
    "datetime_column":0,"time_column":null,"temperature_column":1,"humidity_column":null,
    "pressure_column":null,"wind_speed_column":null,"rain_column":null,"json_records_path":null,
    "json_time_field":null,"json_temp_field":null,"json_humidity_field":null,"explanation":"JSON",
    "confidence":0.9})");
}

std::string analyze_args(const std::string& content) {
  return Json{{"payload", {{"file_name", "f.json"}, {"content", content}}}}.dump();
}

TEST_F(OutsideJson, DeepDocumentsAreRefusedWhereverTheyComeFrom) {
  // Published once for the whole test, which is why the catalogue case has nothing to arrange.
  fakes::publish_download(server, "catalogue.json", "{\"extensions\":" + kDeep + "}");
  struct Case {
    const char* what;
    // Runs just before the command, so that each queued reply is consumed by its own case.
    std::function<void()> arrange;
    std::string command;
    std::string args;
    // Left empty when only the nesting complaint is checked and not the words around it.
    std::string expected;
  };
  const std::string nesting = json_nesting_complaint();
  // In the arguments the deep text travels as a JSON string, so the request itself stays shallow
  // and the nesting is met only when the command parses that string. Groq is tried twice: once
  // with the whole reply nested, once with an ordinary reply whose message content is nested.
  const Case cases[] = {
      {"file content", [] {}, "ai_preview_parsed", Json{{"content", kDeep}, {"mapping", json_mapping()}}.dump(),
       "Mapping de colonnes invalide : JSON invalide : " + nesting},
      {"text argument", [] {}, "analyze_infoclimat", Json{{"content", "{\"a\":" + kDeep + ",\"b\":1}"}}.dump(), ""},
      {"share reply", [&] { server.queue(fakes::kShareService, answer("{\"code\":" + kDeep + "}")); }, "share_preview",
       R"({"code":"M7Q-2WD"})", ""},
      {"catalogue reply", [] {}, "extensions_catalogue", "{}", "catalogue illisible : " + nesting},
      {"groq reply", [&] { server.queue(fakes::kGroqService, answer(kDeep)); }, "ai_analyze_file",
       analyze_args("a;1\n"), ""},
      {"groq content", [&] { server.queue(fakes::kGroqService, fakes::groq_answer("{\"a\":" + kDeep + "}")); },
       "ai_analyze_file", analyze_args("a;1\n"), ""},
  };
  for (const Case& c : cases) {
    c.arrange();
    const std::string text = refused(c.command, c.args);
    // The parentheses are needed: c.what and ": " are both character pointers and cannot be added,
    // so the std::string has to be formed first.
    const std::string shown = c.what + (": " + text.substr(0, 300));
    if (!c.expected.empty()) {
      // The cut at 300 characters keeps a failure readable if a message ever carried the
      // 110,000-byte document.
      EXPECT_EQ(text.substr(0, 300), c.expected) << shown;
    } else {
      EXPECT_NE(text.find(nesting), std::string::npos) << shown;
      EXPECT_FALSE(text.starts_with(nesting)) << shown;  // behind the command's own French words
    }
  }
  // The program is still there and answers the next call.
  EXPECT_TRUE(ok("list_projects").is_array());
}

}  // namespace
}  // namespace nvs
