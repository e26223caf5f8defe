/*
 * Tests the start of the program on two levels. The switch detection is called directly with
 * argument lists, while the cleaning up after an update is observed by running a copy of the real
 * binary and looking at the files beside it. Each such run is expected to end with the code for
 * "no window", which shows that it got past the start-up steps without a display.
 */
#include "app/run.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/sandbox.h"

namespace nvs {
namespace {

namespace fs = std::filesystem;
using nvs::testing::run_program;
using nvs::testing::ScratchDir;
using nvs::testing::write_file;

TEST(StartupModes, SwitchesAreExactAndPlaced) {
  struct Case {
    std::vector<std::string> args;
    bool guardian;
    bool after_update;
  };
  // Element 0 is the program's own name. The guardian switch counts only at index 1, with or
  // without further arguments; at index 0 or 2 it does not. The after-update switch counts at any
  // index, even 0, and may be repeated. Both are compared whole, so other capitals, "=1" or a
  // leading space do not match.
  const std::vector<Case> cases = {
      {{"nivaloe"}, false, false},
      {{"nivaloe", "--gardien-maj"}, true, false},
      {{"nivaloe", "--gardien-maj", "12", "/opt/nivaloe"}, true, false},
      {{"nivaloe", "x", "--gardien-maj", "12", "/opt/nivaloe"}, false, false},
      {{"--gardien-maj"}, false, false},
      {{"nivaloe", "--GARDIEN-MAJ", "12", "/opt/nivaloe"}, false, false},
      {{"nivaloe", "--gardien-maj=12"}, false, false},
      {{"--apres-maj"}, false, true},
      {{"nivaloe", "a.nvs", "--apres-maj", "--apres-maj"}, false, true},
      {{"nivaloe", "--APRES-MAJ"}, false, false},
      {{"nivaloe", "--apres-maj=1"}, false, false},
      {{"nivaloe", " --apres-maj"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_guardian_invocation(c.args), c.guardian) << ::testing::PrintToString(c.args);
    EXPECT_EQ(has_after_update_flag(c.args), c.after_update) << ::testing::PrintToString(c.args);
  }
}

// A copy of the built program in a folder of its own, so that its update files lie beside it. The
// copy has no display and a runtime folder of its own: after the start-up steps it fails to open its
// window (code 101) instead of showing it or handing its arguments to another running instance.
class InstalledCopy : public ::testing::Test {
 protected:
  // Environment changes made here are inherited by the program started later, so they have to be
  // in place before run_program.
  void SetUp() override {
    fs::copy_file(fs::path(NVS_BINARY_DIR) / "nivaloe", exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    fs::create_directories(dir_.path() / "run");
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    ::setenv("NVS_DATA_DIR", (dir_.path() / "donnees").c_str(), 1);
  }
  static constexpr int kNoWindow = 101;
  // Appends to the file name instead of joining paths: at(".old") is ".../nivaloe.old", not
  // ".../nivaloe/.old".
  fs::path at(std::string_view suffix) const { return fs::path(exe_.string() + std::string(suffix)); }

  // Must be declared before exe_, whose initialiser uses it.
  ScratchDir dir_{"nvs-start"};
  fs::path exe_ = dir_.path() / "nivaloe";
};

TEST_F(InstalledCopy, OrdinaryStartDeletesLeftoversOfAnUpdate) {
  write_file(at(".old"), "ancienne");
  write_file(at(".echec"), "ratee");
  EXPECT_EQ(run_program(exe_, {}), kNoWindow);
  EXPECT_FALSE(fs::exists(at(".old")));
  EXPECT_FALSE(fs::exists(at(".echec")));
}

TEST_F(InstalledCopy, ALeftoverThatCannotBeDeletedIsKeptSilently) {
  // write_file creates the missing parent, so ".old" becomes a folder here. Its content keeps it
  // from being removed, yet ".echec" still goes: one failure does not stop the rest, and the exit
  // code is unchanged.
  write_file(at(".old") / "dedans", "x");  // a folder with content
  write_file(at(".echec"), "ratee");
  EXPECT_EQ(run_program(exe_, {}), kNoWindow);
  EXPECT_TRUE(fs::exists(at(".old")));
  EXPECT_FALSE(fs::exists(at(".echec")));
}

TEST_F(InstalledCopy, PendingMarkerKeepsEverything) {
  write_file(at(".old"), "ancienne");
  write_file(at(".echec"), "ratee");
  // While this marker exists an update still awaits confirmation, so the start deletes neither
  // leftover, and it leaves the marker in place too.
  write_file(at(".maj-en-attente"), "en attente de confirmation");
  EXPECT_EQ(run_program(exe_, {}), kNoWindow);
  EXPECT_TRUE(fs::exists(at(".old")));
  EXPECT_TRUE(fs::exists(at(".echec")));
  EXPECT_TRUE(fs::exists(at(".maj-en-attente")));
}

TEST_F(InstalledCopy, GuardianSwitchElsewhereIsAnOrdinaryStart) {
  // One list has the switch a place too late, the other has it in capitals.
  for (const auto& args : std::vector<std::vector<std::string>>{{"x", "--gardien-maj", "1", exe_.string()},
                                                                {"--GARDIEN-MAJ", "1", exe_.string()}}) {
    // Written anew in each round because the previous run deleted it. Its disappearance is the
    // sign of an ordinary start.
    write_file(at(".old"), "ancienne");
    EXPECT_EQ(run_program(exe_, args), kNoWindow);
    EXPECT_FALSE(fs::exists(at(".old"))) << args[0];
  }
}

}  // namespace
}  // namespace nvs
