/*
 * Exercises file times, the user data folder, private folders, file replacement and the removal of
 * leftovers on the real file system. Tests that need files work in their own scratch folder. The
 * umask and XDG_DATA_HOME belong to the whole process, so a test that changes one puts it back
 * before it ends. The umask is restored even before the first assertion, because an ASSERT that
 * fails leaves the test at once.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "support/sandbox.h"

namespace nvs::platform {
namespace {

namespace fs = std::filesystem;
using nvs::testing::ScratchDir;

// Moves only the modification time: UTIME_OMIT leaves the access time alone. The nanosecond count
// is split in two, so 1.5 s becomes 1 second and 500000000 nanoseconds.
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
  // An hour back makes the touch visible. The bounds of 3000 and 60 seconds leave room for a slow
  // machine.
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
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = saved_xdg ? saved_xdg : "";
  const char* home = std::getenv("HOME");

  ::setenv("XDG_DATA_HOME", "/srv/donnees", 1);
  EXPECT_EQ(user_data_dir(), fs::path("/srv/donnees"));
  ::setenv("XDG_DATA_HOME", "relatif", 1);  // ignored: not absolute
  // The fallback can only be checked when HOME has a value.
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(user_data_dir(), fs::path(home) / ".local/share");
  }
  ::unsetenv("XDG_DATA_HOME");
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(user_data_dir(), fs::path(home) / ".local/share");
  }

  // If the variable was not set at the start, the unsetenv above has already restored that state.
  if (saved_xdg) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

// Uses lstat, so a link would report its own mode and not its target's. The mask also keeps the
// setuid, setgid and sticky bits, which the comparisons then require to be clear.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Folders, PrivateFolderAndTheFoldersAboveItWhateverTheUmask) {
  ScratchDir dir("nvs-folders");
  // 0277 is the hard case: it strips the owner's write bit, so a plain mkdir with 0700 would give
  // 0500 and nothing could be created inside.
  for (const mode_t mask : {0000, 0022, 0077, 0277}) {
    // The mask is printed in decimal, so 0277 gives the folder "umask191".
    const fs::path base = dir.path() / ("umask" + std::to_string(mask));
    fs::create_directories(base);
    ::chmod(base.c_str(), 0777);  // a folder that exists is left as it is
    const mode_t before = ::umask(mask);
    const auto made = create_private_dir(base / "a" / "b" / "donnees");
    ::umask(before);
    ASSERT_TRUE(made) << mask << ": " << made.error().message;
    EXPECT_EQ(mode_of(base), 0777u) << mask;
    // Under mask 0000 a default mkdir would leave 0777, and under 0077 it would leave 0700. The
    // result must be 0755 for both, so the modes cannot depend on the mask.
    EXPECT_EQ(mode_of(base / "a"), 0755u) << mask;
    EXPECT_EQ(mode_of(base / "a" / "b"), 0755u) << mask;
    EXPECT_EQ(mode_of(base / "a" / "b" / "donnees"), 0700u) << mask;
  }
  // A data folder that already exists, opened to others, is made private again.
  const fs::path existing = dir.path() / "existant";
  fs::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  ASSERT_TRUE(create_private_dir(existing));
  EXPECT_EQ(mode_of(existing), 0700u);
  // The same through a link to it: the folder itself, not the link.
  ::chmod(existing.c_str(), 0750);
  fs::create_symlink(existing, dir.path() / "lien");
  ASSERT_TRUE(create_private_dir(dir.path() / "lien"));
  EXPECT_EQ(mode_of(existing), 0700u);
}

TEST(Files, ReplacingAFileNeverWritesThroughALink) {
  ScratchDir dir("nvs-files");
  const fs::path victim = dir.path() / "victime.txt";
  nvs::testing::write_file(victim, "intact");
  const fs::path key = dir.path() / "cle";
  fs::create_symlink(victim, key);
  // With no mask, nothing but the mode passed to the call can make the file private.
  const mode_t before = ::umask(0);
  const auto written = write_file_replacing(key, "secret\n", 0600);
  ::umask(before);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(nvs::testing::read_file(victim), "intact");
  // The link itself is replaced by a regular file, and the file it pointed to keeps its content.
  EXPECT_FALSE(fs::is_symlink(key));
  EXPECT_EQ(nvs::testing::read_file(key), "secret\n");
  EXPECT_EQ(mode_of(key), 0600u);
  // A link to a file that does not exist yet creates nothing at its target either.
  fs::remove(key);
  fs::create_symlink(dir.path() / "cree-par-le-lien", key);
  ASSERT_TRUE(write_file_replacing(key, "x", 0600));
  EXPECT_FALSE(fs::exists(dir.path() / "cree-par-le-lien"));
  // Nothing is left beside it: only the victim and the key.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cle", "victime.txt"}));
  // A folder that cannot be written fails without a trace.
  EXPECT_FALSE(write_file_replacing(dir.path() / "absent" / "cle", "x", 0600));
}

TEST(Files, LeftoversOfWritesWhoseProcessEndedAreRemovedAndNothingElse) {
  ScratchDir dir("nvs-files");
  // A program that has run and been waited for gives a process number that no longer names a
  // running process.
  const pid_t ended = nvs::testing::start_program("/bin/true", {});
  ASSERT_EQ(nvs::testing::wait_program(ended), 0);
  const std::string dead = std::to_string(ended);
  const std::string alive = std::to_string(::getpid());
  // Only the second and third names are to go: a process number that has ended, a dash and a
  // counter, at the very end of the name. The others each miss one condition: a live process, no
  // counter, a number that is not one, an empty counter, or text after it.
  for (const std::string& name : std::vector<std::string>{
           "cle", "cle.tmp-" + dead + "-0", "extensions.json.tmp-" + dead + "-12", "cle.tmp-" + alive + "-1",
           "cle.tmp-" + dead, "cle.tmp-x-1", "cle.tmp-" + dead + "-", "notes.tmp-" + dead + "-1.txt"})
    nvs::testing::write_file(dir.path() / name, "k");
  // The names of this folder and this link fit the pattern, but only regular files are removed.
  fs::create_directory(dir.path() / ("dossier.tmp-" + dead + "-2"));
  fs::create_symlink(dir.path() / "cle", dir.path() / ("lien.tmp-" + dead + "-3"));

  remove_replacement_leftovers(dir.path());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> kept = {"cle",
                                   "cle.tmp-" + alive + "-1",
                                   "cle.tmp-" + dead,
                                   "cle.tmp-x-1",
                                   "cle.tmp-" + dead + "-",
                                   "notes.tmp-" + dead + "-1.txt",
                                   "dossier.tmp-" + dead + "-2",
                                   "lien.tmp-" + dead + "-3"};
  // Sorted as well, because the list above is written in order of reason, not of name.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "cle"));  // the link did not lead to its target
}

}  // namespace
}  // namespace nvs::platform
