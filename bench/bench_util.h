#pragma once
// Small helpers of the benchmarks: failing out, wall time, and this process's memory figures.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace nvs::bench {

using Clock = std::chrono::steady_clock;

inline void check(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "bench: " << what << "\n";
    std::exit(1);
  }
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

// Restarts the peak (VmHWM) from the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace nvs::bench
