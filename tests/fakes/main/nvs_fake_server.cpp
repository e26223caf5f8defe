// The fake server as a program for browser tests: serves every fake service on a loopback port,
// prints "NVS_FAKE_SERVER http://127.0.0.1:PORT" once listening, and stops when its standard input
// closes (when it is a pipe) or on SIGTERM/SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/fake_server.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[++i]);
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  nvs::fakes::FakeServer server;
  nvs::fakes::add_all_services(server);
  server.enable_control_routes();
  if (!server.start(port)) {
    std::fprintf(stderr, "nvs_fake_server: port %d indisponible\n", port);
    return 1;
  }
  std::printf("NVS_FAKE_SERVER %s\n", server.base_url().c_str());
  std::fflush(stdout);
  struct stat in {};
  const bool watch_stdin = ::fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode);
  while (!g_stop) {
    if (!watch_stdin) {
      ::pause();
      continue;
    }
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    int n = ::poll(&fd, 1, 200);
    if (n > 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;  // standard input closed
    }
  }
  server.stop();
  return 0;
}
