/*
 * Checks the heartbeat, which renews the marker's time while a new version is unconfirmed, and the
 * confirmation that ends it. Both share the global flag update_pending: the tests set it, and the
 * heartbeat stops once it is cleared, the marker is gone or its StopSignal is requested.
 * Heartbeats that should go on run in a thread that is joined; those that should return by
 * themselves are called directly.
 */
#include "update/heartbeat.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/files.h"
#include "support/sandbox.h"
#include "update/update_fixture.h"

namespace nvs::update {
namespace {

namespace fs = std::filesystem;
using nvs::testing::write_file;
using testing::eventually;
using testing::UpdateFolder;

bool touched_recently(const fs::path& p) {
  // A file without a time counts as untouched. Ten seconds is far below the 3600 by which the
  // tests age the marker, so only a real touch passes.
  const auto t = platform::file_mtime(p);
  return t && *t > std::chrono::system_clock::now() - std::chrono::seconds(10);
}

class Heartbeat : public ::testing::Test {
 protected:
  // The flag is global and would otherwise stay set for the next test.
  void TearDown() override { update_pending.store(false); }
};

TEST_F(Heartbeat, KeepsTheMarkerFreshUntilTheFlagIsCleared) {
  UpdateFolder f;
  f.write_marker(std::chrono::seconds(3600));
  update_pending.store(true);
  // Never requested, so clearing the flag is what ends the thread. It is passed by reference and
  // must outlive the join.
  const StopSignal never;
  std::thread beat(run_update_heartbeat, f.paths().pending_marker, std::chrono::milliseconds(5),
                   std::cref(never));
  EXPECT_TRUE(eventually([&] { return touched_recently(f.paths().pending_marker); }));
  update_pending.store(false);
  beat.join();
  // A touch changes the time only; the text stays whole.
  EXPECT_EQ(nvs::testing::read_file(f.paths().pending_marker), kPendingMarkerText);
}

TEST_F(Heartbeat, StopsWhenTheMarkerIsGoneTheFlagIsClearOrItsOwnerStopsIt) {
  UpdateFolder f;
  update_pending.store(true);
  run_update_heartbeat(f.paths().pending_marker, std::chrono::milliseconds(5));  // returns: no marker
  // The heartbeat must not create the marker again, since the guardian would read it as an
  // unconfirmed start.
  EXPECT_FALSE(fs::exists(f.paths().pending_marker));

  f.write_marker(std::chrono::seconds(3600));
  update_pending.store(false);
  run_update_heartbeat(f.paths().pending_marker, std::chrono::milliseconds(5));
  EXPECT_FALSE(touched_recently(f.paths().pending_marker));

  // The flag still set and a wait of an hour: the owner's stop ends it, with the marker touched once.
  update_pending.store(true);
  StopSignal stop;
  std::thread beat(run_update_heartbeat, f.paths().pending_marker, std::chrono::hours(1), std::cref(stop));
  EXPECT_TRUE(eventually([&] { return touched_recently(f.paths().pending_marker); }));
  stop.request();
  // The join is part of the check: if the request did not wake the wait, it would block for the
  // hour.
  beat.join();
  EXPECT_TRUE(update_pending.load());
}

TEST_F(Heartbeat, ConfirmationDeletesTheMarkerThenTheLeftovers) {
  UpdateFolder f;
  write_file(f.paths().executable, "nouvelle");
  f.write_previous();
  write_file(f.paths().failed, "echec");
  f.write_marker(std::chrono::seconds(1));
  update_pending.store(true);
  EXPECT_TRUE(confirm_update_start_for(f.paths()));
  EXPECT_FALSE(update_pending.load());
  EXPECT_FALSE(fs::exists(f.paths().pending_marker));
  // The leftovers may go after the call has returned, hence the polling, while the flag and the
  // marker are checked at once.
  EXPECT_TRUE(eventually([&] { return !fs::exists(f.paths().previous) && !fs::exists(f.paths().failed); }));
  EXPECT_EQ(nvs::testing::read_file(f.paths().executable), "nouvelle");
}

TEST_F(Heartbeat, ConfirmationWithNothingToDo) {
  UpdateFolder f;
  write_file(f.paths().executable, "actuelle");
  write_file(f.paths().failed, "echec");  // left for the next start
  update_pending.store(true);
  // Without a marker there is nothing to confirm: the answer is false and no clean-up runs, but
  // the flag is cleared all the same.
  EXPECT_FALSE(confirm_update_start_for(f.paths()));
  EXPECT_FALSE(update_pending.load());
  EXPECT_TRUE(fs::exists(f.paths().failed));

  update_pending.store(true);
  EXPECT_FALSE(confirm_update_start_for(std::nullopt));
  EXPECT_FALSE(update_pending.load());
}

TEST_F(Heartbeat, CleanUpGivesUpOnAPreviousVersionItCannotDelete) {
  UpdateFolder f;
  write_file(f.paths().previous / "dedans", "x");  // a folder with content cannot be removed
  write_file(f.paths().failed, "echec");
  // The number of tries is bounded, so the call returns, and the folder that resists does not keep
  // the failed version from being deleted.
  clean_up_after_confirmation(f.paths(), 3, std::chrono::milliseconds(1));
  EXPECT_TRUE(fs::exists(f.paths().previous));
  EXPECT_FALSE(fs::exists(f.paths().failed));
}

TEST_F(Heartbeat, EndOfHeartbeatClearsTheFlag) {
  update_pending.store(true);
  end_update_heartbeat();
  EXPECT_FALSE(update_pending.load());
}

}  // namespace
}  // namespace nvs::update
