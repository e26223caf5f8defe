#pragma once
// A real OpenSSH server on 127.0.0.1 for the relay tests: its own config, host key, authorized
// keys and a wrapper that runs each command with HOME and PATH of the test's choosing.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/sandbox.h"

namespace nvs::testing {

class SshdServer {
 public:
  // Starts sshd; null (with the reason in `why`) when it cannot run here.
  static std::unique_ptr<SshdServer> start(std::string& why);
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return scratch_.path(); }
  // HOME of the commands run by the account `user`.
  std::filesystem::path home_of(const std::string& user) const;
  // The host key's fingerprint as `ssh-keygen -lf … -E sha256` prints it.
  std::string host_fingerprint() const;
  // What sshd wrote on its standard error so far.
  std::string log() const;
  // Waits (at most 10 s) until the log holds `text`.
  bool wait_for_log(const std::string& text) const;
  // PATH given to the commands (default /usr/bin:/bin).
  void set_command_path(const std::string& path) const;

  // Generates a client key in the scratch folder (type "ed25519" or "rsa"), optionally encrypted,
  // and adds its public half to the authorized keys when asked. Answers the private key's path.
  std::filesystem::path make_client_key(const std::string& name, const std::string& type,
                                        const std::string& passphrase, bool authorize) const;

  // The account commands run as with key authentication: the current user.
  static std::string current_user();

  // The account of password logins. `start_with_password_account` starts an sshd that alone knows
  // it: sshd runs in a mount namespace of its own, over copies of /etc/passwd, /etc/shadow and
  // /etc/group that hold the account with a fresh random password, so the machine's files never
  // change. Root only; null (with the reason in `why`) when that cannot be done here.
  static constexpr const char* kPasswordUser = "nvsrelaistest";
  static std::unique_ptr<SshdServer> start_with_password_account(std::string& why);
  // The password account's password (empty for a server started by `start`).
  const std::string& password() const { return password_; }

 private:
  SshdServer() = default;
  static std::unique_ptr<SshdServer> start(std::string& why, bool password_account);
  ScratchDir scratch_{"nvs-sshd"};
  std::string password_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A loopback port on which nothing listens.
std::uint16_t unused_loopback_port();

// A socket listening on a loopback port that never accepts nor answers; closed when destroyed.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Runs a shell command line and answers its standard output.
std::string capture_shell(const std::string& command);

}  // namespace nvs::testing
