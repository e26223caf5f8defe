// The 100 000-row ElitechLog export read again and again in this process and nothing else, so that
// a profiler (callgrind) sees only the reading: `nvs_bench_xlsx_prof [reader|floor] [times]`, by
// default both, five times each, printing the best wall time of each and their ratio.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "elitech_workbook.h"
#include "import/elitech_xlsx.h"

int main(int argc, char** argv) {
  using namespace nvs::bench;
  const std::string which = argc > 1 ? argv[1] : "both";
  const int times = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const auto workbook = elitech_export(100'000);
  const auto best = [&](auto read) {
    double fastest = 1e9;
    for (int i = 0; i < times; ++i) {
      const auto start = Clock::now();
      read();
      fastest = std::min(fastest, seconds_since(start));
    }
    return fastest;
  };
  double ours = 0, floor = 0;
  if (which != "floor")
    ours = best([&] {
      auto read = nvs::import::read_elitech_workbook(workbook);
      check(read && read->parsed.rows.size() == 100'000, "read_elitech_workbook");
    });
  if (which != "reader") floor = best([&] { check(floor_cells(workbook) == 400'008, "floor"); });
  std::printf("best of %d: read_elitech_workbook %.3f s | floor %.3f s", times, ours, floor);
  if (ours > 0 && floor > 0) std::printf(" | ratio %.2f", ours / floor);
  std::printf(" | load %.2f\n", load_average());
  return 0;
}
