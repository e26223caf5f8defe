// The extension commands through the dispatcher, as the page calls them.

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/task_runtime.h"
#include "extension_fixture.h"
#include "support/dispatcher_call.h"

namespace nvs::testing {
namespace {

// Sends the extension commands by name, with JSON text as arguments, and checks the reply text
// along with the files left in the data folder. The dispatcher is built once, on the first
// command, around whatever host exists then. A test that needs a host of its own must therefore
// set and scan it before its first command. Successful answers come back as raw JSON text and
// refusals as their message, so each expectation compares exactly what the caller receives.
class ExtensionCommands : public ExtensionTest {
 protected:
  Reply call(const std::string& name, const std::string& args) {
    if (!dispatcher) {
      // Only a missing host is created and scanned here; a host the test set itself is used as it
      // stands.
      if (!host) scanned();
      dispatcher = std::make_unique<Dispatcher>(
          CommandContext{nullptr, host, std::make_shared<NullEventSink>(), &runtime, {}});
    }
    return wait_for_reply(*dispatcher, name, args);
  }
  std::string ok(const std::string& name, const std::string& args) {
    Reply r = call(name, args);
    const auto* json = std::get_if<JsonAnswer>(&r);
    if (!json) {
      // This failure does not stop the test: the caller goes on with an empty text, after the
      // rejection has been printed.
      ADD_FAILURE() << name << " failed: " << std::get<Rejection>(r).value.dump();
      return {};
    }
    return json->text;
  }
  std::string refused(const std::string& name, const std::string& args) {
    return refusal_text(name, call(name, args));
  }

  // Declared before the dispatcher, which is given its address, so that it is destroyed after it.
  TaskRuntime runtime{2, 8};
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(ExtensionCommands, ListEnableCallDisable) {
  EXPECT_EQ(ok("list_extensions", "{}"), "[]");
  install("demo");
  // install() only writes files and the test asks for no scan, so the new entry shows that listing
  // looks at the folder again.
  const Json listed = Json::parse(ok("list_extensions", "{}"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"].dump(), R"({"kind":"Desactivee"})");

  const Json enabled = Json::parse(ok("set_extension_enabled", R"({"id":"demo","enabled":true})"));
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(enabled["state"].dump(), R"({"kind":"Active"})");
  EXPECT_EQ(read_file(data / "extensions.json"), "[\n  \"demo\"\n]");

  // The answer keeps the payload's key order, "b" before "a", and its accented letter unescaped.
  EXPECT_EQ(ok("extension_call", R"({"id":"demo","method":"echo","payload":{"b":[1,2],"a":"é"}})"),
            R"({"b":[1,2],"a":"é"})");
  EXPECT_EQ(refused("extension_call", R"({"id":"demo","method":"boom","payload":null})"), "boom");
  EXPECT_EQ(refused("extension_call", R"({"id":"x","method":"echo","payload":1})"), "extension inconnue : x");
  EXPECT_EQ(refused("extension_call", R"({"id":"demo","payload":1})"), "Méthode : valeur manquante.");

  const Json disabled = Json::parse(ok("set_extension_enabled", R"({"id":"demo","enabled":false})"));
  EXPECT_EQ(disabled["state"].dump(), R"({"kind":"Desactivee"})");
  EXPECT_EQ(read_file(data / "extensions.json"), "[]");
  EXPECT_EQ(refused("set_extension_enabled", R"({"id":"x","enabled":true})"), "extension inconnue : x");
  // A known extension that is off gets another message than an unknown one.
  EXPECT_EQ(refused("extension_call", R"({"id":"demo","method":"echo","payload":1})"),
            "l'extension demo n'est pas active");
}

TEST_F(ExtensionCommands, UninstallRemovesOnlyManagedExtensions) {
  const fs::path beside = dir.path() / "programme";
  write_file(beside / "extensions" / "fournie" / "manifest.json", manifest_json("fournie"));
  install("demo");
  write_file(data / "extensions-en-attente" / "demo" / "manifest.json", "{}");
  host = extensions::create_extension_host(data, data / "nivaloe.sqlite3", beside);
  extensions::rescan_extensions(*host);
  ok("set_extension_enabled", R"({"id":"demo","enabled":true})");
  // This folder holds a manifest but no library. The command still answers with JSON, and the
  // identifier is still written to extensions.json, as the end of the test checks.
  ok("set_extension_enabled", R"({"id":"fournie","enabled":true})");

  EXPECT_EQ(refused("extension_uninstall", R"({"id":"fournie"})"),
            "cette extension n'a pas été installée depuis le catalogue");
  EXPECT_EQ(refused("extension_uninstall", R"({"id":"x"})"), "extension inconnue : x");
  EXPECT_EQ(ok("extension_uninstall", R"({"id":"demo"})"), "null");
  EXPECT_FALSE(fs::exists(data / "extensions" / "demo"));
  EXPECT_FALSE(fs::exists(data / "extensions-en-attente" / "demo"));
  EXPECT_TRUE(fs::exists(data / "extensions-donnees" / "demo" / "journal.txt"));  // its data stays
  // The extension was running, so removing it has to shut its library down, once.
  EXPECT_EQ(count(journal("demo"), "shutdown"), 1);
  EXPECT_EQ(read_file(data / "extensions.json"), "[\n  \"fournie\"\n]");
  const Json listed = Json::parse(ok("list_extensions", "{}"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "fournie");
}

TEST_F(ExtensionCommands, UninstallNeverDeletesOutsideTheStagingFolder) {
  // An identifier from a manifest may hold "..": the staged folder it would name is left alone.
  write_file(data / "extensions" / "malin" / "manifest.json", manifest_json("../../garder", ""));
  // From data/extensions-en-attente, "../../garder" climbs to the scratch folder and lands exactly
  // on this one.
  write_file(dir.path() / "garder" / "precieux.txt", "x");
  // The installed folder is named "malin", unlike the identifier, so it must be removed by where
  // it was found.
  EXPECT_EQ(ok("extension_uninstall", R"({"id":"../../garder"})"), "null");
  EXPECT_FALSE(fs::exists(data / "extensions" / "malin"));
  EXPECT_TRUE(fs::exists(dir.path() / "garder" / "precieux.txt"));
}

}  // namespace
}  // namespace nvs::testing
