/*
 * Tests how a launch of the program either becomes the running instance or hands its command line
 * to the one already there. A claim yields an object, held for as long as the instance runs, or an
 * empty result once the message has gone through. The holder's callback stores what arrives in
 * Received, on which the test thread waits, while raw_exchange talks to the socket directly to
 * send messages a real launch would not. The two tests about another user need root and are
 * skipped without it.
 */
#include "shell/second_launch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "shell/events.h"
#include "shell/single_instance.h"

namespace fs = std::filesystem;
using namespace nvs::shell;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/nvs-si-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;

  // The callback keeps a pointer to this object, so Received is declared before the instance and
  // outlives it.
  std::function<void(SecondLaunch)> callback() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(m);
      launches.push_back(std::move(l));
      cv.notify_all();
    };
  }
  // The predicate is tested before sleeping, so a launch that came in earlier is not missed.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return launches.size() >= n; });
  }
};

// Connects to the instance socket and sends `data`; returns what came back before the close.
std::string raw_exchange(const fs::path& sock, const std::string& data) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, which keeps the path terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Reading goes on until the peer closes, so a message dropped without an answer gives an empty
  // string, distinct from "connect failed".
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

TEST(SecondLaunch, PackageArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"/usr/bin/nivaloe"}, std::nullopt},
      {{"/opt/paquet.nvs"}, std::nullopt},  // argument 0 never counts
      {{"nivaloe", "Relevé.NVS"}, "Relevé.NVS"},
      {{"nivaloe", "--apres-maj", "a/b.nvs", "c.nvs"}, "a/b.nvs"},
      {{"nivaloe", ".nvs"}, ".nvs"},
      {{"nivaloe", "nvs"}, std::nullopt},
      {{"nivaloe", "x.nvs.txt"}, std::nullopt},
      {{"nivaloe", "ÉTÉ.NvS"}, "ÉTÉ.NvS"},
  };
  for (const auto& c : cases) EXPECT_EQ(package_argument(c.argv), c.expected) << c.argv.back();
}

TEST(SecondLaunch, FocusesThenEmitsTheFirstPackage) {
  std::vector<std::string> log;
  const int id =
      attach_event_sink([&](const std::string& n, const std::string& p) { log.push_back(n + " " + p); });
  // The payload arrives as a quoted string with the path still relative, and the second package is
  // ignored.
  on_second_instance({"nivaloe", "rel/Relevé.NVS", "autre.nvs"}, [&] { log.push_back("focus"); });
  on_second_instance({"nivaloe"}, [&] { log.push_back("focus"); });
  detach_event_sink(id);
  EXPECT_EQ(log, (std::vector<std::string>{"focus", "nvs-paquet-ouvert \"rel/Relevé.NVS\"", "focus"}));
}

TEST(SingleInstance, SecondClaimForwardsItsCommandLine) {
  TempDir dir;
  // Neither "run" nor the folder below it exists yet; the claim has to create both.
  const fs::path folder = dir.path / "run" / "fr.tarnoval.nivaloe";
  Received got;
  auto first = claim_instance(folder, {"nivaloe"}, got.callback());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(*first);

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = claim_instance(folder, {"nivaloe", "Relevé.NVS"}, {});
  ASSERT_TRUE(second.ok()) << second.error();
  // An empty result here means the command line was handed over, not that the claim failed.
  EXPECT_FALSE(*second);
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.launches[0].argv, (std::vector<std::string>{"nivaloe", "Relevé.NVS"}));
  EXPECT_EQ(got.launches[0].cwd, fs::current_path().string());

  // Once the primary is gone, the next launch takes over (its stale socket file included).
  first->reset();
  auto third = claim_instance(folder, {"nivaloe"}, {});
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_TRUE(*third);
}

TEST(SingleInstance, OversizedOrMalformedMessagesAreDropped) {
  TempDir dir;
  Received got;
  auto primary = claim_instance(dir.path / "app", {"nivaloe"}, got.callback());
  ASSERT_TRUE(primary.ok() && *primary);
  const fs::path sock = (*primary)->socket_path();

  EXPECT_EQ(raw_exchange(sock, std::string(kMaxLaunchMessage + 10, 'a')), "");
  EXPECT_EQ(raw_exchange(sock, "{\"argv\": 3}\n"), "");
  EXPECT_EQ(raw_exchange(sock, "not json\n"), "");
  EXPECT_EQ(raw_exchange(sock, "{\"argv\":[\"x\",\"y.nvs\"]}\n"), "ok\n");
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.launches.size(), 1u);
}

TEST(SingleInstance, RefusesAFolderOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  TempDir dir;
  const fs::path folder = dir.path / "app";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto r = claim_instance(folder, {"nivaloe"}, {});
  // Permission bits do not stop root, so the refusal has to come from the folder's owner.
  EXPECT_FALSE(r.ok());
}

TEST(SingleInstance, RefusesASecondLaunchOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  Received got;
  auto primary = claim_instance(dir.path / "app", {"nivaloe"}, got.callback());
  ASSERT_TRUE(primary.ok() && *primary);
  const fs::path sock = (*primary)->socket_path();
  // Let the other user reach the socket, so that only the peer check stands in the way.
  ::chmod(dir.path.c_str(), 0755);
  ::chmod(sock.parent_path().c_str(), 0755);
  ::chmod(sock.c_str(), 0777);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The child leaves through _exit, so it runs no destructor and the parent's TempDir stays. Its
    // code is 0 when refused, 1 when answered, 3 when it could not change user and 4 when it could
    // not connect.
    const std::string answer = raw_exchange(sock, "{\"argv\":[\"nivaloe\",\"intrus.nvs\"]}\n");
    ::_exit(answer == "ok\n" ? 1 : (answer == "connect failed" ? 4 : 0));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The primary is still running and may call back from its own thread.
  std::lock_guard lock(got.m);
  EXPECT_TRUE(got.launches.empty());
}
