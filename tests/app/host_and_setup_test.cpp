// The setup step, and `nivaloe-host call` run as a separate program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "app/setup.h"
#include "core/helpers.h"
#include "fakes/fake_ign.h"
#include "support/full_disk.h"
#include "support/host_call.h"
#include "support/sandbox.h"

namespace nvs::testing {
namespace {

TEST(HostCall, RefusalsEndTheRunWithTheirText) {
  ScratchDir dir;
  // The list goes in pairs, a command name then its JSON arguments. The folder `d` is the data
  // folder, and the later runs of this test use it again.
  HostRun run = run_host(dir.path() / "d", {"list_points", "{}"});
  EXPECT_EQ(run.code, 1);
  // Standard output carries answers alone, so a refused command leaves it empty and its text goes
  // to the error output.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Projet : valeur manquante.\n"), std::string::npos) << run.err;
  // The reader's own detail stays in the diagnostics.
  EXPECT_NE(run.err.find(
                "invalid args `project_id` for command `list_points`: command list_points missing required "
                "key project_id\n"),
            std::string::npos)
      << run.err;
  // The database line is on the error output as well, which keeps it out of the answers that a
  // caller reads line by line.
  EXPECT_NE(run.err.find("[nvs] base de données : "), std::string::npos);

  // Names are compared exactly: neither a capital nor a space at the end is forgiven. The space is
  // kept in the message, which then has two in a row before "not found".
  for (const char* name : {"List_projects", "list_projects "}) {
    run = run_host(dir.path() / "d", {name, "{}"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find(std::string("Command ") + name + " not found"), std::string::npos);
  }
}

TEST(HostCall, CommandsRunInOrderInOneProcess) {
  ScratchDir dir;
  HostRun run =
      run_host(dir.path() / "d",
               {"create_project", R"({"name":"Combe","extra":true})", "list_projects", "{}", "set_user_name",
                R"({"name":" Léa "})", "undo_last", "{}", "clear_all_data", "{}", "get_user_name", "{}"});
  EXPECT_EQ(run.code, 0) << run.err;
  const auto lines = text_lines(run.out);
  // Six pairs give six lines in the order of the commands, and a command with nothing to return
  // still prints "null". The indexes below rely on this.
  ASSERT_EQ(lines.size(), 6u) << run.out;
  // The unknown key `extra` in the arguments is ignored, not refused.
  EXPECT_EQ(Json::parse(lines[0])["name"], "Combe");
  EXPECT_EQ(Json::parse(lines[1]).size(), 1u);
  // The name was sent as " Léa ", so the answer also shows that the spaces around it are removed.
  EXPECT_EQ(lines[2], "\"Léa\"");
  EXPECT_EQ(lines[3], "null");
  EXPECT_EQ(lines[4], "null");
  // The name set by the third command is gone, because clear_all_data ran just before this
  // reading.
  EXPECT_EQ(lines[5], "null");
  // Stops at the first error; earlier replies stay printed.
  run = run_host(dir.path() / "d",
                 {"list_projects", "{}", "open_project", R"({"project_id":"x"})", "list_projects", "{}"});
  EXPECT_EQ(run.code, 1);
  // One "[]" and not two: the second list_projects didn't run. The list is empty because the
  // clearing done by the earlier process was kept in the same data folder.
  EXPECT_EQ(run.out, "[]\n");
}

TEST(HostCall, RawAnswersPrintTheirByteCount) {
  ScratchDir dir;
  fakes::FakeIgn fake;
  // The same 1234 bytes answer each request, so the number printed below can be traced to this
  // body.
  fake.set_responder([](const fakes::FakeRequest&) { return fakes::FakeReply{200, std::string(1234, 'j')}; });
  HostRun run = run_host(dir.path() / "d", {"get_tile", R"({"source":"photo","z":3,"x":1,"y":2})"},
                         "NVS_IGN_BASE_URL=" + fake.base_url());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "1234\n");
  // The source name is compared with its case: "photo" is served above, "Photo" is refused as an
  // unknown map.
  run = run_host(dir.path() / "d", {"get_tile", R"({"source":"Photo","z":3,"x":1,"y":2})"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("Fond de carte inconnu"), std::string::npos) << run.err;
}

TEST(HostCall, ArgumentsFromStandardInput) {
  ScratchDir dir;
  ScratchDir io("nvs-host-stdin");
  // A text far above what one command-line argument may carry (128 KiB).
  const std::string name(300 * 1024, 'n');
  write_file(io.path() / "args.json", R"({"name":")" + name + R"("})");
  // "-" in place of the arguments reads them from standard input, which `exec <` has redirected
  // for the shell and the program it starts. The next command still takes its "{}" from the
  // command line.
  HostRun run = run_host(dir.path() / "d", {"create_project", "-", "list_projects", "{}"},
                         "exec <" + shell_quoted((io.path() / "args.json").string()) + ";");
  EXPECT_EQ(run.code, 0) << run.err;
  const auto lines = text_lines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  // 300 * 1024 is 307,200 characters; finding the same length in the stored project shows that the
  // text was read whole and not cut at some buffer's size.
  EXPECT_EQ(Json::parse(lines[1])[0]["name"].get<std::string>().size(), name.size());
}

TEST(HostCall, DeeplyNestedArgumentsAreRefusedWithoutKillingTheProcess) {
  ScratchDir dir;
  ScratchDir io("nvs-host-deep");
  // About 215 times the 256 levels allowed. A reader that called itself once per level without a
  // limit could use up the stack, so the depth has to be refused while reading.
  const std::size_t levels = 55000;
  write_file(io.path() / "args.json", R"({"name":)" + std::string(levels, '[') + std::string(levels, ']') + "}");
  HostRun run = run_host(dir.path() / "d", {"create_project", "-"},
                         "exec <" + shell_quoted((io.path() / "args.json").string()) + ";");
  // An exit code of 1 is that of an ordinary refusal; a process ended by a signal wouldn't give
  // it.
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.err.find("Arguments illisibles : plus de 256 niveaux d'imbrication."),
            std::string::npos)
      << run.err;
}

// Runs setup_app inside the test process and keeps its output lines. The callbacks hold a pointer
// to this fixture, so a setup result must be released before the fixture is; the tests do so by
// keeping it in a local.
class Setup : public ::testing::Test {
 protected:
  // The environment belongs to the whole process: without this, the next test would inherit the
  // path of a scratch folder that isn't its own.
  void TearDown() override { ::unsetenv("NVS_DATA_DIR"); }
  Result<SetupOutput, SetupError> run_setup(std::vector<std::string> args = {"nivaloe"}) {
    SetupOptions options;
    options.args = std::move(args);
    options.out = [this](std::string_view l) { out.emplace_back(l); };
    options.err = [this](std::string_view l) { errs.emplace_back(l); };
    return setup_app(options, runtime);
  }
  bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  ScratchDir dir;
  TaskRuntime runtime{1, 2};
  std::vector<std::string> out, errs;
};

// A start on a full disk says so, and the way on, rather than to retry and restart.
TEST_F(Setup, DatabaseOnAFullDiskIsToldAsAFullDisk) {
  ::setenv("NVS_DATA_DIR", (dir.path() / "plein").c_str(), 1);
  auto text = testing::on_full_disk([&] {
    auto done = run_setup();
    return done ? std::string("started") : done.error().text;
  });
  // Fatal, because the next line reads the value, and reading an empty optional is undefined.
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kDiskFullText);
}

TEST_F(Setup, DataFolderFromTheEnvironmentAndStartupPackage) {
  // Neither `a` nor `a/b` exists yet, so setup has to make both levels before it can open the
  // database.
  const auto data = dir.path() / "a" / "b";
  ::setenv("NVS_DATA_DIR", data.c_str(), 1);
  write_file(dir.path() / "Paquet.NVS", "x");
  // "--x" isn't taken for a package. The first .nvs argument decides alone: as it doesn't exist,
  // the search stops there and the real Paquet.NVS after it isn't used.
  auto done = run_setup(
      {"nivaloe", "--x", (dir.path() / "absent.nvs").string(), (dir.path() / "Paquet.NVS").string()});
  ASSERT_TRUE(done.ok()) << done.error().text;
  EXPECT_EQ(out[0], "[nvs] NVS_DATA_DIR : dossier de données remplacé");
  EXPECT_EQ(out[1], "[nvs] base de données : " + (data / "nivaloe.sqlite3").string());
  EXPECT_TRUE(std::filesystem::exists(data / "nivaloe.sqlite3"));
  EXPECT_FALSE(done->state->startup_package.value.has_value());  // the first .nvs argument names nothing
  EXPECT_EQ(done->state->tiles_cache_dir, data / "tiles_cache");
  EXPECT_EQ(done->host->roots.back(), data / "extensions");
  EXPECT_EQ(done->host->host_version, "0.6.2-beta.1");

  // Now the file is the first .nvs argument and is accepted, its capital extension included. `out`
  // still holds the lines of the first run, hence a search for the line below instead of a fixed
  // index.
  auto again = run_setup({"nivaloe", (dir.path() / "Paquet.NVS").string()});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->state->startup_package.value, (dir.path() / "Paquet.NVS").string());
  EXPECT_TRUE(
      has_line(out, "[nvs] Paquet .nvs détecté au démarrage : " + (dir.path() / "Paquet.NVS").string()));
}

