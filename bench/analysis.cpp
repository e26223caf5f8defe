// Cross analysis, monthly crossing and CSV export over 20 points of 500,000 measurements each.
// Prints each time; the CSV export is compared with the sqlite3 command-line tool on the same file.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "analysis/croisement_mensuel.h"
#include "analysis/crossing.h"
#include "analysis/export.h"
#include "app/app_state.h"
#include "store/db.h"
#include "store/queries.h"
#include "store/schema.h"
#include "store/series_writes.h"

extern char** environ;

namespace {

using namespace nvs;
using Clock = std::chrono::steady_clock;

constexpr int kPoints = 20;
constexpr std::size_t kRowsPerPoint = 500'000;
constexpr std::int64_t kStep = 120;                // two minutes: about 694 days per point
constexpr std::int64_t kStart = 1'672'531'200;     // 2023-01-01T00:00:00Z

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string point_id(int i) { return "p" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

void fail(const std::string& what) {
  std::cerr << "bench: " << what << "\n";
  std::exit(1);
}

// Resident and peak resident memory of this process, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void fill(store::Db& db) {
  {
    auto g = db.lock();
    if (!g->exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Bench', 1, 1)").ok())
      fail("project");
  }
  for (int i = 0; i < kPoints; ++i) {
    store::NewPoint f;
    f.project_id = "p";
    f.name = "Point " + std::to_string(i);
    f.latitude = 45;
    f.longitude = 5;
    f.category = "Cat1";
    auto point = store::validate_point_input(point_id(i), UtcInstant{1, 0}, f);
    if (!point || !store::insert_point(db, *point).ok()) fail("point");
    store::LoggerSeries s;
    s.id = "s" + point_id(i);
    s.point_id = point_id(i);
    s.imported_at = UtcInstant{1, 0};
    const double phase = i * 0.3;
    auto rows = store::insert_series_streamed(
        db, s, kRowsPerPoint,
        [&](std::size_t k, store::Measurement& m) {
          const std::int64_t t = kStart + static_cast<std::int64_t>(k) * kStep;
          m.timestamp_utc = UtcInstant{t, 0};
          m.raw_timestamp = m.timestamp_utc;
          m.temperature_celsius = 8.0 + 10.0 * std::sin(static_cast<double>(t) / 5'000'000.0 + phase) +
                                  5.0 * std::sin(static_cast<double>(t) / 13'750.0);
        },
        store::InsertOptions{store::AggregateUpkeep::Auto, [](std::string_view) {}});
    if (!rows) fail("rows: " + rows.error().message);
  }
}

// Runs a program and answers its wall time in ms and its peak memory in KiB.
std::pair<double, long> run_program(const std::vector<std::string>& argv, const std::string& out_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return {-1, -1};
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const double ms = ms_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
  return {ms, usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "nvs-bench-analysis";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto db_path = dir / "nvs.db";

  auto conn = store::open_database_file(db_path);
  if (!conn || !store::migrate_schema(*conn).ok()) fail("database");
  auto state = std::make_shared<AppState>(std::move(*conn));
  auto start = Clock::now();
  fill(state->db);
  std::printf("setup: %d points x %zu rows written in %.0f ms\n", kPoints, kRowsPerPoint, ms_since(start));

  std::vector<std::string> ids;
  for (int i = 0; i < kPoints; ++i) ids.push_back(point_id(i));

  const std::pair<const char*, analysis::TimeWindow::Kind> windows[] = {
      {"all", analysis::TimeWindow::Kind::All},
      {"current_year", analysis::TimeWindow::Kind::CurrentYear},
      {"last7_days", analysis::TimeWindow::Kind::Last7Days}};
  for (const auto& [name, kind] : windows) {
    {
      std::lock_guard lock(state->cross_cache.mutex);
      state->cross_cache.value.clear();
    }
    const analysis::TimeWindow w{kind, {}, {}};
    start = Clock::now();
    auto cold = analysis::build(state->db, state->cross_cache, ids, w);
    const double cold_ms = ms_since(start);
    if (!cold) fail(cold.error().display());
    double cached_ms = 1e9;
    for (int k = 0; k < 5; ++k) {
      start = Clock::now();
      auto again = analysis::build(state->db, state->cross_cache, ids, w);
      cached_ms = std::min(cached_ms, ms_since(start));
      if (!again) fail(again.error().display());
    }
    std::printf("cross_analysis %-12s (%s): cold %8.1f ms (%6.1f ms per point), cached %6.2f ms\n", name,
                std::string(analysis::granularity_text(cold->window->granularity)).c_str(), cold_ms,
                cold_ms / kPoints, cached_ms);
  }

  start = Clock::now();
  const CivilDate first = civil_from_days(day_number(kStart));
  const CivilDate last =
      civil_from_days(day_number(kStart + static_cast<std::int64_t>(kRowsPerPoint - 1) * kStep));
  auto monthly = analysis::build_croisement_mensuel(state->db, ids, first, last, 25.0, 0.0);
  if (!monthly) fail(monthly.error().display());
  std::printf("cross_monthly %s..%s: %.1f ms\n", format_civil_date(first).c_str(), format_civil_date(last).c_str(),
              ms_since(start));

  // CSV of 1,000,000 rows: two points over their whole history.
  const std::vector<std::string> two = {ids[0], ids[1]};
  const analysis::TimeWindow all{analysis::TimeWindow::Kind::All, {}, {}};
  if (!analysis::build(state->db, state->cross_cache, two, all)) fail("analysis");  // cached as on the screen
  reset_peak_memory();
  const long rss_before = status_kib("VmRSS:");
  const long anon_before = status_kib("RssAnon:");
  // Peak of the process's own (anonymous) memory, sampled; the mapped database pages are the file cache's.
  std::atomic<bool> done{false};
  std::atomic<long> anon_peak{anon_before};
  std::thread sampler([&] {
    while (!done) {
      anon_peak = std::max(anon_peak.load(), status_kib("RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  start = Clock::now();
  auto doc = analysis::build_export_text(state->db, state->cross_cache, two, all, "csv", false);
  const double export_ms = ms_since(start);
  done = true;
  sampler.join();
  const long peak = status_kib("VmHWM:");
  if (!doc) fail(doc.error().display());
  const double doc_mib = static_cast<double>(doc->content.size()) / (1024.0 * 1024.0);
  const double extra_mib = static_cast<double>(peak - rss_before) / 1024.0;
  const double anon_mib = static_cast<double>(anon_peak - anon_before) / 1024.0;
  std::printf("build_export csv: %zu bytes (%.1f MiB) in %.0f ms\n", doc->content.size(), doc_mib, export_ms);
  std::printf("  peak memory above start: %.1f MiB own (%.2f x document), %.1f MiB with mapped database pages\n",
              anon_mib, anon_mib / doc_mib, extra_mib);

  const std::string sql =
      "SELECT p.name, s.role, strftime('%Y-%m-%dT%H:%M:%SZ', m.timestamp_utc, 'unixepoch'), m.temperature_celsius "
      "FROM measurements m JOIN logger_series s ON s.id = m.series_id JOIN points p ON p.id = s.point_id "
      "WHERE s.point_id IN ('p00', 'p01') ORDER BY s.point_id, m.timestamp_utc";
  const auto out = dir / "cli.csv";
  auto [cli_ms, cli_kib] = run_program({"sqlite3", "-csv", db_path.string(), sql}, out.string());
  if (cli_ms < 0) {
    std::printf("sqlite3 -csv: not available (install the sqlite3 package)\n");
  } else {
    std::printf("sqlite3 -csv same join: %ju bytes in %.0f ms, peak memory %.1f MiB; export / CLI time %.2f\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(out)), cli_ms, cli_kib / 1024.0,
                export_ms / cli_ms);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
