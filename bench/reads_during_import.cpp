// Reads while a 1 M-row import runs, along the page's road: one `nivaloe-host serve` holding four
// points of 100 k rows each; 16 page-like clients (one POST per command, a pause of 20 to 80 ms
// between two) list projects, points and series, read statistics and measurement pages and run
// the cross analysis, while one more client imports a 1 M-row logger export into a fifth point.
// Four more clients do what a user does while waiting: two open the project and read a setting,
// two write a setting and create a point. Each call is timed from its POST to its answer; those
// under way while the import runs count. Goal: p99 at most 250 ms for each kind of read, the
// opening and the setting read included; the writes may wait for the import, but never hold up a
// read. Checked besides: no call fails, no read shows the import half-written (the new point has
// no series or the whole 1 M rows), nothing is lost (the counts and the points after the import),
// every setting written is answered as written.
//
// The size of the WAL beside the database is sampled all along: its peak while the import runs and
// what is left a second after it, then the same while four more 1 M-row imports are written back to
// back (two clients, each sending its next import as soon as the last one is answered, so that the
// writes queue on the database's lock). Goal: back to back, the WAL never grows past 64 MiB and twice
// what one import writes into it, and a second after the writes it is emptied (1 MiB at most).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "elitech_sample.h"
#include "serve_host.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;

constexpr std::size_t kImportRows = 1'000'000;
constexpr std::size_t kBackgroundRows = 100'000;
constexpr int kBackgroundPoints = 4;
constexpr int kClients = 16;
constexpr double kGoalMs = 250;

// The readers cycle through the first six kinds; two users open the project and read a setting,
// two write a setting and create a point.
enum Kind {
  kProjects,
  kPoints,
  kSeries,
  kStats,
  kPage,
  kCross,
  kOpen,
  kSettingRead,
  kSettingWrite,
  kNewPoint,
  kKinds
};
constexpr const char* kKindNames[kKinds] = {
    "list_projects",  "list_points",  "list_series",    "series_stats",        "series_measurements_page",
    "cross_analysis", "open_project", "romma_settings", "set_romma_live_auto", "create_point"};
constexpr bool is_write(int kind) { return kind >= kSettingWrite; }
constexpr int kUsers = 4;

struct Call {
  Kind kind;
  Clock::time_point start, end;
};