TEST_F(Setup, StagedAndWithdrawnExtensions) {
  const auto data = dir.path() / "data";
  ::setenv("NVS_DATA_DIR", data.c_str(), 1);
  // One entry for each outcome: a plain file, a name with a capital and a name of 65 letters (one
  // above the limit of 64) stay where they are; meteo_2 replaces an installed version; thermique
  // is installed, then withdrawn.
  const auto staging = data / "extensions-en-attente";
  write_file(staging / "fichier", "x");
  write_file(staging / "Majuscule" / "manifest.json", "{}");
  write_file(staging / "meteo_2" / "manifest.json", "nouveau");
  write_file(data / "extensions" / "meteo_2" / "manifest.json", "ancien");
  write_file(staging / std::string(65, 'a') / "manifest.json", "{}");
  write_file(staging / "thermique" / "manifest.json", "{}");
  // A link to a folder is not a staged folder: it stays, and what it points to is untouched.
  write_file(dir.path() / "precieux" / "garder.txt", "x");
  std::filesystem::create_directories(data / "extensions");
  std::filesystem::create_directory_symlink(dir.path() / "precieux", staging / "lien");

  auto done = run_setup();
  ASSERT_TRUE(done.ok()) << done.error().text;
  EXPECT_EQ(read_file(data / "extensions" / "meteo_2" / "manifest.json"), "nouveau");
  // The replaced version must not remain beside the new one under a ".ancien" name.
  EXPECT_FALSE(std::filesystem::exists(data / "extensions" / "meteo_2.ancien"));
  EXPECT_TRUE(std::filesystem::exists(staging / "fichier"));
  EXPECT_TRUE(std::filesystem::exists(staging / "Majuscule"));
  EXPECT_TRUE(std::filesystem::exists(staging / std::string(65, 'a')));
  EXPECT_TRUE(has_line(out, "[nvs] extension meteo_2 : mise à jour appliquée"));
  EXPECT_TRUE(has_line(out, "[nvs] extension thermique : mise à jour appliquée"));
  EXPECT_TRUE(has_line(out, "[nvs] extension thermique retirée du logiciel : " +
                                (data / "extensions" / "thermique").string() + " supprimé"));
  // Both lines about thermique are printed, yet the folder is gone at the end: the withdrawal has
  // to come after the staged folders are applied, or the extension would be back.
  EXPECT_FALSE(std::filesystem::exists(data / "extensions" / "thermique"));
  EXPECT_TRUE(std::filesystem::is_symlink(staging / "lien"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "precieux" / "garder.txt"));
  // The entries left in place are passed over without an error line.
  EXPECT_TRUE(errs.empty());
}

