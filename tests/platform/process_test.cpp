/*
 * Starts real programs and checks how they are watched, identified, terminated and launched
 * detached. Children are waited for once they end, so that none stays behind as a zombie.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "core/helpers.h"
#include "support/sandbox.h"

namespace nvs::platform {
namespace {

namespace fs = std::filesystem;
using nvs::testing::ScratchDir;

TEST(WatchedProcess, AliveUntilTerminated) {
  const pid_t child = nvs::testing::start_program("/bin/sleep", {"600"});
  ASSERT_GT(child, 0);
  auto process = open_watched_process(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(process.has_value());
  EXPECT_EQ(process->pid(), static_cast<std::uint32_t>(child));
  EXPECT_TRUE(watched_process_alive(*process));
  terminate_watched_process(*process);
  // The child has been killed but not yet waited for, so a zombie must already count as ended.
  EXPECT_FALSE(watched_process_alive(*process));
  // wait_program reports a death by signal as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(nvs::testing::wait_program(child), 128 + SIGKILL);
}

TEST(WatchedProcess, EndedOrImpossibleNumbersDoNotOpen) {
  const pid_t child = nvs::testing::start_program("/bin/true", {});
  ASSERT_GT(child, 0);
  ASSERT_EQ(nvs::testing::wait_program(child), 0);
  // Reaped: the number is free (or reused by another process, which a pidfd would then name).
  auto reaped = open_watched_process(static_cast<std::uint32_t>(child));
  if (reaped) {
    EXPECT_NE(process_exe_path(static_cast<std::uint32_t>(child)), fs::path("/usr/bin/true"));
  }
  EXPECT_FALSE(open_watched_process(0).has_value());
  // The largest 32-bit number becomes -1 as a pid_t, which names no single process.
  EXPECT_FALSE(open_watched_process(4294967295u).has_value());
}

TEST(WatchedProcess, ExecutableOfAProcess) {
  ScratchDir dir("nvs-proc");
  // A copy under its own name gives a path that only this child can have.
  const fs::path copy = dir.path() / "veilleur";
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const pid_t child = nvs::testing::start_program(copy, {"600"});
  ASSERT_GT(child, 0);
  // The expected path is made canonical because the scratch folder may itself be reached through a
  // link.
  EXPECT_EQ(process_exe_path(static_cast<std::uint32_t>(child)), fs::canonical(copy));
  ::kill(child, SIGKILL);
  nvs::testing::wait_program(child);

  const auto self = current_exe_path();
  ASSERT_TRUE(self.has_value());
  // Tied to the name of the test executable: renaming that target breaks this check.
  EXPECT_EQ(self->filename(), "nvs_tests_platform");
}

TEST(SpawnDetached, StartsInItsOwnSessionWithArguments) {
  ScratchDir dir("nvs-spawn");
  const fs::path script = dir.path() / "ecrit.sh";
  // Field 6 of the stat line is the session number. Fields are cut at spaces, so the script's own
  // name must not contain one.
  nvs::testing::write_file(script, "#!/bin/sh\necho \"$1|$2|$(cut -d' ' -f6 /proc/$$/stat)|$$\" > \"$3\"\n");
  fs::permissions(script, fs::perms::owner_all);
  const fs::path out = dir.path() / "sortie";
  // The space in the first argument shows that arguments are passed whole and not split again by a
  // shell.
  auto pid = spawn_detached(script, {"un deux", "trois", out.string()});
  ASSERT_TRUE(pid.ok());
  // Waits up to 200 × 50 ms = 10 seconds, because spawn_detached does not wait for the script to
  // finish.
  for (int i = 0; i < 200 && nvs::testing::read_file(out).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  nvs::testing::wait_program(static_cast<pid_t>(pid.value()));
  const std::string line = nvs::testing::read_file(out);
  const std::string own = nvs::to_decimal(pid.value());
  EXPECT_EQ(line, "un deux|trois|" + own + "|" + own + "\n");  // session leader of its own session
}

TEST(SpawnDetached, MissingProgramIsAnError) {
  auto pid = spawn_detached("/nonexistent/nivaloe", {});
  ASSERT_FALSE(pid.ok());
  // The failure to start reaches the caller as an error code, not as a child that ends at once.
  EXPECT_EQ(pid.error().os_code, ENOENT);
}

}  // namespace
}  // namespace nvs::platform
