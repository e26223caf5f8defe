/*
 * Start-up runs as a chain: the arguments are copied, the start-up modes decide between leaving at
 * once and going on, and the application window then runs until it returns its exit code. The
 * guardian test comes first, so a guardian process never reaches the marker check or the deletion
 * of old executables. The heartbeat thread belongs to a local of the entry function and spans the
 * whole life of the window.
 */
#include "app/run.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "app/app_shell.h"
#include "platform/files.h"
#include "update/guardian.h"
#include "update/heartbeat.h"
#include "update/update_paths.h"

namespace nvs {

namespace {

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Step 2: the pending-update marker. Answers false when the heartbeat thread could not start.
bool handle_pending_marker(platform::OwnedThreads& threads) {
  const auto paths = update::current_update_paths();
  // With no update paths there is no marker to look for and nothing to delete, so start-up goes
  // on.
  if (!paths) return true;
  if (platform::metadata_readable(paths->pending_marker)) {
    update::update_pending.exchange(true);
    // The marker path is copied into the closure because `paths` is gone once this function
    // returns, while the thread still runs.
    auto started = threads.start("", [marker = paths->pending_marker](const StopSignal& stop) {
      update::run_update_heartbeat(marker, std::chrono::milliseconds(2000), stop);
    });
    if (!started) {
      std::fputs(
          ("[nvs] le fil de maintien de la mise à jour n'a pas pu démarrer : " + started.error() + "\n")
              .c_str(),
          stderr);
      return false;
    }
    return true;
  }
  // Reached only without a marker: while an update is pending, both files stay on disk.
  remove_quietly(paths->previous);
  remove_quietly(paths->failed);
  return true;
}

}  // namespace

bool is_guardian_invocation(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == "--gardien-maj";
}

bool has_after_update_flag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--apres-maj") return true;
  }
  return false;
}

StartupOutcome startup_modes(const std::vector<std::string>& args, platform::OwnedThreads& threads) {
  if (is_guardian_invocation(args)) return StartupExit{update::run_guardian_mode(args)};
  if (!handle_pending_marker(threads)) return StartupExit{101};
  const bool after_update = has_after_update_flag(args);
  if (after_update) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return StartupContinue{after_update};
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  platform::OwnedThreads heartbeat;
  const StartupOutcome outcome = startup_modes(args, heartbeat);
  if (const auto* exit = std::get_if<StartupExit>(&outcome)) return exit->code;
  const int code = run_application_window(args, std::get<StartupContinue>(outcome).after_update);
  // Needed explicitly, since _exit runs no destructors and would not join the thread.
  heartbeat.stop_and_join();
  // Shared state is never torn down while tasks may run: flush and leave.
  std::fflush(stdout);
  // _exit does not flush stdio buffers either, so text still held there would be lost.
  std::fflush(stderr);
  _exit(code);
}

}  // namespace nvs
