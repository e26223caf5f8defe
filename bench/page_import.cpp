// Import of a 1 M-row logger text export along the page's own road: `nivaloe-host serve` started
// in a fresh data folder, one POST to its loopback address with the body the page sends (the
// command name, a line break, the arguments as JSON.stringify writes them), the answer read whole.
// Its floor, measured in the same round: the minimal program doing the same work, that is reading
// the same text line by line and inserting the same rows, one prepared statement and one
// transaction, into the same tables and indexes without triggers, on a fresh file made by SQLite
// with its defaults (rollback journal) that the store never opened.
// Three paired rounds (the side that goes first alternates); the median of the rounds' ratios
// counts. Goals: time at most 1.3 x the floor; the host's peak memory above its start at most
// 3 x the text. The host's checkpoint of the WAL into the file runs after its answer, on a thread
// of its own; the time at which the file stops growing is shown beside the answer's.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "elitech_floor.h"
#include "elitech_sample.h"
#include "serve_host.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;

constexpr std::size_t kRows = 1'000'000;
constexpr int kRounds = 3;

struct Round {
  double floor_s = 0;
  double road_s = 0;
  double written_s = 0;  // until the host's database file stopped growing
  long peak_kib = 0;
  double load = 0;
};

double floor_seconds(const fs::path& dir, const std::string& text) {
  double seconds = 0;
  std::size_t rows = 0;
  const std::string out = in_child([&] {
    floor_db(dir / "floor.db");
    const auto start = Clock::now();
    const std::size_t done = plain_import(dir / "floor.db", text);
    return std::to_string(seconds_since(start)) + " " + std::to_string(done) + "\n";
  });
  std::sscanf(out.c_str(), "%lf %zu", &seconds, &rows);
  check(rows == kRows, "floor row count");
  remove_db_files(dir / "floor.db");
  return seconds;
}

std::uintmax_t file_size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// The road on a host of its own: (answer seconds, seconds until the file stopped growing, peak KiB).
std::tuple<double, double, long> road(const std::string& host_exe, const fs::path& dir, const std::string& text) {
  Host host(host_exe, dir);
  const auto project = host.call("create_project", R"({"name":"Banc"})");
  const auto point = host.call(
      "create_point", R"({"payload":{"project_id":)" + project["id"].dump() +
                          R"(,"name":"Combe","latitude":45.07,"longitude":5.44,"altitude_m":1180,"category":"Cat3","size":"Gr"}})");
  const std::string body = import_elitech_body(point["id"], text);
  const long start_kib = host.reset_peak();
  const auto start = Clock::now();
  auto [status, answer] = host.invoke(body);
  const double answered = seconds_since(start);
  const long peak = host.status_kib("VmHWM:") - start_kib;
  check(status == 200, "import_elitech answered " + std::to_string(status) + ": " + answer.substr(0, 300));
  check(nvs::Json::parse(answer)["report"]["imported_count"].get<std::size_t>() == kRows, "road row count");
  // The checkpoint writes the pages in order, so the file grows until it is done.
  const fs::path file = dir / "data" / "nivaloe.sqlite3";
  auto last_change = Clock::now();
  for (std::uintmax_t size = file_size_or_zero(file); seconds_since(last_change) < 0.5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::uintmax_t now = file_size_or_zero(file);
    if (now != size) {
      size = now;
      last_change = Clock::now();
    }
  }
  return {answered, std::chrono::duration<double>(last_change - start).count(), peak};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string host_exe = host_executable(argc, argv);
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-page-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string text = elitech_export_text(kRows);
  const double text_mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);

  std::printf("import_elitech along the page's road (nivaloe-host serve, one POST) against the minimal program\n");
  std::printf("  %zu k rows, text %.1f MiB\n", kRows / 1000, text_mib);
  std::vector<Round> rounds;
  for (int r = 0; r < kRounds; ++r) {
    Round round;
    round.load = load_average();
    const fs::path host_dir = dir / ("host" + std::to_string(r));
    if (r % 2 == 0) round.floor_s = floor_seconds(dir, text);
    std::tie(round.road_s, round.written_s, round.peak_kib) = road(host_exe, host_dir, text);
    fs::remove_all(host_dir);
    if (r % 2 == 1) round.floor_s = floor_seconds(dir, text);
    std::printf("  round %d: road %.3f s, host peak %.1f MiB above its start | floor %.3f s | ratio %.2f "
                "(file written through at %.3f s: %.2f) | load %.2f\n",
                r + 1, round.road_s, static_cast<double>(round.peak_kib) / 1024.0, round.floor_s,
                round.road_s / round.floor_s, round.written_s, round.written_s / round.floor_s, round.load);
    std::fflush(stdout);
    rounds.push_back(round);
  }
  fs::remove_all(dir);

  std::vector<double> ratios;
  long peak_kib = 0;
  for (const auto& r : rounds) {
    ratios.push_back(r.road_s / r.floor_s);
    peak_kib = std::max(peak_kib, r.peak_kib);
  }
  const double ratio = median(ratios);
  const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
  std::printf("  median ratio %.2f; highest host peak %.1f MiB (%.2f x text); load at the end %.2f\n", ratio, peak_mib,
              peak_mib / text_mib, load_average());
  std::printf("  goals: time <= 1.3 x floor: %s; memory <= 3 x text: %s\n", ratio <= 1.3 ? "met" : "NOT MET",
              peak_mib <= 3 * text_mib ? "met" : "NOT MET");
  return 0;
}
