// A full RC-5 memory (65 535 records, 132 pages) read from the simulated logger answering at the
// real line rate (115 200 baud, 10 bits a byte), against the line time of every byte exchanged.
// Fails when the read costs more than that line time plus 20 %.

#include <cstdio>
#include <string>

#include "fakes/rc5_sim.h"
#include "logger/memory_read.h"
#include "logger/session.h"
#include "bench_util.h"

int main() {
  using namespace nvs::bench;
  constexpr std::size_t kRecords = 65535;
  nvs::fakes::Rc5SimDevice device;
  device.interval_seconds = 60;
  device.records = nvs::fakes::sim_records(kRecords);
  nvs::fakes::Rc5Simulator sim(device);
  sim.set_paced(true);
  nvs::rc5::set_trace_sink([](std::string_view) {});

  const auto start = Clock::now();
  auto read = nvs::rc5::read_memory_at(sim.port_path());
  const double seconds = seconds_since(start);
  if (!read) fail("rc5_read: " + read.error().text());
  if (read->rows.size() != kRecords)
    fail("rc5_read: " + std::to_string(read->rows.size()) + " rows instead of " + std::to_string(kRecords));
  // Bytes on the line: every request (5 bytes) and every reply.
  const auto stats = sim.stats();
  std::size_t bytes = 5 * (2 + stats.page_requests.size());
  for (auto n : stats.reply_sizes) bytes += n;
  const double line = static_cast<double>(bytes) * 10.0 / 115200.0;
  const double ratio = seconds / line;
  std::printf("rc5_read: %zu records in %zu pages, %zu bytes on the line: %.2f s of line time, read in %.2f s "
              "(%.1f %% of the line time; limit 120 %%)\n",
              kRecords, stats.page_requests.size(), bytes, line, seconds, ratio * 100.0);
  return ratio <= 1.2 ? 0 : 1;
}
