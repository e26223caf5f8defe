// agent_settings and set_groq_key through the dispatcher, with the key files in scratch folders.
#include <cstdlib>

#include "app/api_keys.h"
#include "app/dispatcher_fixture.h"

namespace nvs {
namespace {

namespace fs = std::filesystem;
using nvs::testing::read_file;
using nvs::testing::ScratchDir;

// Runs each test with the key variable unset, no key file and a scratch working directory, so a
// key configured on the machine cannot change the results.
class AgentSettings : public nvs::testing::DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    // Static because the data folder is registered once for the program: it has to outlive the
    // test that happens to run first.
    static ScratchDir data_root("nvs-groq-data");
    register_api_key_data_dir(data_root.path());  // once for this test program
    saved_cwd_ = fs::current_path();
    fs::current_path(cwd_.path());
    ::unsetenv("NVS_GROQ_TOKEN");
    // The first candidate is also the file that `set_groq_key` writes. It may remain from an
    // earlier test, so it is removed; the `error_code` overload accepts a missing file without
    // throwing.
    key_file_ = api_key_file_candidates("API.Groq.env").front();
    std::error_code ec;
    fs::remove(key_file_, ec);
  }
  // Leaves the scratch working directory before `cwd_` is destroyed with the fixture, which
  // happens after this method.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    ::unsetenv("NVS_GROQ_TOKEN");
    std::error_code ec;
    fs::remove(key_file_, ec);
    DispatcherTest::TearDown();
  }

  ScratchDir cwd_{"nvs-groq-cwd"};
  fs::path saved_cwd_;
  fs::path key_file_;
};

TEST_F(AgentSettings, WithoutAKeyReportsItAndTheConstants) {
  ASSERT_FALSE(fs::exists(key_file_));
  Json s = ok("agent_settings");
  // Comparing the collected names as a vector checks their order as well as their presence.
  std::vector<std::string> keys;
  for (const auto& [k, _] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "key", "key_file", "key_signup_url", "tokens_per_minute", "user_name"}));
  EXPECT_EQ(s["model"], "openai/gpt-oss-20b");
  EXPECT_EQ(s["key"]["configured"], false);
  EXPECT_TRUE(s["key"]["hint"].is_null());
  EXPECT_TRUE(s["key"]["source_path"].is_null());
  EXPECT_TRUE(s["key"]["problem"].is_string());
  EXPECT_NE(s["key"]["problem"].get<std::string>().find("NVS_GROQ_TOKEN"), std::string::npos);
  EXPECT_EQ(s["key_file"], "Clee.API/API.Groq.env");
  EXPECT_EQ(s["key_signup_url"], "https://console.groq.com/keys");
  EXPECT_EQ(s["tokens_per_minute"], 8000);
  EXPECT_TRUE(s["user_name"].is_null());
}

// A key from the environment has no source path, and only its last four characters may appear in
// the answer.
TEST_F(AgentSettings, KeyFromTheEnvironmentAndTheUserName) {
  ::setenv("NVS_GROQ_TOKEN", "gsk_fromEnvironmentWXYZ", 1);
  ok("set_user_name", R"({"name":"  Camille "})");
  Json s = ok("agent_settings");
  EXPECT_EQ(s["key"]["configured"], true);
  EXPECT_EQ(s["key"]["hint"], "…WXYZ");
  EXPECT_TRUE(s["key"]["source_path"].is_null());
  EXPECT_EQ(s["user_name"], "Camille");
  EXPECT_EQ(s.dump().find("gsk_fromEnvironment"), std::string::npos);
}

// The blanks and line end around the pasted key are dropped, then one line end is written after
// it.
TEST_F(AgentSettings, SettingAKeyWritesTheFileAndAnswersTheSettings) {
  Json s = ok("set_groq_key", R"({"key":"  gsk_pasted1234 \n"})");
  EXPECT_EQ(read_file(key_file_), "gsk_pasted1234\n");
  EXPECT_EQ(s["key"]["configured"], true);
  EXPECT_EQ(s["key"]["hint"], "…1234");
  EXPECT_EQ(s["key"]["source_path"], key_file_.string());
  EXPECT_EQ(s.dump().find("gsk_pasted"), std::string::npos);
}

TEST_F(AgentSettings, ABlankKeyIsRefusedAndWritesNothing) {
  EXPECT_EQ(refused("set_groq_key", R"({"key":""})"), "Collez la clé dans le champ : il est vide.");
  EXPECT_EQ(refused("set_groq_key", R"({"key":"   \n  "})"), "Collez la clé dans le champ : il est vide.");
  EXPECT_FALSE(fs::exists(key_file_));
  // Looks for the key under its plain file name too, in the folder of the first candidate.
  EXPECT_FALSE(fs::exists(key_file_.parent_path() / "API.Groq.env"));
}

// The command answers with a refusal here, yet the file is written: the message reports that the
// new key has no effect while the variable is set.
TEST_F(AgentSettings, TheEnvironmentVariableStillWinsAfterAKeyIsWritten) {
  ::setenv("NVS_GROQ_TOKEN", "gsk_env", 1);
  EXPECT_EQ(refused("set_groq_key", R"({"key":"gsk_file5678"})"),
            "Clé écrite dans " + key_file_.string() +
                ", mais la variable d'environnement NVS_GROQ_TOKEN est définie sur ce poste et reste prioritaire. "
                "Supprimez-la pour que cette clé serve.");
  EXPECT_EQ(read_file(key_file_), "gsk_file5678\n");
}

}  // namespace
}  // namespace nvs
