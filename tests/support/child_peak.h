#pragma once
// The peak of resident memory above where some work started (VmHWM after clear_refs), measured in
// this process or in a forked child.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace nvs::testing {

// A "Key:" figure of /proc/self/status in KiB (VmRSS:, VmHWM:, …); 0 when absent.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0L;
}

// The peak of this process's resident memory starts again from its present size (clear_refs), so
// that what ran before does not count. Answers that size in KiB, or -1 where the peak cannot restart.
inline long restart_peak() {
  std::ofstream restart("/proc/self/clear_refs");
  restart << "5" << std::flush;
  return restart ? status_kib("VmRSS:") : -1;
}

// The peak above `start` (from restart_peak()) in KiB, or -1 when it could not restart.
inline long peak_above(long start) { return start < 0 ? -1 : status_kib("VmHWM:") - start; }

struct ChildPeak {
  bool exited = false;  // the child ran to its end
  long peak_kib = -1;   // -1 where the peak cannot restart
  std::string answer;
};

// Runs `work` in a forked child: the peak of the child above where the work started, with the text
// the work answered.
template <class Work>
ChildPeak peak_in_child(Work work) {
  ChildPeak result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    ::close(fds[0]);
    const long start = restart_peak();
    const std::string answer = work();
    const long peak = peak_above(start);
    const std::string out = std::to_string(peak) + "\n" + answer;
    (void)!::write(fds[1], out.data(), out.size());
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto eol = out.find('\n');
  result.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0 && eol != std::string::npos;
  if (!result.exited) return result;
  result.peak_kib = std::atol(out.c_str());
  result.answer = out.substr(eol + 1);
  return result;
}

}  // namespace nvs::testing
