#pragma once
// Writes cut short: a disabled test of the running test program runs as a child process on a
// database file, and the parent kills it with SIGKILL once the child has written its mark file,
// so that the parent can look at what the next start finds.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "support/sandbox.h"

namespace nvs::testing {

// The child's side: the database file and the mark file it was given, or none when the test runs
// on its own (it then skips).
struct KilledChildFiles {
  std::filesystem::path db;
  std::filesystem::path mark;
};
inline std::optional<KilledChildFiles> killed_child_files() {
  const char* db = std::getenv("NVS_KILL_DB");
  const char* mark = std::getenv("NVS_KILL_MARK");
  if (!db || !mark) return std::nullopt;
  return KilledChildFiles{db, mark};
}

// Starts the disabled test `child_test` ("Suite.DISABLED_Name") of this program on `db`, waits (60 s
// at most) until it has written `mark`, waits `delay` more and kills it. Answers whether the mark
// was written; a child that ended by itself is a test failure.
inline bool kill_child_after_mark(const std::string& child_test, const std::filesystem::path& db,
                                  const std::filesystem::path& mark, std::chrono::milliseconds delay) {
  std::filesystem::remove(mark);
  ::setenv("NVS_KILL_DB", db.c_str(), 1);
  ::setenv("NVS_KILL_MARK", mark.c_str(), 1);
  const pid_t pid =
      start_program("/proc/self/exe", {"--gtest_filter=" + child_test, "--gtest_also_run_disabled_tests"});
  ::unsetenv("NVS_KILL_DB");
  ::unsetenv("NVS_KILL_MARK");
  EXPECT_GT(pid, 0);
  if (pid <= 0) return false;
  for (int i = 0; i < 6000 && !std::filesystem::exists(mark); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool marked = std::filesystem::exists(mark);
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_program(pid), 128 + SIGKILL) << child_test << " ended before it was killed";
  return marked;
}

// Waits before the kills, drawn at random from 0 to `max_ms` ms with a seed that the test's trace
// shows, so that a failure can be replayed.
class KillDelays {
 public:
  explicit KillDelays(int max_ms, unsigned seed = std::random_device{}())
      : trace_(__FILE__, __LINE__, "kill delays drawn with seed " + std::to_string(seed)),
        random_(seed),
        draw_(0, max_ms) {}
  std::chrono::milliseconds next() { return std::chrono::milliseconds(draw_(random_)); }

 private:
  ::testing::ScopedTrace trace_;
  std::mt19937 random_;
  std::uniform_int_distribution<int> draw_;
};

}  // namespace nvs::testing
