// A real sshd for browser tests: starts it on loopback with an authorized client key, prints one
// line "NVS_SSHD {json}" (port, host fingerprint, client key path, home of the account), and stops
// when its standard input closes or on SIGTERM/SIGINT.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "core/json.h"
#include "support/sshd_server.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main() {
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  std::string why;
  auto server = nvs::testing::SshdServer::start(why);
  if (!server) {
    std::fprintf(stderr, "nvs_sshd: %s\n", why.c_str());
    return 1;
  }
  const auto key = server->make_client_key("client_ed25519", "ed25519", "", true);
  const std::string user = nvs::testing::SshdServer::current_user();
  nvs::Json line = {{"port", server->port()},
                    {"fingerprint", server->host_fingerprint()},
                    {"user", user},
                    {"key", key.string()},
                    {"home", server->home_of(user).string()}};
  std::printf("NVS_SSHD %s\n", line.dump().c_str());
  std::fflush(stdout);
  while (!g_stop) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, 200) > 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  return 0;
}
