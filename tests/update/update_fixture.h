#pragma once
// A folder laid out like an installed program during an update: the executable, the previous
// version, the pending marker and the failed version, each created on demand.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/sandbox.h"
#include "update/update_paths.h"

namespace nvs::update::testing {

namespace fs = std::filesystem;

inline void set_mtime_from_now(const fs::path& p, std::chrono::seconds offset) {
  const auto t = std::chrono::system_clock::now() + offset;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Polls `done` every 20 ms for up to 20 s; answers its last value.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class UpdateFolder {
 public:
  UpdateFolder() : paths_(update_paths_from_exe(dir_.path() / "nivaloe")) {}

  const UpdatePaths& paths() const { return paths_; }
  const fs::path& dir() const { return dir_.path(); }

  // The previous version: a script that leaves a file "relance" when started.
  void write_previous() {
    nvs::testing::write_file(paths_.previous,
                             "#!/bin/sh\necho relance > \"" + relaunch_flag().string() + "\"\n");
    fs::permissions(paths_.previous, fs::perms::owner_all);
  }
  std::string previous_content() const {
    return "#!/bin/sh\necho relance > \"" + relaunch_flag().string() + "\"\n";
  }

  void write_marker(std::chrono::seconds age) {
    nvs::testing::write_file(paths_.pending_marker, kPendingMarkerText);
    set_mtime_from_now(paths_.pending_marker, -age);
  }

  fs::path relaunch_flag() const { return dir_.path() / "relance"; }

 private:
  nvs::testing::ScratchDir dir_{"nvs-update"};
  UpdatePaths paths_;
};

}  // namespace nvs::update::testing