TEST_F(Setup, DataFolderIsPrivateWhateverTheUmask) {
  const auto data = dir.path() / "a" / "b";
  ::setenv("NVS_DATA_DIR", (data.string() + "/").c_str(), 1);
  // With a umask of 0 no permission bit is removed, so the modes read below are those setup itself
  // asked for. The umask belongs to the process and is put back before the first assertion, which
  // could leave the test early.
  const mode_t before = ::umask(0);
  auto done = run_setup();
  ::umask(before);
  ASSERT_TRUE(done.ok()) << done.error().text;
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(data.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // the folder made above it

  // At the next start the folder exists, opened to others meanwhile: it is made private again.
  ::chmod(data.c_str(), 0755);
  // A folder that already exists gets no mode from being created again, so this start has to
  // change its permissions explicitly.
  ASSERT_TRUE(run_setup().ok());
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Setup, DefaultDataFolderThatCannotBeMadeGivesTheFileAccessText) {
  ::unsetenv("NVS_DATA_DIR");
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied at once, because setenv below may invalidate the pointer that getenv returned.
  // Afterwards `old` serves just to tell whether the variable was set.
  const std::string saved = old ? old : "";
  write_file(dir.path() / "fichier", "x");  // a file where a folder should be
  ::setenv("XDG_DATA_HOME", (dir.path() / "fichier").c_str(), 1);
  auto done = run_setup();
  // Put back before the assertions, since a fatal one returns from the test and would leave the
  // variable changed for the tests after it.
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  ASSERT_FALSE(done.ok());
  EXPECT_FALSE(done.error().fatal);
  // rfind with position 0 tests the beginning of the text. What follows the parenthesis depends on
  // the system and isn't compared.
  EXPECT_EQ(done.error().text.rfind("Fichier inaccessible (", 0), 0u) << done.error().text;
}

// The ids of this process's threads, each with its name.
std::map<std::string, std::string> threads_now() {
  std::map<std::string, std::string> named;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // Linux ends `comm` with a newline, removed below so that the name compares equal to
    // "rc5-watch". It also cuts thread names to 15 characters, which matters when a longer one is
    // looked for.
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    named[task.path().filename().string()] = name;
  }
  return named;
}

