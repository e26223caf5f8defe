// Edits of large series:
//   (a) recalibrate_series on a 1,000,000-row series, against the same two UPDATE statements run
//       through the sqlite3 API on a copy of the same file (target: at most 1.2 times);
//   (b) delete_project of 2,000,000 measurements with its undo snapshot, then undo_last: time,
//       peak memory and snapshot bytes per row (target: about 40 bytes per row at most).

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "store/db.h"
#include "store/schema.h"
#include "store/series_repairs.h"
#include "store/series_writes.h"
#include "store/undo.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace st = nvs::store;

constexpr std::int64_t kStart = 1'704'067'200;  // 2024-01-01T00:00:00

void check(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "échec : " << what << std::endl;
    std::exit(1);
  }
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

st::Db open_db(const fs::path& file) {
  auto conn = st::open_store(file.parent_path(), file.filename().string());
  check(conn.ok(), "ouverture");
  return st::Db(std::move(*conn));
}

void exec(st::Db& db, const std::string& sql) {
  auto guard = db.lock();
  check(guard->exec(sql).ok(), sql.c_str());
}

// A project "p" with points and one series per point of `rows` one-minute rows each.
void fill(st::Db& db, int points, std::size_t rows) {
  exec(db, "INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Banc', 0, 0)");
  for (int k = 0; k < points; ++k) {
    const std::string pt = "pt" + std::to_string(k);
    exec(db,
         "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) VALUES ('" +
             pt + "', 'p', '" + pt + "', 45, 5, 'Cat1', 0)");
    st::LoggerSeries s;
    s.id = "s" + std::to_string(k);
    s.point_id = pt;
    s.imported_at = nvs::UtcInstant{kStart, 0};
    st::InsertOptions quiet;
    quiet.progress = [](std::string_view) {};
    auto done = st::insert_series_streamed(
        db, s, rows,
        [&](std::size_t i, st::Measurement& m) {
          const std::int64_t ts = kStart + static_cast<std::int64_t>(i) * 60;
          m.timestamp_utc = nvs::UtcInstant{ts, 0};
          m.raw_timestamp = m.timestamp_utc;
          m.temperature_celsius = static_cast<double>(static_cast<long>(i % 1440) - 300) / 10.0;
          m.humidity_percent = static_cast<double>(60 + i % 35);
        },
        quiet);
    check(done.ok(), "remplissage");
  }
}

// The two statements alone, on a copy of the file.
double bare_updates(const fs::path& file, std::int64_t offset) {
  auto conn = st::open_database_file(file);
  check(conn.ok(), "copie");
  sqlite3* db = conn->raw();
  const auto start = Clock::now();
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "BEGIN");
  sqlite3_stmt* park = nullptr;
  sqlite3_stmt* retime = nullptr;
  sqlite3_prepare_v2(db, "UPDATE measurements SET timestamp_utc = ?2 - id WHERE series_id = ?1", -1, &park,
                     nullptr);
  sqlite3_prepare_v2(db, "UPDATE measurements SET timestamp_utc = raw_timestamp + ?2 WHERE series_id = ?1",
                     -1, &retime, nullptr);
  sqlite3_bind_text(park, 1, "s0", -1, SQLITE_STATIC);
  sqlite3_bind_int64(park, 2, kStart - 86400);
  check(sqlite3_step(park) == SQLITE_DONE, "parking");
  sqlite3_bind_text(retime, 1, "s0", -1, SQLITE_STATIC);
  sqlite3_bind_int64(retime, 2, offset);
  check(sqlite3_step(retime) == SQLITE_DONE, "recalage");
  sqlite3_finalize(park);
  sqlite3_finalize(retime);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "COMMIT");
  return since(start);
}

void recalibrate_bench(const fs::path& dir) {
  const fs::path file = dir / "recalage.sqlite3";
  const fs::path copy = dir / "recalage-copie.sqlite3";
  {
    st::Db db = open_db(file);
    fill(db, 1, 1'000'000);
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::copy_file(file, copy);
  st::Db db = open_db(file);
  double best_bare = 1e9, best_ours = 1e9;
  for (int round = 0; round < 3; ++round) {
    const std::int64_t offset = (round % 2 == 0) ? 3600 : -1800;
    best_bare = std::min(best_bare, bare_updates(copy, offset));
    const auto start = Clock::now();
    auto count = st::recalibrate_series(db, "s0", offset);
    check(count.ok() && *count == 1'000'000, "recalibrate_series");
    best_ours = std::min(best_ours, since(start));
  }
  std::cout << "recalibrate_series, 1 000 000 mesures : " << best_ours
            << " s ; deux UPDATE nus : " << best_bare << " s ; rapport " << best_ours / best_bare
            << " (cible <= 1.2)" << std::endl;
}

// The same deletion without snapshot, on a copy, in a child process: the database's own share.
void bare_project_delete(const fs::path& file) {
  const pid_t child = fork();
  check(child >= 0, "fork");
  if (child == 0) {
    st::Db db = open_db(file);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long baseline = status_kib("VmRSS:");
    const auto start = Clock::now();
    exec(db, "DELETE FROM projects WHERE id = 'p'");
    std::cout << "DELETE nu du même projet : " << since(start) << " s, pic "
              << (status_kib("VmHWM:") - baseline) / 1024 << " Mio, mémoire anonyme "
              << status_kib("RssAnon:") / 1024 << " Mio" << std::endl;
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

void project_undo_bench(const fs::path& dir) {
  const fs::path file = dir / "projet.sqlite3";
  const fs::path copy = dir / "projet-copie.sqlite3";
  {
    st::Db db = open_db(file);
    fill(db, 2, 1'000'000);
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::copy_file(file, copy);
  bare_project_delete(copy);
  st::Db db = open_db(file);
  st::UndoHistory history;

  std::ofstream("/proc/self/clear_refs") << "5";
  const long baseline = status_kib("VmRSS:");
  const long anon_before = status_kib("RssAnon:");
  auto start = Clock::now();
  auto entry = st::delete_project_with_snapshot(db, "p");
  check(entry.ok() && entry->has_value(), "delete_project");
  std::size_t bytes = 0, rows = 0;
  for (const auto& p : (*entry)->points)
    for (const auto& s : p.series) {
      bytes += s.measurements.byte_size();
      rows += s.measurements.size();
    }
  st::push_undo_entry(history, std::move(**entry));
  const double delete_s = since(start);
  const long delete_peak = status_kib("VmHWM:");
  const long held_anon = status_kib("RssAnon:");

  start = Clock::now();
  auto label = st::undo_last(history, db);
  check(label.ok() && label->has_value(), "undo_last");
  const double undo_s = since(start);
  const long undo_peak = status_kib("VmHWM:");

  std::cout << "delete_project, " << rows << " mesures : " << delete_s << " s, pic "
            << (delete_peak - baseline) / 1024 << " Mio au-dessus de " << baseline / 1024
            << " Mio ; instantané " << static_cast<double>(bytes) / rows
            << " octets par mesure (cible <= 40), mémoire anonyme tenue en plus "
            << (held_anon - anon_before) / 1024
            << " Mio (le reste du pic : pages du fichier projetées en mémoire)" << std::endl;
  std::cout << "undo_last : " << undo_s << " s, pic " << (undo_peak - baseline) / 1024
            << " Mio au-dessus de la base" << std::endl;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-edits-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  recalibrate_bench(dir);
  project_undo_bench(dir);
  fs::remove_all(dir);
  return 0;
}
