#pragma once
// The one SSH client of the application: one connection, a host key checked against the trusted
// fingerprint before anything of the user is sent, password or key authentication, one exec
// channel, then the command's output and exit status. Blocking: run it on a worker thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "relay/relay_settings.h"

namespace nvs::relay {

struct SshRelayError {
  enum class Kind : std::uint8_t { UntrustedHostKey, ChangedHostKey, Failed };
  Kind kind = Kind::Failed;
  std::string fingerprint;  // UntrustedHostKey: the server's; ChangedHostKey: the received one
  std::string expected;     // ChangedHostKey: the trusted one
  std::string message;      // Failed

  static SshRelayError untrusted(std::string fingerprint);
  static SshRelayError changed(std::string expected, std::string received);
  static SshRelayError failed(std::string message);

  // The French text the user reads.
  std::string display() const;
};

struct SshCommandOutput {
  std::uint32_t exit_status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Deadlines of one call; tests shorten them.
struct SshDeadlines {
  std::chrono::seconds connect{10};  // TCP connection, version exchange and key exchange
  std::chrono::seconds auth{60};     // authentication as a whole
  std::chrono::seconds message{60};  // silence allowed between two channel messages
};

// Runs `command` by the account's shell on the relay. With `output_cap`, more than that many bytes
// on stdout or on stderr fails the call. A non-zero exit status is not an error. Settings whose stored
// secret did not open fail at once with the text naming it.
Result<SshCommandOutput, SshRelayError> run_ssh_command(const SshRelaySettings& settings, std::string_view command,
                                                        std::optional<std::uint64_t> output_cap = std::nullopt,
                                                        const SshDeadlines& deadlines = {});

}  // namespace nvs::relay
