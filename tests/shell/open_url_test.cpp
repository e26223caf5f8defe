/*
 * Checks that opening an address starts the desktop's handler for its scheme with that exact
 * address, and that a scheme without a handler gives an error. The test builds a throwaway home
 * holding a script, a desktop entry and a list of default applications, then a forked child points
 * its environment there and opens the address. The child's exit code carries the outcome back, and
 * the file the script writes shows what it received.
 */
#include "shell/open_url.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// In a child process with its own desktop folders, where `x-scheme-handler/nvstest` is handled by a
// script that writes the address it was given into a file.
int open_in_child(const fs::path& home, const std::string& url) {
  // Forked so that the changed environment ends with the child and GLib reads it afresh there.
  pid_t pid = ::fork();
  if (pid != 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 99 stands for a child that did not exit by itself, such as one ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (home / "none").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  auto r = nvs::shell::open_url(url);
  // 2 is an error with text and 3 one without. `_exit` keeps the child from running the test
  // program's own exit handlers.
  if (!r.ok()) ::_exit(r.error().empty() ? 3 : 2);
  // The handler runs as a separate process, so its file is awaited for up to 100 times 50 ms,
  // about five seconds; after that the code is 4.
  for (int i = 0; i < 100 && !fs::exists(home / "opened"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::_exit(fs::exists(home / "opened") ? 0 : 4);
}

}  // namespace

TEST(OpenUrl, HandsTheAddressToTheDesktopHandler) {
  char tmpl[] = "/tmp/nvs-open-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  write_file(home / "handler.sh", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (home / "opened").string() + "\"\n");
  fs::permissions(home / "handler.sh", fs::perms::owner_all);
  write_file(home / "data" / "applications" / "nvstest.desktop",
             "[Desktop Entry]\nType=Application\nName=Essai\nExec=" + (home / "handler.sh").string() +
                 " %u\nMimeType=x-scheme-handler/nvstest;\n");
  write_file(home / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/nvstest=nvstest.desktop\n");

  EXPECT_EQ(open_in_child(home, "nvstest://station?id=12"), 0);
  std::ifstream in(home / "opened");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "nvstest://station?id=12");

  // No handler for the scheme: the system's text comes back as the error.
  fs::remove(home / "opened");
  // The earlier file had to go first, or a wrongly reported success would find it and exit with 0
  // at once.
  EXPECT_EQ(open_in_child(home, "nvsnone://x"), 2);
  fs::remove_all(home);
}
