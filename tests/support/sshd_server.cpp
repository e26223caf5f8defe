/*
 * Runs a private sshd for tests out of a scratch folder and offers small loopback socket helpers.
 * The start path makes a host key, the wrapper script and, for password logins, copies of the
 * account files; it then writes a config for a free port, launches sshd and polls until the port
 * accepts. The running server and the test share state through files in that folder: the key list,
 * the command PATH and the log are changed or read there while sshd runs. The destructor ends the
 * process before the folder goes.
 */
#include "support/sshd_server.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

namespace nvs::testing {
namespace {

namespace fs = std::filesystem;

// Port 0 lets the kernel choose a free port, which getsockname then reads back into `port`. The
// socket is bound but does not listen, so connections are still refused; SilentListener adds the
// listen call itself. On failure the answer is -1 and `port` keeps its old value.
int bound_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Gives 18 letters and digits. None of them is ':' or '$', so the text also fits as a salt inside
// a shadow line.
std::string random_password() {
  std::array<unsigned char, 18> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  // The -1 leaves out the terminating null: with 57 characters, byte 60 picks index 3, 'd'.
  for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

// The machine's account file `name` without the password account's lines, then `line`.
std::string with_own_line(const fs::path& name, const std::string& line) {
  std::istringstream in(read_file(name));
  // The colon ends the name, so an account whose name merely begins with this one keeps its line.
  const std::string prefix = std::string(SshdServer::kPasswordUser) + ":";
  std::string out;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(prefix, 0) != 0) out += l + "\n";
  }
  return out + line + "\n";
}

// Writes the copies of passwd, shadow and group that hold the password account into `dir`;
// answers the (copy, target) pairs to bind, empty on failure.
std::vector<std::pair<std::string, std::string>> write_account_files(const fs::path& dir, const std::string& password,
                                                                     std::string& why) {
  // Searches downwards for a number free both as user and as group, since the account uses the
  // same one for both.
  uid_t id = 64000;
  while (id > 60000 && (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr)) --id;
  // make_unique zeroes the structure, as crypt_r needs before its first use; it is also too large
  // to put on the stack lightly.
  const auto crypt_data = std::make_unique<struct crypt_data>();
  const std::string setting = "$6$" + random_password().substr(0, 16);
  const char* hash = ::crypt_r(password.c_str(), setting.c_str(), crypt_data.get());
  // crypt_r may report failure by a string that starts with '*' instead of null, so the first
  // character is checked too.
  if (hash == nullptr || hash[0] != '$') {
    why = "crypt failed for the password account";
    return {};
  }
  const std::string user = SshdServer::kPasswordUser;
  const std::string ids = std::to_string(id);
  // The "x" in the password field sends the lookup to the shadow copy.
  write_file(dir / "passwd", with_own_line("/etc/passwd", user + ":x:" + ids + ":" + ids + "::/nonexistent:/bin/sh"));
  write_file(dir / "group", with_own_line("/etc/group", user + ":x:" + ids + ":"));
  // The file is created empty and restricted before the hashes go in, so they are never readable
  // by other accounts. The second write truncates the same file and keeps its mode.
  write_file(dir / "shadow", "");
  fs::permissions(dir / "shadow", fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir / "shadow", with_own_line("/etc/shadow", user + ":" + hash + ":::::::"));
  // These two must stay readable by every account whatever the umask, because name lookups are
  // made by unprivileged processes too.
  for (const char* f : {"passwd", "group"}) {
    fs::permissions(dir / f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  }
  return {{(dir / "passwd").string(), "/etc/passwd"},
          {(dir / "shadow").string(), "/etc/shadow"},
          {(dir / "group").string(), "/etc/group"}};
}

// Runs `/bin/sh -c line` in a mount namespace of its own, private, where each copy is bound over
// its target; answers its number, or -1 with the reason when that cannot be done here.
pid_t start_in_private_mounts(const std::string& line, const std::vector<std::pair<std::string, std::string>>& binds,
                              std::string& why) {
  // Close-on-exec turns the pipe into a success signal: a successful exec closes the write end and
  // the parent reads end of file, while a failure arrives as a step number and an errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  // The strings and argv are built before the fork, because allocating in the child could deadlock
  // if another thread of the test program held the heap lock at that moment.
  std::string sh = "/bin/sh", dash_c = "-c", command = line;
  char* argv[] = {sh.data(), dash_c.data(), command.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here to exec.
    ::close(report[0]);
    // Names the step under way: 0 for the namespace, 1 for making the mounts private, 2 + i for
    // bind i, -1 for the exec. If the second bind fails the step is 3, and the parent takes
    // binds[1] for its message.
    int step = 0;
    bool ok = ::unshare(CLONE_NEWNS) == 0;
    if (ok) {
      step = 1;
      // This must come before the binds: on a system where the root mount is shared, they would
      // otherwise spread to the machine's own namespace and cover its account files.
      ok = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    for (std::size_t i = 0; ok && i < binds.size(); ++i) {
      step = 2 + static_cast<int>(i);
      ok = ::mount(binds[i].first.c_str(), binds[i].second.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    if (ok) {
      step = -1;
      ::execv(argv[0], argv);
    }
    const int message[2] = {step, errno};
    [[maybe_unused]] const auto n = ::write(report[1], message, sizeof message);
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    why = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  int message[2] = {0, 0};
  ssize_t n = 0;
  // A signal may interrupt the read before the child has reported, so it is tried again. The
  // message is far below the pipe's atomic size and arrives whole.
  do {
    n = ::read(report[0], message, sizeof message);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == 0) return pid;  // the exec took place
  ::waitpid(pid, nullptr, 0);
  const std::string cause = std::strerror(message[1]);
  if (message[0] == 0) {
    why = "no mount namespace of its own for sshd (" + cause + ")";
  } else if (message[0] == 1) {
    why = "the mounts of a new namespace cannot be made private (" + cause +
          "; in a chroot the root is no mount point): the machine's account files would not be safe";
  } else if (message[0] >= 2) {
    why = "cannot bind the copy over " + binds[static_cast<std::size_t>(message[0] - 2)].second + " (" + cause + ")";
  } else {
    why = "cannot start /bin/sh (" + cause + ")";
  }
  return -1;
}

}  // namespace

// Only standard output is collected and the exit status is dropped, so a command that fails or
// cannot start may simply give an empty text.
std::string capture_shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

std::string SshdServer::current_user() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

std::unique_ptr<SshdServer> SshdServer::start(std::string& why) { return start(why, false); }

std::unique_ptr<SshdServer> SshdServer::start_with_password_account(std::string& why) {
  if (::geteuid() != 0) {
    why = "password logins need root (sshd reads the password of another account)";
    return nullptr;
  }
  return start(why, true);
}

// On each failure `why` is set and null returned; the unique_ptr then removes the scratch folder.
// The port and process number are stored only once sshd accepts connections, so the destructor has
// nothing to signal before that.
std::unique_ptr<SshdServer> SshdServer::start(std::string& why, bool password_account) {
  if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh-keygen")) {
    why = "sshd or ssh-keygen missing (scripts/install-deps.sh installs openssh-server)";
    return nullptr;
  }
  std::unique_ptr<SshdServer> server(new SshdServer());
  const fs::path dir = server->dir();
  // mkdtemp makes the folder private to its owner, but commands of the password account must reach
  // the wrapper, the path file and their home in it.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  if (::geteuid() == 0) {
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);  // privilege separation folder
  }
  if (run_program("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "nvs-test-host", "-f",
                                          (dir / "host_ed25519").string()}) != 0) {
    why = "ssh-keygen failed";
    return nullptr;
  }
  // Starts with no key; make_client_key appends to it later, and sshd reads it again at each
  // login.
  write_file(dir / "authorized_keys", "");
  write_file(dir / "path", "/usr/bin:/bin\n");
  std::vector<std::pair<std::string, std::string>> binds;
  if (password_account) {
    server->password_ = random_password();
    binds = write_account_files(dir / "accounts", server->password_, why);
    if (binds.empty()) return nullptr;
  }
  fs::create_directories(dir / "home");
  // The wrapper creates the home folder as the account that logged in, so that account needs write
  // access here.
  fs::permissions(dir / "home", fs::perms::all);
  // The path file is read at each command, so set_command_path takes effect without a restart. The
  // client's command reaches the wrapper in SSH_ORIGINAL_COMMAND because the config forces the
  // wrapper to run instead.
  write_file(dir / "wrapper",
             "#!/bin/sh\n"
             "HOME=" + (dir / "home").string() + "/$(id -un); export HOME\n"
             "mkdir -p \"$HOME\"\n"
             "PATH=$(cat " + (dir / "path").string() + "); export PATH\n"
             "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
  fs::permissions(dir / "wrapper", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  // The probe socket is closed before sshd binds, so another process can take the port in between.
  // Each attempt therefore picks a new port and rewrites the config.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = 0;
    const int probe = bound_socket(port);
    if (probe < 0) break;
    ::close(probe);
    // StrictModes is off because sshd would otherwise check the owners and modes of the key file
    // and the folders above it. Without PAM, sshd compares passwords with the shadow entry itself.
    write_file(dir / "sshd_config",
               "Port " + std::to_string(port) + "\n"
               "ListenAddress 127.0.0.1\n"
               "HostKey " + (dir / "host_ed25519").string() + "\n"
               "PidFile none\n"
               "AuthorizedKeysFile " + (dir / "authorized_keys").string() + "\n"
               "StrictModes no\n"
               "UsePAM no\n"
               "PasswordAuthentication yes\n"
               "KbdInteractiveAuthentication no\n"
               "PubkeyAuthentication yes\n"
               "PermitRootLogin yes\n"
               "AllowUsers " + current_user() + " " + kPasswordUser + "\n"
               "ForceCommand " + (dir / "wrapper").string() + "\n"
               "PrintMotd no\n"
               "LogLevel DEBUG2\n");
    // The server goes with the test process, even when that one is killed.
    const std::string line = "exec /usr/bin/setpriv --pdeathsig TERM /usr/sbin/sshd -D -f " +
                             shell_quote((dir / "sshd_config").string()) + " -E " +
                             shell_quote((dir / "sshd.log").string()) + " </dev/null >/dev/null 2>&1";
    // Each program on the line replaces the one before by exec, so this number stays that of sshd
    // and can be used to wait for it and signal it.
    const pid_t pid =
        password_account ? start_in_private_mounts(line, binds, why) : start_program("/bin/sh", {"-c", line});
    if (pid < 0) {
      // start_program gives no reason of its own, while start_in_private_mounts has already filled
      // `why`.
      if (why.empty()) why = "cannot start /bin/sh";
      return nullptr;
    }
    bool up = false;
    // Polls for about 10 s (200 rounds of 50 ms).
    for (int i = 0; i < 200 && !up; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // sshd gave up (port taken, bad config)
      up = port_accepts(port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (up) {
      server->port_ = port;
      server->pid_ = pid;
      return server;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  why = "sshd did not start: " + read_file(dir / "sshd.log");
  return nullptr;
}

// The body runs before the members are destroyed, so sshd has ended by the time the scratch folder
// is removed.
SshdServer::~SshdServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Must match the HOME the wrapper builds; the folder exists only once that account has run a
// command.
fs::path SshdServer::home_of(const std::string& user) const { return dir() / "home" / user; }

std::string SshdServer::host_fingerprint() const {
  const std::string out =
      capture_shell("/usr/bin/ssh-keygen -lf " + shell_quote((dir() / "host_ed25519.pub").string()) + " -E sha256");
  // Cuts the field out of a line such as "256 SHA256:abc nvs-test-host (ED25519)", which gives
  // "SHA256:abc"; empty when ssh-keygen printed no fingerprint.
  const auto start = out.find("SHA256:");
  if (start == std::string::npos) return {};
  return out.substr(start, out.find(' ', start) - start);
}

std::string SshdServer::log() const { return read_file(dir() / "sshd.log"); }

bool SshdServer::wait_for_log(const std::string& text) const {
  // The whole log is read again each round, so text written before the call matches as well.
  for (int i = 0; i < 200; ++i) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void SshdServer::set_command_path(const std::string& path) const { write_file(dir() / "path", path + "\n"); }

// An empty passphrase leaves the key unencrypted. The answer is an empty path when ssh-keygen
// fails.
fs::path SshdServer::make_client_key(const std::string& name, const std::string& type, const std::string& passphrase,
                                     bool authorize) const {
  const fs::path key = dir() / name;
  std::vector<std::string> args{"-q", "-t", type, "-N", passphrase, "-C", name, "-f", key.string()};
  if (type == "rsa") args.insert(args.end(), {"-b", "2048"});
  if (run_program("/usr/bin/ssh-keygen", args) != 0) return {};
  if (authorize) {
    // Appending keeps the keys authorized by earlier calls.
    std::ofstream(dir() / "authorized_keys", std::ios::app) << read_file(key.string() + ".pub");
  }
  return key;
}

// Answers 0 when no socket could be bound. Nothing holds the port once the descriptor is closed.
std::uint16_t unused_loopback_port() {
  std::uint16_t port = 0;
  const int fd = bound_socket(port);
  if (fd >= 0) ::close(fd);
  return port;
}

SilentListener::SilentListener() {
  fd_ = bound_socket(port_);
  // The kernel completes handshakes for the queue by itself, so a client connects and then waits
  // for bytes that never come.
  if (fd_ >= 0) ::listen(fd_, 4);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nvs::testing
