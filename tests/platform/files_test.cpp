#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/folders.h"
#include "support/sandbox.h"

namespace nvs::platform {
namespace {

namespace fs = std::filesystem;
using nvs::testing::ScratchDir;

void set_mtime_ago(const fs::path& p, std::chrono::seconds ago) {
  const auto t = std::chrono::system_clock::now() - ago;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Files, TouchSetsOnlyTheLastWriteTime) {
  ScratchDir dir("nvs-files");
  const fs::path marker = dir.path() / "nivaloe.maj-en-attente";
  nvs::testing::write_file(marker, "en attente de confirmation");
  set_mtime_ago(marker, std::chrono::seconds(3600));
  const auto before = file_mtime(marker);
  ASSERT_TRUE(before.has_value());
  EXPECT_LT(*before, std::chrono::system_clock::now() - std::chrono::seconds(3000));

  touch_file_mtime(marker);
  const auto after = file_mtime(marker);
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(*after, std::chrono::system_clock::now() - std::chrono::seconds(60));
  EXPECT_EQ(nvs::testing::read_file(marker), "en attente de confirmation");
}

TEST(Files, TouchNeverCreatesAFile) {
  ScratchDir dir("nvs-files");
  const fs::path missing = dir.path() / "absent";
  touch_file_mtime(missing);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(metadata_readable(missing));
  EXPECT_FALSE(file_mtime(missing).has_value());
  EXPECT_TRUE(metadata_readable(dir.path()));
}

TEST(Folders, UserDataFolderFollowsXdg) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved = saved_xdg ? saved_xdg : "";
  const char* home = std::getenv("HOME");

  ::setenv("XDG_DATA_HOME", "/srv/donnees", 1);
  EXPECT_EQ(user_data_dir(), fs::path("/srv/donnees"));
  ::setenv("XDG_DATA_HOME", "relatif", 1);  // ignored: not absolute
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(user_data_dir(), fs::path(home) / ".local/share");
  }
  ::unsetenv("XDG_DATA_HOME");
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(user_data_dir(), fs::path(home) / ".local/share");
  }

  if (saved_xdg) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace nvs::platform
