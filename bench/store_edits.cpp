// Edits of large series through the dispatcher (arguments as JSON text, reply as JSON text), each
// against its floor: a minimal program with SQLite's defaults on a copy of the same file whose
// triggers are dropped, one prepared statement per step, one transaction.
//   (a) recalibrate_series of 1,000,000 rows; floor: the same two UPDATE statements (goal <= 1.2).
//   (b) delete_project of 2,000,000 rows with its undo snapshot; floor: the plain DELETEs.
//   (c) undo_last of that deletion; floor: the same rows inserted again.
// Peak memory of each side is read in a child process of its own.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "store/db.h"
#include "store/queries.h"
#include "store/schema.h"
#include "store/series_writes.h"
#include "bench_util.h"
#include "dispatch.h"
#include "plain_sql.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;
namespace st = nvs::store;

constexpr std::int64_t kStart = 1'704'067'200;  // 2024-01-01T00:00:00

double temperature_at(std::size_t i) { return static_cast<double>(static_cast<long>(i % 1440) - 300) / 10.0; }

// A project "p" with points and one series per point of `rows` one-minute rows each.
void fill(const fs::path& file, int points, std::size_t rows) {
  auto conn = st::open_store(file.parent_path(), file.filename().string());
  check(conn.ok(), "ouverture");
  st::Db db(std::move(*conn));
  auto exec = [&](const std::string& sql) {
    auto guard = db.lock();
    check(guard->exec(sql).ok(), sql);
  };
  exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Banc', 0, 0)");
  for (int k = 0; k < points; ++k) {
    const std::string pt = "pt" + std::to_string(k);
    exec("INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) VALUES ('" + pt +
         "', 'p', '" + pt + "', 45, 5, 'Cat1', 0)");
    st::LoggerSeries s;
    s.id = "s" + std::to_string(k);
    s.point_id = pt;
    s.imported_at = nvs::UtcInstant{kStart, 0};
    st::InsertOptions quiet;
    quiet.progress = [](std::string_view) {};
    auto done = st::insert_series_streamed(
        db, s, rows,
        [&](std::size_t i, st::Measurement& m) {
          m.timestamp_utc = nvs::UtcInstant{kStart + static_cast<std::int64_t>(i) * 60, 0};
          m.raw_timestamp = m.timestamp_utc;
          m.temperature_celsius = temperature_at(i);
          m.humidity_percent = static_cast<double>(60 + i % 35);
        },
        quiet);
    check(done.ok(), "remplissage");
  }
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The copy for the floor: same file, triggers dropped.
void copy_without_triggers(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  check(sqlite3_open(to.c_str(), &db) == SQLITE_OK, "copie");
  check(sqlite3_exec(db, kDropTriggers, nullptr, nullptr, nullptr) == SQLITE_OK, "drop triggers");
  sqlite3_close(db);
}

void run_sql(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) check(false, message ? message : sql);
}

// Runs `body` in a child process; answers (seconds, peak KiB above the child's start).
template <class F>
std::pair<double, long> side_in_child(F body) {
  const std::string out = in_child([&] {
    const long base = start_peak();
    const double s = body();
    return std::to_string(s) + " " + std::to_string(peak_above(base)) + "\n";
  });
  double s = 0;
  long kib = 0;
  std::sscanf(out.c_str(), "%lf %ld", &s, &kib);
  return {s, kib};
}

struct App {
  std::shared_ptr<nvs::AppState> state;
  std::unique_ptr<nvs::Dispatcher> dispatcher;
  explicit App(const fs::path& file) {
    auto conn = st::open_store(file.parent_path(), file.filename().string());
    check(conn.ok(), "ouverture");
    state = std::make_shared<nvs::AppState>(std::move(*conn));
    dispatcher = std::make_unique<nvs::Dispatcher>(nvs::CommandContext{
        state, std::make_shared<nvs::ExtensionHost>(), std::make_shared<nvs::NullEventSink>(), nullptr, nullptr});
  }
  std::string call(const std::string& name, const std::string& args) { return answer_of(*dispatcher, name, args); }
};

void print(const char* what, std::pair<double, long> ours, std::pair<double, long> floor, const char* goal) {
  std::printf("%-34s %7.3f s, peak %6.1f MiB | floor %7.3f s, peak %6.1f MiB | ratio %.2f %s\n", what, ours.first,
              ours.second / 1024.0, floor.first, floor.second / 1024.0, ours.first / floor.first, goal);
}

