/*
 * Polls a pending marker file and a watched process until the new version is confirmed or has to
 * be replaced by the previous one. A vanished marker ends the watch; a dead process, a stale
 * marker or an expired deadline leads to the restore, which swaps executables by renaming and then
 * starts the result. The command-line entry first ties the process number to the expected
 * executable, and hands the loop its liveness test and stop action as callbacks.
 */
#include "update/guardian.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/io_error.h"
#include "platform/files.h"
#include "platform/process.h"

namespace nvs::update {

namespace {

bool present(const std::filesystem::path& p) { return platform::metadata_readable(p); }

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Renames with retries; answers the last error's text on failure.
std::optional<std::string> rename_with_retries(const std::filesystem::path& from,
                                               const std::filesystem::path& to, const RetryPolicy& retry) {
  // An engaged result means failure even when its text is empty, as with zero tries. The default
  // policy pauses 40 times 250 ms, so a lasting failure takes about 10 s.
  std::string last;
  for (int i = 0; i < retry.tries; ++i) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (!ec) return std::nullopt;
    last = io_error_from(ec).message;
    std::this_thread::sleep_for(retry.pause);
  }
  return last;
}

Result<GuardianOutcome, std::string> restore_and_relaunch(const UpdatePaths& paths,
                                                          const RetryPolicy& retry) {
  auto restored = restore_previous_version(paths, retry);
  if (!restored.ok()) return err(std::move(restored).error());
  auto started = platform::spawn_detached(paths.executable, {});
  // A failed relaunch is only reported on stderr: the files are already back in place, so the
  // outcome stays Restored.
  if (!started.ok()) {
    const std::string line =
        "[nvs] ancienne version restaurée mais non relancée : " + started.error().message + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return GuardianOutcome::Restored;
}

}  // namespace

Result<void, std::string> restore_previous_version(const UpdatePaths& paths, RetryPolicy retry) {
  // Checked before anything moves, so a missing previous version leaves the current executable
  // where it is.
  if (!present(paths.previous)) return err("Ancienne version introuvable : " + paths.previous.string());
  if (present(paths.executable)) {
    remove_quietly(paths.failed);
    if (auto e = rename_with_retries(paths.executable, paths.failed, retry)) {
      return err("Version ratée non déplacée : " + *e);
    }
  }
  if (auto e = rename_with_retries(paths.previous, paths.executable, retry)) {
    // The executable path was emptied above, so the new version is moved back in a single attempt;
    // the error returned is that of the first rename.
    std::error_code ec;
    std::filesystem::rename(paths.failed, paths.executable, ec);
    return err("Ancienne version non restaurée : " + *e);
  }
  remove_quietly(paths.failed);
  // Reached only once the previous version is in place; every failure above leaves the marker.
  remove_quietly(paths.pending_marker);
  return {};
}

Result<GuardianOutcome, std::string> run_update_guardian(const UpdatePaths& paths,
                                                         const std::function<bool()>& alive,
                                                         const std::function<void()>& stop,
                                                         const GuardianTiming& timing) {
  // The deadline uses the steady clock, which clock adjustments don't affect; the marker's age
  // needs the system clock.
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Tested before liveness, so a process that confirmed and then exited is not rolled back.
    if (!present(paths.pending_marker)) return GuardianOutcome::Confirmed;
    if (!alive()) return restore_and_relaunch(paths, timing.retry);
    if (auto touched = platform::file_mtime(paths.pending_marker)) {
      const auto now = std::chrono::system_clock::now();
      // A marker dated in the future counts as fresh, and an unreadable date skips this test; the
      // deadline below still applies.
      if (now >= *touched && now - *touched > timing.stale_after) {
        stop();
        return restore_and_relaunch(paths, timing.retry);
      }
    }
    if (std::chrono::steady_clock::now() - started > timing.give_up_after) {
      stop();
      return restore_and_relaunch(paths, timing.retry);
    }
    std::this_thread::sleep_for(timing.poll);
  }
}

std::optional<std::uint32_t> parse_watched_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the next multiplication far within 64 bits: 4294967295
    // passes, 4294967296 is refused.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

// The opened process is the watched one only when it runs the watched executable.
bool runs_executable(const platform::WatchedProcess& process, const std::filesystem::path& executable) {
  const auto actual = platform::process_exe_path(process.pid());
  if (!actual) return false;
  std::error_code ec;
  const auto expected = std::filesystem::weakly_canonical(executable, ec);
  if (ec || *actual != expected) return false;
  // Still alive after the check: the number was not handed to another process meanwhile.
  return platform::watched_process_alive(process);
}

}  // namespace

int run_guardian_mode(const std::vector<std::string>& args, const GuardianTiming& timing) {
  if (args.size() <= 2) return 2;
  const auto pid = parse_watched_pid(args[2]);
  if (!pid) return 2;
  if (args.size() < 4) return 2;
  const UpdatePaths paths = update_paths_from_exe(args[3]);

  auto process = platform::open_watched_process(*pid);
  if (process && !runs_executable(*process, paths.executable)) process.reset();

  Result<GuardianOutcome, std::string> outcome = GuardianOutcome::Confirmed;
  if (process) {
    outcome = run_update_guardian(
        paths, [&] { return platform::watched_process_alive(*process); },
        [&] { platform::terminate_watched_process(*process); }, timing);
  } else {
    // Without a matching process the first pass decides: marker present restores at once, marker
    // absent confirms.
    outcome = run_update_guardian(
        paths, [] { return false; }, [] {}, timing);
  }
  return outcome.ok() ? 0 : 1;
}

}  // namespace nvs::update
