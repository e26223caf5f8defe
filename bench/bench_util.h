#pragma once
// Small helpers of the benchmarks: failing out, wall time, this process's memory figures, and
// measuring in a child process of its own.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace nvs::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(const std::string& what) {
  std::cerr << "bench: " << what << "\n";
  std::exit(1);
}

inline void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// The program `name` of the build, beside the benchmarks' folder (build/bench/..), or the one given
// as the first argument.
inline std::string build_program(int argc, char** argv, const char* name) {
  if (argc > 1) return argv[1];
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / name).string();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A "Key:" line of /proc/self/status in KiB (VmRSS:, VmHWM:, …); 0 when absent.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  return 0;
}

// The machine's load over the last minute (/proc/loadavg).
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Restarts the peak (VmHWM) from the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Restarts the peak and answers the resident size it starts from, in KiB.
inline long start_peak() {
  reset_peak();
  return status_kib("VmRSS:");
}

// The peak resident size above `start` (from start_peak()), in KiB.
inline long peak_above(long start) { return status_kib("VmHWM:") - start; }

// Runs `body` in a forked child and answers the text it returned there (a line of figures).
// Fails out when the child fails or answers nothing.
template <class F>
std::string in_child(F body) {
  int fds[2];
  check(::pipe(fds) == 0, "pipe");
  std::fflush(stdout);  // the child must not print the parent's pending lines again
  std::cout << std::flush;
  const pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) {
    ::close(fds[0]);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty(), "child");
  return out;
}

}  // namespace nvs::bench