void recalibrate_bench(const fs::path& dir) {
  const fs::path file = dir / "recalage.sqlite3";
  const fs::path copy = dir / "recalage-copie.sqlite3";
  fill(file, 1, 1'000'000);
  copy_without_triggers(file, copy);
  std::pair<double, long> best_floor{1e9, 0}, best_ours{1e9, 0};
  for (int round = 0; round < 3; ++round) {
    const std::int64_t offset = (round % 2 == 0) ? 3600 : -1800;
    auto floor = side_in_child([&] {
      sqlite3* db = nullptr;
      check(sqlite3_open(copy.c_str(), &db) == SQLITE_OK, "copie");
      const auto start = Clock::now();
      run_sql(db, "BEGIN");
      sqlite3_stmt* park = nullptr;
      sqlite3_stmt* retime = nullptr;
      sqlite3_prepare_v2(db,
                         "UPDATE measurements SET timestamp_utc = MIN(?2, (SELECT MIN(timestamp_utc) FROM "
                         "measurements WHERE series_id = ?1)) - id WHERE series_id = ?1",
                         -1, &park, nullptr);
      sqlite3_prepare_v2(db, "UPDATE measurements SET timestamp_utc = raw_timestamp + ?2 WHERE series_id = ?1", -1,
                         &retime, nullptr);
      sqlite3_bind_text(park, 1, "s0", -1, SQLITE_STATIC);
      sqlite3_bind_int64(park, 2, kStart + offset);
      check(sqlite3_step(park) == SQLITE_DONE, "parking");
      sqlite3_bind_text(retime, 1, "s0", -1, SQLITE_STATIC);
      sqlite3_bind_int64(retime, 2, offset);
      check(sqlite3_step(retime) == SQLITE_DONE, "recalage");
      sqlite3_finalize(park);
      sqlite3_finalize(retime);
      run_sql(db, "COMMIT");
      const double s = seconds_since(start);
      sqlite3_close(db);
      return s;
    });
    auto ours = side_in_child([&] {
      App app(file);
      const auto start = Clock::now();
      const std::string answer = app.call(
          "recalibrate_series", R"({"series_id":"s0","clock_offset_seconds":)" + std::to_string(offset) + "}");
      check(answer == "1000000", "recalibrate_series: " + answer);
      return seconds_since(start);
    });
    if (floor.first < best_floor.first) best_floor = floor;
    if (ours.first < best_ours.first) best_ours = ours;
  }
  print("recalibrate_series, 1 M rows", best_ours, best_floor,
        best_ours.first <= 1.2 * best_floor.first ? "(goal <= 1.2: met)" : "(goal <= 1.2: NOT MET)");
}

void project_undo_bench(const fs::path& dir) {
  const fs::path file = dir / "projet.sqlite3";
  const fs::path copy = dir / "projet-copie.sqlite3";
  constexpr std::size_t kRows = 1'000'000;
  fill(file, 2, kRows);
  copy_without_triggers(file, copy);

  // Floors: the plain deletion, then the plain reinsertion of the same rows.
  auto delete_floor = side_in_child([&] {
    sqlite3* db = nullptr;
    check(sqlite3_open(copy.c_str(), &db) == SQLITE_OK, "copie");
    const auto start = Clock::now();
    run_sql(db,
            "BEGIN; DELETE FROM measurements WHERE series_id IN ('s0', 's1'); DELETE FROM logger_series; "
            "DELETE FROM points; DELETE FROM projects; COMMIT;");
    const double s = seconds_since(start);
    sqlite3_close(db);
    return s;
  });
  auto undo_floor = side_in_child([&] {
    sqlite3* db = nullptr;
    check(sqlite3_open(copy.c_str(), &db) == SQLITE_OK, "copie");
    const auto start = Clock::now();
    run_sql(db,
            "BEGIN; INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Banc', 0, 0);"
            "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) VALUES "
            "('pt0', 'p', 'pt0', 45, 5, 'Cat1', 0), ('pt1', 'p', 'pt1', 45, 5, 'Cat1', 0);"
            "INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES "
            "('s0', 'pt0', 'ElitechImport', 'Primary', 0), ('s1', 'pt1', 'ElitechImport', 'Primary', 0);");
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, measurement_insert_sql().c_str(), -1, &stmt, nullptr) == SQLITE_OK, "prepare");
    for (const char* series : {"s0", "s1"}) {
      for (std::size_t i = 0; i < kRows; ++i) {
        const std::int64_t ts = kStart + static_cast<std::int64_t>(i) * 60;
        insert_measurement(stmt, series, -1, ts, temperature_at(i), static_cast<double>(60 + i % 35));
      }
    }
    sqlite3_finalize(stmt);
    run_sql(db, "COMMIT");
    const double s = seconds_since(start);
    sqlite3_close(db);
    return s;
  });

  // Ours: both commands in one process (the undo needs the history), peaks read in between.
  const std::string out = in_child([&] {
    App app(file);
    long base = start_peak();
    auto start = Clock::now();
    check(app.call("delete_project", R"({"project_id":"p"})") == "true", "delete_project");
    const double delete_s = seconds_since(start);
    const long delete_peak = peak_above(base);
    base = start_peak();
    start = Clock::now();
    const std::string label = app.call("undo_last", "{}");
    const double undo_s = seconds_since(start);
    const long undo_peak = peak_above(base);
    check(label.size() > 2, "undo_last");
    return std::to_string(delete_s) + " " + std::to_string(delete_peak) + " " + std::to_string(undo_s) + " " +
           std::to_string(undo_peak) + "\n";
  });
  double delete_s = 0, undo_s = 0;
  long delete_kib = 0, undo_kib = 0;
  std::sscanf(out.c_str(), "%lf %ld %lf %ld", &delete_s, &delete_kib, &undo_s, &undo_kib);
  print("delete_project, 2 M rows + snapshot", {delete_s, delete_kib}, delete_floor, "");
  print("undo_last of it", {undo_s, undo_kib}, undo_floor, "");
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-edits-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("Store edits through the dispatcher against plain SQLite without triggers\n");
  recalibrate_bench(dir);
  project_undo_bench(dir);
  fs::remove_all(dir);
  return 0;
}
