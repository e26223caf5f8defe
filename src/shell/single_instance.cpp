/*
 * Uses a non-blocking flock to decide which process is primary. The holder replaces the socket
 * file, listens and serves connections one by one on its own thread. A process that cannot take
 * the lock sends its arguments and working directory as one JSON line and waits for "ok".
 * Destroying the server wakes and joins that thread before the descriptors are closed, and gives
 * up the lock last.
 */
#include "shell/single_instance.h"

#include "core/json_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/identity.h"
#include "core/json.h"

namespace nvs::shell {

namespace fs = std::filesystem;

namespace {

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The last level is made with mkdir so that it has mode 0700 from the start. An existing entry is
// accepted here and then checked; lstat does not follow links, so a symbolic link to a folder is
// refused.
Result<void, std::string> private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return err(sys_error("mkdir"));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return err(sys_error("lstat"));
  if (!S_ISDIR(st.st_mode)) return err("not a folder: " + folder.string());
  if (st.st_uid != ::getuid()) return err("folder owned by another user: " + folder.string());
  // Tests the group and other bits: 0755 & 0077 is 0055, so such a folder is tightened to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return err(sys_error("chmod"));
  return {};
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // A path that exactly fills sun_path is refused too, because the copy below includes the
  // terminating NUL.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// The limit applies to each send or recv, not to the whole exchange. When it expires the call
// returns -1, which write_all and read_line report as failure.
void set_timeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one line of at most `limit` bytes; nothing when longer, cut or timed out.
std::optional<std::string> read_line(int fd, std::size_t limit) {
  std::string buf;
  char chunk[4096];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      // One chunk can bring both the newline and bytes beyond the limit, so the line length is
      // checked here as well. Bytes after the newline are dropped.
      if (nl > limit) return std::nullopt;
      buf.resize(nl);
      return buf;
    }
    if (buf.size() > limit) return std::nullopt;
  }
}

std::optional<SecondLaunch> parse_launch(const std::string& line) {
  // Nesting is checked before the parser sees the text.
  if (!json_nesting_within(line)) return std::nullopt;
  try {
    Json j = Json::parse(line);
    if (!j.is_object() || !j.contains("argv") || !j["argv"].is_array()) return std::nullopt;
    SecondLaunch l;
    for (const auto& a : j["argv"]) {
      // One argument that is not a string rejects the whole message, whereas a missing or
      // non-string cwd just stays empty.
      if (!a.is_string()) return std::nullopt;
      l.argv.push_back(a.get<std::string>());
    }
    if (j.contains("cwd") && j["cwd"].is_string()) l.cwd = j["cwd"].get<std::string>();
    return l;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<bool, std::string> forward(const fs::path& sock, const std::vector<std::string>& argv) {
  sockaddr_un addr{};
  if (!fill_address(sock, addr)) return err("socket path too long: " + sock.string());
  Json msg = Json::object();
  msg["argv"] = argv;
  std::error_code ec;
  msg["cwd"] = fs::current_path(ec).string();
  // Newlines inside arguments are escaped by the dump, so the appended one is the only one and
  // ends the message. Invalid UTF-8 is replaced, since the default handler would throw.
  const std::string line = msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  if (line.size() > kMaxLaunchMessage) return err(std::string("command line too long to forward"));

  // The lock holder may still be starting: connect gives ENOENT before its bind and ECONNREFUSED
  // before its listen. Both are retried every 50 ms for about three seconds; other errors fail at
  // once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(sys_error("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      set_timeout(fd, 5);
      bool ok = write_all(fd, line);
      auto ack = ok ? read_line(fd, 64) : std::nullopt;
      ::close(fd);
      if (ack && *ack == "ok") return true;
      return err(std::string("the running instance refused the command line"));
    }
    const int e = errno;
    ::close(fd);
    if ((e != ECONNREFUSED && e != ENOENT) || std::chrono::steady_clock::now() > deadline) {
      // close may have changed errno, so the connect error is restored for sys_error.
      errno = e;
      return err(sys_error("connect"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

fs::path instance_folder() {
  const std::string id(identity::kAppIdentifier);
  // A variable that is set but empty counts as unset. The last fallback adds the user id, such as
  // "-1000", to keep users apart in the shared /tmp.
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) return fs::path(rt) / id;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache" / id;
  return fs::path("/tmp") / (id + "-" + std::to_string(::getuid()));
}

Result<std::unique_ptr<InstanceServer>, std::string> claim_instance(
    const fs::path& folder, const std::vector<std::string>& argv,
    std::function<void(SecondLaunch)> on_second) {
  if (auto r = private_folder(folder); !r) return err(std::move(r).error());
  const fs::path lock_path = folder / "instance.lock";
  const fs::path sock_path = folder / "instance.sock";

  // O_CLOEXEC matters for the lock: a program started by this process would otherwise inherit the
  // descriptor and could keep the flock held after this process ends.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return err(sys_error("open lock"));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    auto r = forward(sock_path, argv);
    if (!r) return err(std::move(r).error());
    return std::unique_ptr<InstanceServer>();
  }

  // From here the server owns the lock descriptor, so each early error return releases it through
  // the destructor.
  std::unique_ptr<InstanceServer> server(new InstanceServer());
  server->lock_fd_ = lock_fd;
  server->socket_path_ = sock_path;
  server->on_second_ = std::move(on_second);

  // With the lock held, a socket file already at this path is a leftover. It is unlinked before
  // bind, which would fail on an existing path.
  sockaddr_un addr{};
  if (!fill_address(sock_path, addr)) return err("socket path too long: " + sock_path.string());
  ::unlink(sock_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(sys_error("socket"));
  server->listen_fd_ = fd;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return err(sys_error("bind"));
  ::chmod(sock_path.c_str(), 0600);
  if (::listen(fd, 16) != 0) return err(sys_error("listen"));
  if (::pipe2(server->wake_, O_CLOEXEC) != 0) return err(sys_error("pipe"));
  // Started last, when the fields serve() reads are all set. The raw pointer stays valid because
  // the destructor joins the thread.
  server->thread_ = std::make_unique<std::thread>([s = server.get()] { s->serve(); });
  return server;
}

void InstanceServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at before the listening socket, so shutdown wins over waiting
    // connections.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    set_timeout(fd, 2);
    auto line = read_line(fd, kMaxLaunchMessage);
    auto launch = line ? parse_launch(*line) : std::nullopt;
    // The reply goes out before the callback runs, so the second launch need not wait for it; "ok"
    // means the message was parsed, not handled.
    if (launch) write_all(fd, "ok\n");
    ::close(fd);
    // Runs on the server thread, so the next connection is not accepted until it returns.
    if (launch && on_second_) on_second_(std::move(*launch));
  }
}

// The byte in the pipe ends the poll, but join still waits for a callback in progress. The
// callback must not destroy the server, as the thread would then join itself.
InstanceServer::~InstanceServer() {
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
  if (thread_ && thread_->joinable()) thread_->join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // Unlinked while the lock is still held; afterwards a new primary could already have bound this
  // path, and its socket file would be removed.
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace nvs::shell
