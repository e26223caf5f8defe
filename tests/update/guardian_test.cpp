/*
 * Checks the guardian's functions inside the test process: reading the watched process number,
 * putting the previous version back, and the watch that leads to it. run_update_guardian takes the
 * liveness check and the stop action as callbacks, so lambdas play the watched process and count
 * the stops. The tests lay out the executable, the previous version and the marker in an
 * UpdateFolder, then compare the result and the files left behind. A marker still present means an
 * unconfirmed start, and its age tells whether the heartbeat is stale.
 */
#include "update/guardian.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "update/update_fixture.h"

namespace nvs::update {
namespace {

namespace fs = std::filesystem;
using nvs::testing::read_file;
using nvs::testing::write_file;
using testing::eventually;
using testing::UpdateFolder;

// Polls every millisecond and drops the pause between retries; limits such as give_up_after keep
// their defaults unless a test sets them.
GuardianTiming fast_timing() {
  GuardianTiming t;
  t.poll = std::chrono::milliseconds(1);
  t.retry = RetryPolicy{2, std::chrono::milliseconds(0)};
  return t;
}

TEST(ParseWatchedPid, Cases) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  // One leading plus and leading zeros are accepted, while spaces, a minus sign and digits outside
  // ASCII are not. 4294967295 is the last value that fits in 32 bits; the twenty nines overflow
  // even 64 bits, so a wider intermediate value would not be enough to catch them.
  const std::vector<Case> cases = {
      {"42", 42u},
      {"+42", 42u},
      {"0", 0u},
      {"0042", 42u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-42", std::nullopt},
      {"12a", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"٤٢", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_watched_pid(c.text), c.pid) << c.text;
}

TEST(RestorePreviousVersion, PutsThePreviousVersionBack) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  f.write_previous();
  // A leftover from an earlier failure must not block the restore, which needs this path to move
  // the current executable aside.
  write_file(f.paths().failed, "reste");
  f.write_marker(std::chrono::seconds(0));
  ASSERT_TRUE(restore_previous_version(f.paths()).ok());
  EXPECT_EQ(read_file(f.paths().executable), f.previous_content());
  EXPECT_FALSE(fs::exists(f.paths().previous));
  EXPECT_FALSE(fs::exists(f.paths().failed));
  EXPECT_FALSE(fs::exists(f.paths().pending_marker));
}

TEST(RestorePreviousVersion, WithoutExecutableOnlyMovesThePreviousOne) {
  UpdateFolder f;
  // Neither an executable nor a marker exists here; the restore requires only the previous
  // version.
  f.write_previous();
  ASSERT_TRUE(restore_previous_version(f.paths()).ok());
  EXPECT_EQ(read_file(f.paths().executable), f.previous_content());
}

TEST(RestorePreviousVersion, Failures) {
  UpdateFolder missing;
  write_file(missing.paths().executable, "nouvelle");
  auto r = restore_previous_version(missing.paths());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Ancienne version introuvable : " + missing.paths().previous.string());
  // Without a previous version the current executable has to stay, or the folder would be left
  // with no program at all.
  EXPECT_EQ(read_file(missing.paths().executable), "nouvelle");

  // The failed path is a folder that cannot be deleted nor replaced.
  UpdateFolder blocked;
  write_file(blocked.paths().executable, "nouvelle");
  blocked.write_previous();
  write_file(blocked.paths().failed / "dedans", "x");
  r = restore_previous_version(blocked.paths(), RetryPolicy{2, std::chrono::milliseconds(0)});
  ASSERT_FALSE(r.ok());
  // rfind from position 0 is a starts-with test; the rest of the message is left free and printed
  // on failure.
  EXPECT_EQ(r.error().rfind("Version ratée non déplacée : ", 0), 0u) << r.error();
  // A failed move leaves both versions where they were, so the restore could be tried again.
  EXPECT_EQ(read_file(blocked.paths().executable), "nouvelle");
  EXPECT_TRUE(fs::exists(blocked.paths().previous));
}

TEST(RunUpdateGuardian, NoMarkerMeansConfirmed) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  f.write_previous();
  int stops = 0;
  // The process is reported as alive, so the result comes from the missing marker and not from an
  // ended process.
  auto r = run_update_guardian(
      f.paths(), [] { return true; }, [&] { ++stops; }, fast_timing());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), GuardianOutcome::Confirmed);
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(read_file(f.paths().executable), "nouvelle");
  EXPECT_TRUE(fs::exists(f.paths().previous));
}

TEST(RunUpdateGuardian, ConfirmationWhileWatching) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  f.write_previous();
  f.write_marker(std::chrono::seconds(1));
  int polls = 0;
  int stops = 0;
  auto r = run_update_guardian(
      f.paths(),
      [&] {
        // The removal happens inside the fifth liveness check, so it falls in the middle of the
        // watch. The process still counts as alive afterwards, which leaves the missing marker as
        // the only thing that changed.
        if (++polls == 5) fs::remove(f.paths().pending_marker);  // the page confirms
        return true;
      },
      [&] { ++stops; }, fast_timing());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), GuardianOutcome::Confirmed);
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(read_file(f.paths().executable), "nouvelle");
}

TEST(RunUpdateGuardian, StaleHeartbeatStopsAndRestores) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  f.write_previous();
  // 21 seconds counts as stale, where the 1 second of the previous test did not.
  f.write_marker(std::chrono::seconds(21));
  int stops = 0;
  // Alive until stopped: the stop raises `stops` to 1 and the next check answers false, as for a
  // process that was really killed.
  auto r = run_update_guardian(
      f.paths(), [&] { return stops == 0; }, [&] { ++stops; }, fast_timing());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), GuardianOutcome::Restored);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(read_file(f.paths().executable), f.previous_content());
  EXPECT_FALSE(fs::exists(f.paths().pending_marker));
  EXPECT_FALSE(fs::exists(f.paths().failed));
  EXPECT_TRUE(eventually([&] { return fs::exists(f.relaunch_flag()); }));  // started again
}

TEST(RunUpdateGuardian, NoConfirmationInTimeStopsAndRestores) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  f.write_previous();
  f.write_marker(std::chrono::seconds(-3600));  // a marker time in the future never counts as stale
  GuardianTiming timing = fast_timing();
  // With a marker that cannot go stale and a process that stays alive, this limit is the only way
  // out of the watch.
  timing.give_up_after = std::chrono::milliseconds(30);
  int stops = 0;
  auto r = run_update_guardian(
      f.paths(), [] { return true; }, [&] { ++stops; }, timing);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), GuardianOutcome::Restored);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(eventually([&] { return fs::exists(f.relaunch_flag()); }));
}

TEST(RunUpdateGuardian, EndedProcessWithMarkerIsRestoredWithoutStop) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  f.write_previous();
  f.write_marker(std::chrono::seconds(0));
  int stops = 0;
  auto r = run_update_guardian(
      f.paths(), [] { return false; }, [&] { ++stops; }, fast_timing());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), GuardianOutcome::Restored);
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(read_file(f.paths().executable), f.previous_content());
  EXPECT_TRUE(eventually([&] { return fs::exists(f.relaunch_flag()); }));
}

TEST(RunUpdateGuardian, RestoreFailureIsTheError) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  f.write_marker(std::chrono::seconds(0));
  auto r = run_update_guardian(
      f.paths(), [] { return false; }, [] {}, fast_timing());
  ASSERT_FALSE(r.ok());
  // The same text as from restore_previous_version: the guardian passes the error on unchanged.
  EXPECT_EQ(r.error(), "Ancienne version introuvable : " + f.paths().previous.string());
}

}  // namespace
}  // namespace nvs::update
