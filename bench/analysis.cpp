// Cross analysis, monthly crossing and CSV export over 20 points of 500,000 measurements each.
// Every command goes through the dispatcher; each goal is printed with its floor, measured in the same run.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analysis/croisement_mensuel.h"
#include "analysis/crossing.h"
#include "analysis/export.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "store/db.h"
#include "store/queries.h"
#include "store/schema.h"
#include "store/series_writes.h"
#include "bench_util.h"
#include "dispatch.h"

namespace {

using namespace nvs;
using namespace nvs::bench;

// The CSV part exports p00 and p01 by name, so at least two points are needed. With 20 points the
// setup writes 20 x 500,000 = 10,000,000 rows.
constexpr int kPoints = 20;
// Two points of this size give the 1,000,000 rows that the CSV figures are printed for.
constexpr std::size_t kRowsPerPoint = 500'000;
constexpr std::int64_t kStep = 120;                // two minutes: about 694 days per point
constexpr std::int64_t kStart = 1'672'531'200;     // 2023-01-01T00:00:00Z

double ms_since(Clock::time_point start) { return 1000.0 * seconds_since(start); }

// Pads to two digits, so 3 gives "p03" and text order matches numeric order up to 99. The export's
// arguments spell out "p00" and "p01" and depend on this form.
std::string point_id(int i) { return "p" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

// Writes one project, then for each point a validated row and one series "s" + point id.
// Measurements are generated one at a time by the callback, so the 500,000 rows of a series are
// never built here as a list. Any refusal ends the program.
void fill(store::Db& db) {
  {
    // The guard lives only in this block, so the lock is released before the loop hands db to the
    // store's functions.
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
    // Shifts only the slow wave, so the points' curves differ: point 3 is 0.9 radians ahead of
    // point 0, while the daily wave stays the same for all.
    const double phase = i * 0.3;
    auto rows = store::insert_series_streamed(
        db, s, kRowsPerPoint,
        [&](std::size_t k, store::Measurement& m) {
          // Times rise strictly with k, so a series holds no duplicate timestamp. The last row, k
          // = 499,999, falls 59,999,880 s after kStart, on 2024-11-25 at 10:38 UTC.
          const std::int64_t t = kStart + static_cast<std::int64_t>(k) * kStep;
          m.timestamp_utc = UtcInstant{t, 0};
          m.raw_timestamp = m.timestamp_utc;
          // Two sines around 8 °C: a period of 2π x 5,000,000 s is about 364 days and 2π x 13,750
          // s is about one day. Values stay between -7 and 23 °C.
          m.temperature_celsius = 8.0 + 10.0 * std::sin(static_cast<double>(t) / 5'000'000.0 + phase) +
                                  5.0 * std::sin(static_cast<double>(t) / 13'750.0);
        },
        store::InsertOptions{store::AggregateUpkeep::Auto, [](std::string_view) {}});
    if (!rows) fail("rows: " + rows.error().message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "nvs-bench-analysis";
  // Whatever the directory holds is erased here and again at the end, so an argument must name a
  // directory kept for this benchmark. Starting empty also clears what a failed run left behind.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto db_path = dir / "nvs.db";

  auto conn = store::open_database_file(db_path);
  if (!conn || !store::migrate_schema(*conn).ok()) fail("database");
  // The connection moves into the state, so conn must not be used after this line.
  auto state = std::make_shared<AppState>(std::move(*conn));
  auto start = Clock::now();
  fill(state->db);
  std::printf("setup: %d points x %zu rows written in %.0f ms\n", kPoints, kRowsPerPoint, ms_since(start));

  std::vector<std::string> ids;
  for (int i = 0; i < kPoints; ++i) ids.push_back(point_id(i));

  // Through the dispatcher as the page calls it: arguments as JSON text, the reply's JSON text.
  Dispatcher dispatcher(CommandContext{state, std::make_shared<ExtensionHost>(), std::make_shared<NullEventSink>(),
                                       nullptr, nullptr});
  std::string ids_json = "[";
  for (int i = 0; i < kPoints; ++i) ids_json += std::string(i ? "," : "") + "\"" + point_id(i) + "\"";
  ids_json += "]";
  auto call = [&](const std::string& name, const std::string& args) { return answer_of(dispatcher, name, args); };
  // Spans that give each granularity: 4 years (months), the 694 days of data (weeks), one year (days).
  const std::pair<const char*, const char*> windows[] = {
      {"Month", R"({"kind":"custom","from":"2022-01-01","to":"2025-12-31"})"},
      {"Week", R"({"kind":"custom","from":"2023-01-01","to":"2024-11-25"})"},
      {"Day", R"({"kind":"custom","from":"2023-01-01","to":"2023-12-31"})"}};
  bool cached_met = true;
  for (const auto& [expected, window] : windows) {
    {
      // Both parts of the cache are emptied under its mutex, so the first call of each window
      // cannot be answered from what the previous window left there.
      std::lock_guard lock(state->cross_cache.mutex);
      state->cross_cache.value.clear();
      state->cross_cache.replies.clear();
    }
    const std::string args = std::string(R"({"point_ids":)") + ids_json + R"(,"window":)" + window + "}";
    start = Clock::now();
    const std::string cold = call("cross_analysis", args);
    const double cold_ms = ms_since(start);
    // Checks that the window really produced the granularity it is labelled with; otherwise the
    // printed line would describe another case.
    const std::string granularity = Json::parse(cold)["window"]["granularity"].get<std::string>();
    if (granularity != expected) fail("granularity " + granularity + " instead of " + expected);
    // Starts above any real time so that the first repeat replaces it; the fastest of the five is
    // kept.
    double cached_ms = 1e9;
    for (int k = 0; k < 5; ++k) {
      start = Clock::now();
      const std::string again = call("cross_analysis", args);
      cached_ms = std::min(cached_ms, ms_since(start));
      // Only the lengths are compared, after the time has been taken, so the check adds nothing to
      // the figure.
      if (again.size() != cold.size()) fail("cached reply differs");
    }
    cached_met = cached_met && cached_ms < 5.0;
    std::printf("cross_analysis %d points, %-5s: cold %8.1f ms, cached %6.2f ms (goal < 5 ms: %s), reply %zu bytes\n",
                kPoints, expected, cold_ms, cached_ms, cached_ms < 5.0 ? "met" : "NOT MET", cold.size());
  }
  std::printf("cross_analysis cached at every granularity: goal %s\n", cached_met ? "met" : "NOT MET");

  start = Clock::now();
  const CivilDate first = civil_from_days(day_number(kStart));
  // Rows count from 0, hence kRowsPerPoint - 1: the range ends on the day of the last row actually
  // written.
  const CivilDate last =
      civil_from_days(day_number(kStart + static_cast<std::int64_t>(kRowsPerPoint - 1) * kStep));
  // Called directly on the database, so this time includes no dispatcher or JSON work.
  auto monthly = analysis::build_croisement_mensuel(state->db, ids, first, last, 25.0, 0.0);
  if (!monthly) fail(monthly.error().display());
  std::printf("cross_monthly %s..%s: %.1f ms\n", format_civil_date(first).c_str(), format_civil_date(last).c_str(),
              ms_since(start));

  // CSV of 1,000,000 rows, two points over their whole history, through the dispatcher; the floor is
  // a plain program writing the same bytes: one query per point with SQLite's defaults, rows
  // formatted into one string. Peaks are the process's own (anonymous) memory, sampled.
  std::atomic<bool> done{false};
  std::atomic<long> anon_peak{0};
  // Starts a thread that reads the process's memory about every 2 ms; a shorter peak can be
  // missed. The flag and the peak are reset before the thread starts, so it can be used again. The
  // caller must set done and join before reading the peak or starting another sampler.
  auto sample_from = [&] {
    done = false;
    anon_peak = status_kib("RssAnon:");
    return std::thread([&] {
      while (!done) {
        // A separate load and store is enough because this thread is the only writer while it
        // runs.
        anon_peak = std::max(anon_peak.load(), status_kib("RssAnon:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  };
  const std::string export_args =
      R"({"point_ids":["p00","p01"],"window":{"kind":"all"},"format":"csv","detail":false})";
  (void)call("cross_analysis", R"({"point_ids":["p00","p01"],"window":{"kind":"all"}})");  // as on the screen
  // Times keep the better of two rounds, whereas the memory peaks are overwritten and so come from
  // the last round.
  double export_ms = 1e9, floor_ms = 1e9;
  double export_peak_mib = 0, floor_peak_mib = 0;
  std::string reply, plain;
  for (int round = 0; round < 2; ++round) {
    // Drops the previous round's reply before the baseline is read, so that it is not counted in
    // it.
    reply.clear();
    reply.shrink_to_fit();
    long before = status_kib("RssAnon:");
    std::thread sampler = sample_from();
    start = Clock::now();
    reply = call("build_export", export_args);
    export_ms = std::min(export_ms, ms_since(start));
    done = true;
    // The join comes before the peak is read, so no later sample can change it.
    sampler.join();
    export_peak_mib = static_cast<double>(anon_peak - before) / 1024.0;

    plain.clear();
    plain.shrink_to_fit();
    // The export's reply is still held here and is part of this baseline, so the floor's growth
    // does not include it.
    before = status_kib("RssAnon:");
    sampler = sample_from();
    // The floor's time covers opening, preparing and closing as well as the rows.
    start = Clock::now();
    {
      sqlite3* raw = nullptr;
      if (sqlite3_open(db_path.c_str(), &raw) != SQLITE_OK) fail("floor open");
      sqlite3_stmt* stmt = nullptr;
      const char* sql =
          "SELECT m.timestamp_utc, m.temperature_celsius, m.pressure_hpa, m.wind_avg_kmh, m.wind_gust_kmh, "
          "m.wind_direction_degrees, m.rain_mm, m.solar_radiation FROM measurements m JOIN logger_series s "
          "ON s.id = m.series_id WHERE s.point_id = ?1 ORDER BY m.timestamp_utc";
      if (sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr) != SQLITE_OK) fail("floor prepare");
      // The UTF-8 byte order mark; the export's content starts with it too, and the two are
      // compared byte for byte below.
      plain += "\xEF\xBB\xBF";
      plain += analysis::csv_export_heading(analysis::ExportColumns{});
      for (int p = 0; p < 2; ++p) {
        const std::string name = "Point " + std::to_string(p);
        // point_id returns a temporary that dies at the end of this statement; SQLITE_TRANSIENT
        // makes SQLite take its own copy.
        sqlite3_bind_text(stmt, 1, point_id(p).c_str(), -1, SQLITE_TRANSIENT);
        analysis::ExportRow row;
        row.point_name = name;
        row.role_word = "Primary";
        row.source_type = store::SourceType::ElitechImport;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          row.timestamp_utc = UtcInstant{sqlite3_column_int64(stmt, 0), 0};
          row.temperature_c = sqlite3_column_double(stmt, 1);
          // The six optional values are columns 2 to 7. The type is tested first because SQLite
          // reads a NULL as 0.0, which would print a value where the cell must be empty.
          for (int c = 0; c < 6; ++c)
            row.optional[static_cast<std::size_t>(c)] =
                sqlite3_column_type(stmt, c + 2) == SQLITE_NULL ? std::nullopt
                                                                : std::optional<double>(sqlite3_column_double(stmt, c + 2));
          analysis::write_export_row(plain, row, analysis::ExportColumns{}, ";", "\r\n", analysis::write_csv_cell);
        }
        // A statement that has been stepped must be reset before the next point's id can be bound.
        sqlite3_reset(stmt);
      }
      // Finalized first: sqlite3_close refuses a connection that still has a statement.
      sqlite3_finalize(stmt);
      sqlite3_close(raw);
    }
    floor_ms = std::min(floor_ms, ms_since(start));
    done = true;
    sampler.join();
    floor_peak_mib = static_cast<double>(anon_peak - before) / 1024.0;
  }
  const std::string content = Json::parse(reply)["content"].get<std::string>();
  // Equal bytes show that both sides did the same work, without which the ratios would mean
  // nothing.
  if (content != plain) fail("the plain program's bytes differ from the export's");
  // Measured on the decoded document, not on the JSON reply, which also carries escapes.
  const double doc_mib = static_cast<double>(content.size()) / (1024.0 * 1024.0);
  std::printf("build_export csv, 1 M rows (%.1f MiB): %.0f ms, peak %.1f MiB (%.2f x document) | floor %.0f ms, "
              "peak %.1f MiB (%.2f x) | time ratio %.2f (goal <= 1.2: %s), memory %.2f x document (goal <= 1.5: %s)\n",
              doc_mib, export_ms, export_peak_mib, export_peak_mib / doc_mib, floor_ms, floor_peak_mib,
              floor_peak_mib / doc_mib, export_ms / floor_ms, export_ms <= 1.2 * floor_ms ? "met" : "NOT MET",
              export_peak_mib / doc_mib, export_peak_mib <= 1.5 * doc_mib ? "met" : "NOT MET");
  // A missed goal is only printed and the exit code stays 0; a call to fail exits earlier with 1
  // and leaves the directory in place.
  std::filesystem::remove_all(dir);
  return 0;
}
