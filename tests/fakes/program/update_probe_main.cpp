// A small stand-in for the application in the self-update tests, copied to a folder as "nivaloe".
// It installs packages with a key given on its command line (never the shipped program's job),
// acts as its own update guardian with short delays, and, as a freshly installed version, behaves
// as the mode written at the end of its own file says: "confirme", "plante" or "bloque".
// Every start appends one line to "journal" beside the executable.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "crypto/bytes.h"
#include "platform/owned_threads.h"
#include "platform/process.h"
#include "update/guardian.h"
#include "update/heartbeat.h"
#include "update/install.h"

namespace {

namespace fs = std::filesystem;
using namespace nvs;

constexpr std::string_view kModeTag = "NVS-PROBE-MODE:";

std::string own_mode(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = bytes.rfind(kModeTag);
  if (at == std::string::npos || bytes.size() - at > 64) return "ancienne";
  const auto start = at + kModeTag.size();
  return bytes.substr(start, bytes.find('\n', start) - start);
}

void log_line(const fs::path& exe, const std::string& line) {
  std::ofstream(exe.parent_path() / "journal", std::ios::app) << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--gardien-maj") {
    update::GuardianTiming timing;
    timing.poll = std::chrono::milliseconds(50);
    timing.stale_after = std::chrono::milliseconds(2000);
    timing.give_up_after = std::chrono::milliseconds(30000);
    return update::run_guardian_mode(args, timing);
  }
  const auto exe = platform::current_exe_path();
  if (!exe) return 4;

  if (args.size() == 4 && args[1] == "appliquer") {
    crypto::Bytes key;
    if (!crypto::hex_decode(args[3], key) || key.size() != 32) return 5;
    crypto::SigningKey entry{"nvs-key-01", {}};
    std::copy(key.begin(), key.end(), entry.key.begin());
    const crypto::SigningKey table[] = {entry};
    auto installed = update::install_update_package(args[2], table);
    if (!installed) {
      std::ofstream(exe->parent_path() / "erreur") << installed.error();
      return 3;
    }
    std::_Exit(0);
  }

  const std::string mode = own_mode(*exe);
  std::string line = mode;
  for (std::size_t i = 1; i < args.size(); ++i) line += " " + args[i];
  log_line(*exe, line);

  // The application's start-up duties around the pending marker.
  const auto paths = update::update_paths_from_exe(*exe);
  std::error_code ec;
  platform::OwnedThreads heartbeat;  // stopped and joined when the probe returns
  if (!fs::exists(paths.pending_marker, ec)) {
    fs::remove(paths.previous, ec);
    fs::remove(paths.failed, ec);
  } else {
    update::update_pending.store(true);
    (void)heartbeat.start("", [marker = paths.pending_marker](const StopSignal& stop) {
      update::run_update_heartbeat(marker, std::chrono::milliseconds(200), stop);
    });
  }

  if (mode == "plante") {
    const struct rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::abort();
  }
  update::end_update_heartbeat();
  if (mode == "bloque") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (mode == "confirme") {
    update::confirm_update_start();
    for (int i = 0; i < 400 && fs::exists(paths.previous, ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log_line(*exe, "confirmé");
  }
  return 0;
}