TEST_F(Setup, ClosedAtOnceLeavesNoThreadOfItsOwnRunning) {
  ::setenv("NVS_DATA_DIR", (dir.path() / "data").c_str(), 1);
  // Taken once the fixture exists, so threads its own `runtime` has already started count as old
  // ones and not as left over from setup.
  const auto before = threads_now();
  const auto started_since = [&] {
    std::vector<std::string> names;
    for (const auto& [id, name] : threads_now())
      if (!before.count(id)) names.push_back(name);
    return names;
  };
  // The second round shows that setup can start again in the same process after a release, with
  // exactly one watcher and not a second beside an older one.
  for (int round = 0; round < 2; ++round) {
    {
      // The inner block ends the life of `done`; its destruction has to stop and join the threads
      // before the check after the brace counts them.
      auto done = run_setup();
      ASSERT_TRUE(done.ok()) << done.error().text;
      const auto running = started_since();
      EXPECT_GE(running.size(), 2u) << "the RC-5 watcher and the relay-configuration wait at least";
      EXPECT_EQ(std::count(running.begin(), running.end(), "rc5-watch"), 1);
    }
    // Released at once: the waits of 2.5 s and 30 s end, every thread is joined, and none is left to
    // write into this fixture's lines afterwards.
    EXPECT_EQ(started_since(), std::vector<std::string>{}) << "round " << round;
  }
}

TEST_F(Setup, UnusableDatabaseEndsSetup) {
  const auto data = dir.path() / "data";
  ::setenv("NVS_DATA_DIR", data.c_str(), 1);
  // The data folder itself can be used, so the failure comes from opening the database. The test
  // asks for some text and a non-fatal error, without fixing the wording.
  std::filesystem::create_directories(data / "nivaloe.sqlite3");  // a folder where the file should be
  auto done = run_setup();
  ASSERT_FALSE(done.ok());
  EXPECT_FALSE(done.error().fatal);
  EXPECT_FALSE(done.error().text.empty());
}

}  // namespace
}  // namespace nvs::testing
