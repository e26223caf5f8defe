// The guardian as the update installer starts it: the built executable with "--gardien-maj".

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>

#include "support/sandbox.h"
#include "update/update_fixture.h"

namespace nvs::update {
namespace {

namespace fs = std::filesystem;
using nvs::testing::read_file;
using nvs::testing::run_program;
using nvs::testing::start_program;
using nvs::testing::wait_program;
using nvs::testing::write_file;
using testing::eventually;
using testing::UpdateFolder;

const fs::path kNivaloe = fs::path(NVS_BINARY_DIR) / "nivaloe";

// Runs the guardian to its end and gives its exit code: 0 when the start was confirmed or the
// restore worked, 1 when the restore failed, 2 for bad arguments.
int guardian(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--gardien-maj"};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(kNivaloe, all);
}

// Every file of a folder with its content and last-write time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& dir) {
  // Keyed by name, so two snapshots compare equal whatever order the folder is listed in; the
  // times also reveal a file rewritten with the same content.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files[e.path().filename().string()] = {read_file(e.path()), fs::last_write_time(e.path())};
  }
  return files;
}

// A new version that really runs: a copy of a long-running program at the executable's path.
pid_t start_new_version(const UpdateFolder& f) {
  // copy_file fails when the target exists, so the folder must not hold an executable yet. Running
  // from this path is what sets the watched version apart from the plain /bin/sleep of
  // UnrelatedProcessWithTheNumberIsLeftAlone.
  fs::copy_file("/bin/sleep", f.paths().executable);
  fs::permissions(f.paths().executable, fs::perms::owner_all);
  return start_program(f.paths().executable, {"600"});
}

// Works for children of the test only. WNOHANG gives 0 while the child runs; once it has ended,
// this very call reaps it and a later wait finds nothing.
bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST(GuardianShell, BadInvocationsExitWithTwo) {
  UpdateFolder f;
  const std::string exe = f.paths().executable.string();
  EXPECT_EQ(guardian({}), 2);
  EXPECT_EQ(guardian({"42"}), 2);
  // The path is present each time, so the number alone is at fault; 4294967296 is one past the
  // largest 32-bit value.
  for (const std::string pid : {"-42", "4294967296", "12a", "+", "-", "", " 42", "4 2"}) {
    EXPECT_EQ(guardian({pid, exe}), 2) << "'" << pid << "'";
  }
}

TEST(GuardianShell, WithoutMarkerExitsZeroAndTouchesNothing) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  f.write_previous();
  write_file(f.paths().failed, "echec");
  const auto before = snapshot(f.dir());
  // These numbers all parse, so the missing marker alone decides the result.
  for (const std::string pid : {"+42", "4294967295", "0", "1"}) {
    EXPECT_EQ(guardian({pid, f.paths().executable.string()}), 0) << pid;
  }
  EXPECT_EQ(snapshot(f.dir()), before);
}

TEST(GuardianShell, StaleWatchedVersionIsStoppedAndThePreviousOneStartedAgain) {
  UpdateFolder f;
  f.write_previous();
  const pid_t watched = start_new_version(f);
  ASSERT_GT(watched, 0);
  // The age of the marker stands for the time since the last heartbeat, and 30 seconds counts as
  // stale.
  f.write_marker(std::chrono::seconds(30));

  EXPECT_EQ(guardian({std::to_string(watched), f.paths().executable.string()}), 0);
  // 128 plus the signal number: the process was killed and did not end by itself.
  EXPECT_EQ(wait_program(watched), 128 + SIGKILL);
  EXPECT_EQ(read_file(f.paths().executable), f.previous_content());
  EXPECT_FALSE(fs::exists(f.paths().previous));
  EXPECT_FALSE(fs::exists(f.paths().failed));
  EXPECT_FALSE(fs::exists(f.paths().pending_marker));
  // The guardian can exit before the program it started has left its flag, hence the polling.
  EXPECT_TRUE(eventually([&] { return fs::exists(f.relaunch_flag()); }));
}

TEST(GuardianShell, UnrelatedProcessWithTheNumberIsLeftAlone) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  f.write_previous();
  // As stale as in the previous test, so only the process's identity can spare it.
  f.write_marker(std::chrono::seconds(30));
  const pid_t stranger = start_program("/bin/sleep", {"600"});
  ASSERT_GT(stranger, 0);

  EXPECT_EQ(guardian({std::to_string(stranger), f.paths().executable.string()}), 0);
  EXPECT_TRUE(running(stranger));
  // Decided from the marker alone: the watched version counts as ended, the previous one is back.
  EXPECT_EQ(read_file(f.paths().executable), f.previous_content());
  EXPECT_TRUE(eventually([&] { return fs::exists(f.relaunch_flag()); }));
  ::kill(stranger, SIGKILL);
  wait_program(stranger);
}

TEST(GuardianShell, ConfirmedStartLeavesTheNewVersionRunning) {
  UpdateFolder f;
  f.write_previous();
  const pid_t watched = start_new_version(f);
  ASSERT_GT(watched, 0);
  f.write_marker(std::chrono::seconds(0));

  // Started without waiting, because the marker has to go while the guardian runs. The removal may
  // land before or after its first look at the marker; both count as confirmed.
  const pid_t g =
      start_program(kNivaloe, {"--gardien-maj", std::to_string(watched), f.paths().executable.string()});
  ASSERT_GT(g, 0);
  fs::remove(f.paths().pending_marker);  // the page confirms the start
  EXPECT_EQ(wait_program(g), 0);
  EXPECT_TRUE(running(watched));
  // The guardian leaves the previous version in place; deleting it is the job of
  // confirm_update_start_for in the confirmed program.
  EXPECT_TRUE(fs::exists(f.paths().previous));
  ::kill(watched, SIGKILL);
  wait_program(watched);
}

TEST(GuardianShell, EndedVersionWithMarkerIsRestored) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  f.write_previous();
  f.write_marker(std::chrono::seconds(0));
  const pid_t ended = start_program("/bin/true", {});
  // Waiting reaps the child, so its number no longer names a process when the guardian looks. The
  // marker is fresh, which leaves the ended process as the reason to restore.
  ASSERT_EQ(wait_program(ended), 0);
  EXPECT_EQ(guardian({std::to_string(ended), f.paths().executable.string()}), 0);
  EXPECT_EQ(read_file(f.paths().executable), f.previous_content());
  EXPECT_TRUE(eventually([&] { return fs::exists(f.relaunch_flag()); }));
}

TEST(GuardianShell, FailedRestoreExitsWithOne) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  // No previous version is written, so the restore has nothing to put back and must leave the
  // executable as it is.
  f.write_marker(std::chrono::seconds(0));
  EXPECT_EQ(guardian({"0", f.paths().executable.string()}), 1);
  EXPECT_EQ(read_file(f.paths().executable), "nouvelle");
}

}  // namespace
}  // namespace nvs::update
