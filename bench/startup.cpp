// Start-up of the store (opening, schema blocks, aggregate upkeep) on 5 and 25 million measurements,
// against the same start on an empty database: the floor. Goal: at most 0.3 s above it.
// The large databases are built once into $NVS_BENCH_DATA (default /tmp/nvs-bench-data) and reused.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/db.h"
#include "store/schema.h"
#include "store/series_writes.h"
#include "bench_util.h"

namespace {

using namespace nvs;
using namespace nvs::bench;
namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'577'836'800;  // 2020-01-01T00:00:00Z
constexpr int kSeries = 50;
constexpr const char* kFile = "nivaloe.sqlite3";

fs::path data_root() {
  const char* env = std::getenv("NVS_BENCH_DATA");
  return env && *env ? fs::path(env) : fs::path("/tmp/nvs-bench-data");
}

// A data folder with `rows` measurements over 50 series of one point each; built once.
fs::path ensure_database(std::size_t rows) {
  const fs::path dir = data_root() / ("startup-" + std::to_string(rows));
  if (fs::exists(dir / "ready")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto started = Clock::now();
  auto conn = store::open_store(dir, kFile);
  if (!conn) fail("open");
  store::Db db(std::move(*conn));
  {
    auto g = db.lock();
    if (!g->exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Banc', 1, 1)"))
      fail("project");
  }
  const std::size_t per_series = rows / kSeries;
  for (int k = 0; k < kSeries; ++k) {
    const std::string point = "pt" + std::to_string(k);
    {
      auto g = db.lock();
      if (!g->exec("INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) "
                   "VALUES ('" + point + "', 'p', '" + point + "', 45, 5, 'Cat1', 1)"))
        fail("point");
    }
    store::LoggerSeries s;
    s.id = "s" + std::to_string(k);
    s.point_id = point;
    s.imported_at = UtcInstant{1, 0};
    auto done = store::insert_series_streamed(
        db, s, per_series,
        [&](std::size_t i, store::Measurement& m) {
          m.timestamp_utc = UtcInstant{kStart + static_cast<std::int64_t>(i) * 60, 0};
          m.raw_timestamp = m.timestamp_utc;
          m.temperature_celsius = static_cast<double>(static_cast<long>((i + k) % 1440) - 400) / 20.0;
          m.humidity_percent = static_cast<double>(50 + i % 40);
        },
        store::InsertOptions{store::AggregateUpkeep::Auto, [](std::string_view) {}});
    if (!done) fail("rows: " + done.error().message);
  }
  {
    auto g = db.lock();
    (void)g->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::ofstream(dir / "ready") << rows << "\n";
  std::printf("  (built %zu rows in %s in %.0f s)\n", rows, dir.c_str(),
              seconds_since(started));
  return dir;
}

// Best of three starts of the store on a folder, in seconds.
double start_seconds(const fs::path& dir) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto started = Clock::now();
    auto conn = store::open_store(dir, kFile);
    if (!conn) fail("start");
    best = std::min(best, seconds_since(started));
  }
  return best;
}

}  // namespace

int main() {
  std::printf("Start-up of the store (open, schema blocks, aggregate upkeep), best of 3\n");
  const fs::path empty = data_root() / "startup-empty";
  fs::remove_all(empty);
  fs::create_directories(empty);
  if (!store::open_store(empty, kFile)) fail("empty");
  const double floor = start_seconds(empty);
  std::printf("  floor, empty database:  %8.4f s\n", floor);
  bool met = true;
  for (const std::size_t rows : {std::size_t{5'000'000}, std::size_t{25'000'000}}) {
    const fs::path dir = ensure_database(rows);
    const double s = start_seconds(dir);
    const double above = s - floor;
    met = met && above < 0.3;
    std::printf("  %2zu M rows:              %8.4f s, %.4f s above the floor, ratio %.2f (goal: < 0.3 s above) %s\n",
                rows / 1'000'000, s, above, s / floor, above < 0.3 ? "met" : "NOT MET");
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("  peak memory of the process: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  std::printf("  goal %s\n", met ? "met" : "NOT MET");
  fs::remove_all(empty);
  return 0;
}
