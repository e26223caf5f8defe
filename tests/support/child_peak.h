#pragma once
// Runs work in a forked child and measures the peak of the child's resident memory above where the
// work started (VmHWM after clear_refs), with the text the work answered.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace nvs::testing {

struct ChildPeak {
  bool exited = false;  // the child ran to its end
  long peak_kib = -1;   // -1 where the peak cannot restart
  std::string answer;
};

template <class Work>
ChildPeak peak_in_child(Work work) {
  ChildPeak result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    ::close(fds[0]);
    const auto status_kib = [](const char* key) {
      std::ifstream in("/proc/self/status");
      std::string line;
      while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
      return 0L;
    };
    std::ofstream restart("/proc/self/clear_refs");
    restart << "5" << std::flush;  // the peak starts again from here
    const long start = status_kib("VmRSS:");
    const std::string answer = work();
    const long peak = restart ? status_kib("VmHWM:") - start : -1;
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
