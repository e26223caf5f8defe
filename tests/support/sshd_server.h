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

  // The password account (root only): created when missing, given a fresh random password that
  // is answered. Empty when not root or when it cannot be set up.
  static constexpr const char* kPasswordUser = "nvsrelaistest";
  static std::string prepare_password_account();
  // Locks the password account again.
  static void lock_password_account();

 private:
  SshdServer() = default;
  ScratchDir scratch_{"nvs-sshd"};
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