std::string json_string(const std::string& text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string call_body(const std::string& name, const std::string& args) {
  return json_string(name) + "\n" + args;
}

// The measurement count a listing shows for the imported point: none yet, or all of it.
void check_whole(const nvs::Json& series_list, const char* where) {
  if (series_list.empty()) return;
  check(series_list.size() == 1 && series_list[0]["measurement_count"].get<std::size_t>() == kImportRows,
        std::string(where) + " shows the import half-written: " + series_list.dump().substr(0, 300));
}

// The size of a file in bytes, 0 when it is missing.
std::uintmax_t file_bytes(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// The WAL's size sampled every 10 ms while it lives; `peak()` is the largest since the last `restart()`.
class WalSampler {
 public:
  explicit WalSampler(fs::path wal) : wal_(std::move(wal)), thread_([this] { sample(); }) {}
  ~WalSampler() {
    stop_ = true;
    thread_.join();
  }
  void restart() { peak_ = file_bytes(wal_); }
  std::uintmax_t peak() const { return peak_.load(); }

 private:
  void sample() {
    while (!stop_.load()) {
      const auto now = file_bytes(wal_);
      for (auto seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  fs::path wal_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uintmax_t> peak_{0};
  std::thread thread_;
};

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
  return ms[std::min(i, ms.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string host_exe = host_executable(argc, argv);
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-reads-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const double load_before = load_average();
  auto running = std::make_unique<Host>(host_exe, dir / "host");
  Host& host = *running;
  const fs::path db_file = dir / "host" / "data" / "nivaloe.sqlite3";
  WalSampler wal(fs::path(db_file.string() + "-wal"));

  // The data the clients read: four points of 100 k rows, and the point that receives the import.
  const auto project = host.call("create_project", R"({"name":"Banc"})");
  const std::string project_id = project["id"].get<std::string>();
  auto new_point = [&](const std::string& name) {
    return host.call("create_point",
                     R"({"payload":{"project_id":)" + project["id"].dump() + R"(,"name":)" +
                         json_string(name) +
                         R"(,"latitude":45.07,"longitude":5.44,"category":"Cat3","size":"Gr"}})")["id"];
  };
  std::vector<std::string> points, series;
  {
    const std::string background = elitech_export_text(kBackgroundRows);
    for (int k = 0; k < kBackgroundPoints; ++k) {
      const auto id = new_point("Combe " + std::to_string(k));
      auto [status, answer] = host.invoke(import_elitech_body(id, background));
      check(status == 200, "background import: " + answer.substr(0, 300));
      points.push_back(id.get<std::string>());
      series.push_back(nvs::Json::parse(answer)["report"]["series_id"].get<std::string>());
    }
  }
  const std::string target = new_point("Combe importée").get<std::string>();
  std::string all_points = "[";
  for (const auto& p : points) all_points += json_string(p) + ",";
  all_points += json_string(target) + "]";
  const std::string import_body = import_elitech_body(nvs::Json(target), elitech_export_text(kImportRows));

  std::atomic<bool> stop{false};
  std::mutex calls_mutex;
  std::vector<Call> calls;
  std::atomic<std::size_t> failures{0}, created{0};
  std::string first_failure;
  // Client k cycles through `cycle`, starting at its k-th kind.
  auto client = [&](int k, std::vector<Kind> cycle) {
    std::mt19937 rng(static_cast<unsigned>(k) * 7919u + 17u);
    std::vector<Call> mine;
    for (int n = k; !stop.load(); ++n) {
      const Kind kind = cycle[static_cast<std::size_t>(n) % cycle.size()];
      const std::size_t pick = rng() % points.size();
      std::string body;
      switch (kind) {
        case kProjects:
          body = call_body("list_projects", "{}");
          break;
        case kPoints:
          body = call_body("list_points", R"({"project_id":)" + json_string(project_id) + "}");
          break;
        case kSeries:
          // Every other listing is the imported point's.
          body =
              call_body("list_series", R"({"point_id":)" + json_string(n % 2 ? target : points[pick]) + "}");
          break;
        case kStats:
          body = call_body("series_stats", R"({"series_id":)" + json_string(series[pick]) + "}");
          break;
        case kPage:
          body = call_body("series_measurements_page",
                           R"({"series_id":)" + json_string(series[pick]) + R"(,"offset":)" +
                               std::to_string(rng() % kBackgroundRows) + R"(,"limit":500})");
          break;
        case kCross:
          body = call_body("cross_analysis", R"({"point_ids":)" + all_points +
                                                 (n % 2 ? R"(,"window":{"kind":"all"}})"
                                                        : R"(,"window":{"kind":"current_year"}})"));
          break;
        case kOpen:
          body = call_body("open_project", R"({"project_id":)" + json_string(project_id) + "}");
          break;
        case kSettingRead:
          body = call_body("romma_settings", "{}");
          break;
        case kSettingWrite:
          body = call_body("set_romma_live_auto", n % 2 ? R"({"enabled":true})" : R"({"enabled":false})");
          break;
        default:
          body = call_body("create_point",
                           R"({"payload":{"project_id":)" + json_string(project_id) + R"(,"name":)" +
                               json_string("Ajout " + std::to_string(k) + "-" + std::to_string(n)) +
                               R"(,"latitude":45.08,"longitude":5.45,"category":"Cat1"}})");
      }
      const auto start = Clock::now();
      auto [status, answer] = host.invoke(body);
      const auto end = Clock::now();
      if (status != 200) {
        if (failures.fetch_add(1) == 0) {
          std::lock_guard lock(calls_mutex);
          first_failure = std::string(kKindNames[kind]) + " answered " + std::to_string(status) + ": " +
                          answer.substr(0, 300);
        }
      } else if (kind == kSeries && n % 2) {
        check_whole(nvs::Json::parse(answer), "list_series");
      } else if (kind == kSettingWrite) {
        check(nvs::Json::parse(answer)["auto_refresh"].get<bool>() == (n % 2 == 1),
              "set_romma_live_auto answered another value: " + answer.substr(0, 300));
      } else if (kind == kNewPoint) {
        ++created;
      } else if (kind == kCross) {
        for (const auto& p : nvs::Json::parse(answer)["points"])
          if (p["point_id"].get<std::string>() == target) {
            const auto total = p["total_measurement_count"].get<std::size_t>();
            check(total == 0 || total == kImportRows, "cross_analysis shows the import half-written");
          }
      }
      mine.push_back(Call{kind, start, end});
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 61));
    }
    std::lock_guard lock(calls_mutex);
    calls.insert(calls.end(), mine.begin(), mine.end());
  };

  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k)
    clients.emplace_back(client, k, std::vector<Kind>{kProjects, kPoints, kSeries, kStats, kPage, kCross});
  for (int k = 0; k < kUsers; ++k)
    clients.emplace_back(client, k,
                         k < kUsers / 2 ? std::vector<Kind>{kOpen, kSettingRead}
                                        : std::vector<Kind>{kSettingWrite, kNewPoint});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double load_at_import = load_average();
  wal.restart();
  const auto import_start = Clock::now();
  auto [status, answer] = host.invoke(import_body);
  const auto import_end = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uintmax_t wal_peak = wal.peak(), wal_after = file_bytes(fs::path(db_file.string() + "-wal"));
  const std::uintmax_t db_after = file_bytes(db_file);
  stop = true;
  for (auto& t : clients) t.join();
  check(status == 200, "import_elitech answered " + std::to_string(status) + ": " + answer.substr(0, 300));
  check(failures.load() == 0, std::to_string(failures.load()) + " failed reads; the first: " + first_failure);

  // Nothing lost: the import whole, the earlier series untouched.
  check(nvs::Json::parse(answer)["report"]["imported_count"].get<std::size_t>() == kImportRows,
        "imported count");
  check_whole(host.call("list_series", R"({"point_id":)" + json_string(target) + "}"),
              "list_series after the import");
  check(!host.call("list_series", R"({"point_id":)" + json_string(target) + "}").empty(),
        "the import is not listed");
  const auto total =
      host.call("project_measurement_count", R"({"project_id":)" + json_string(project_id) + "}");
  check(total["count"].get<std::size_t>() == kImportRows + kBackgroundPoints * kBackgroundRows,
        "project count " + total.dump());
  const auto listed = host.call("list_points", R"({"project_id":)" + json_string(project_id) + "}");
  check(listed.size() == kBackgroundPoints + 1 + created.load(),
        std::to_string(created.load()) + " points created, " + std::to_string(listed.size()) + " listed");

  // Large writes back to back: two clients, two imports each, into points of their own.
  constexpr int kBackToBack = 2;
  std::vector<std::string> targets;
  for (int k = 0; k < 2 * kBackToBack; ++k)
    targets.push_back(new_point("Suite " + std::to_string(k)).get<std::string>());
  wal.restart();
  std::vector<std::thread> writers;
  std::atomic<int> written{0};
  const std::string export_text = elitech_export_text(kImportRows);
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (int k = 0; k < kBackToBack; ++k) {
        auto [code, body] =
            host.invoke(import_elitech_body(nvs::Json(targets[w * kBackToBack + k]), export_text));
        check(code == 200,
              "back-to-back import answered " + std::to_string(code) + ": " + body.substr(0, 300));
        ++written;
      }
    });
  for (auto& t : writers) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uintmax_t series_wal_peak = wal.peak(),
                       series_wal_after = file_bytes(fs::path(db_file.string() + "-wal"));
  const std::uintmax_t series_db_after = file_bytes(db_file);

  std::vector<double> during[kKinds], before[kKinds];
  for (const auto& c : calls) {
    const double ms = std::chrono::duration<double, std::milli>(c.end - c.start).count();
    if (c.start < import_end && c.end > import_start)
      during[c.kind].push_back(ms);
    else if (c.end <= import_start)
      before[c.kind].push_back(ms);
  }
  std::printf(
      "reads while import_elitech stores %zu k rows (nivaloe-host serve, %d reading clients and %d users, "
      "%d points of %zu k rows)\n",
      kImportRows / 1000, kClients, kUsers, kBackgroundPoints, kBackgroundRows / 1000);
  std::printf("  import answered in %.3f s; load %.2f before, %.2f at the import, %.2f at the end\n",
              std::chrono::duration<double>(import_end - import_start).count(), load_before, load_at_import,
              load_average());
  bool met = true;
  for (int k = 0; k < kKinds; ++k) {
    const double p99 = percentile(during[k], 0.99);
    if (!is_write(k)) met = met && !during[k].empty() && p99 <= kGoalMs;
    std::printf(
        "  %-25s during: %4zu calls, p50 %6.1f ms, p99 %6.1f ms, max %6.1f ms | before: p50 %6.1f ms, "
        "p99 %6.1f ms\n",
        kKindNames[k], during[k].size(), percentile(during[k], 0.5), p99,
        during[k].empty() ? 0.0 : *std::max_element(during[k].begin(), during[k].end()),
        percentile(before[k], 0.5), percentile(before[k], 0.99));
  }
  std::printf(
      "  no failed call, no half-written read, counts whole after the import, %zu points created and "
      "listed\n",
      created.load());
  std::printf(
      "  goal: p99 <= %.0f ms for every kind of read during the import (the writes may wait for it): %s\n",
      kGoalMs, met ? "met" : "NOT MET");
  std::printf("  WAL during the import: peak %.1f MiB, %.1f MiB a second after; database %.1f MiB\n",
              mib(wal_peak), mib(wal_after), mib(db_after));
  std::printf(
      "  WAL during %d imports of %zu k rows back to back: peak %.1f MiB, %.1f MiB a second after; database "
      "%.1f MiB\n",
      written.load(), kImportRows / 1000, mib(series_wal_peak), mib(series_wal_after), mib(series_db_after));
  // One import alone fills the WAL up to wal_peak; back to back, a write may start on a WAL of up to
  // 64 MiB and grow it by its own length while the one before is still copied.
  const double series_bound = 64 + 2 * mib(wal_peak);
  const bool bounded =
      mib(series_wal_peak) <= series_bound && mib(wal_after) <= 1 && mib(series_wal_after) <= 1;
  std::printf(
      "  goal: back to back, the WAL peaks at most at %.1f MiB (64 MiB and twice one import), and a "
      "second after the writes it holds at most 1 MiB: %s\n",
      series_bound, bounded ? "met" : "NOT MET");
  running.reset();
  fs::remove_all(dir);
  return 0;
}
