// Storing 1,000,000 one-minute rows (temperature and humidity):
//   (a) a bare insert loop on the real schema, pragmas and triggers;
//   (b) the same loop without the triggers: the floor, rows and their index only;
//   (c) the import routine, from the payload's JSON decoding to its report.
// (c) runs in a child process of its own so that its peak memory can be read alone.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/helpers.h"
#include "import/persist.h"
#include "import/types.h"
#include "store/db.h"
#include "store/queries.h"
#include "store/schema.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nvs::import::ParsedImport;
using nvs::import::ParsedMeasurement;

constexpr std::size_t kRows = 1'000'000;
constexpr std::int64_t kStart = 1'704'067'200;  // 2024-01-01T00:00:00

double temperature_at(std::size_t i) {
  // A daily swing with a slow drift, in hundredths of a degree.
  const long v = static_cast<long>((i % 1440) < 720 ? (i % 1440) : 1440 - (i % 1440)) - 300 +
                 static_cast<long>(i / 20000) * 7 % 900;
  return static_cast<double>(v) / 100.0;
}
double humidity_at(std::size_t i) { return static_cast<double>(60 + i % 35); }

// The rows as a logger export writes them: "15/01/2024 06:30:00;-3.5;87".
std::string rows_text() {
  std::string text;
  text.reserve(kRows * 32);
  for (std::size_t i = 0; i < kRows; ++i) {
    const std::int64_t ts = kStart + static_cast<std::int64_t>(i) * 60;
    text += nvs::format_utc_pattern(nvs::UtcInstant{ts, 0}, "%d/%m/%Y %H:%M:%S");
    char buf[64];
    char* p = buf;
    *p++ = ';';
    p = std::to_chars(p, buf + sizeof buf, temperature_at(i)).ptr;
    *p++ = ';';
    p = std::to_chars(p, buf + sizeof buf, humidity_at(i)).ptr;
    *p++ = '\n';
    text.append(buf, p);
  }
  return text;
}

ParsedImport parsed_rows() {
  ParsedImport p;
  p.rows.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    p.rows.push_back(ParsedMeasurement{nvs::NaiveDateTime{kStart + static_cast<std::int64_t>(i) * 60, 0},
                                       temperature_at(i), humidity_at(i), i + 2});
  }
  return p;
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "bench: " << what << "\n";
    std::exit(1);
  }
}

// A fresh migrated database with one project, one point and (when asked) one series.
nvs::store::Conn fresh_db(const fs::path& file, bool with_series) {
  fs::remove(file);
  fs::remove(file.string() + "-wal");
  fs::remove(file.string() + "-shm");
  auto conn = nvs::store::open_database_file(file);
  check(conn.ok(), "open");
  check(nvs::store::migrate_schema(*conn).ok(), "migrate");
  std::string sql =
      "INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Banc', 1, 1);"
      "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) "
      "VALUES ('pt', 'p', 'Combe', 45, 5, 'Cat1', 1);";
  if (with_series) {
    sql +=
        "INSERT INTO logger_series (id, point_id, source_type, role, imported_at, date_order) "
        "VALUES ('0b6f3d1e-6a43-4f7e-9a51-3f1c2d4e5a6b', 'pt', 'ElitechImport', 'Primary', 1, 'DayFirst');";
  }
  check(conn->exec(sql).ok(), "fixture");
  return std::move(*conn);
}

// (a) and (b): one prepared statement in one transaction, bound row after row.
double bare_insert(const fs::path& file, bool triggers) {
  nvs::store::Conn conn = fresh_db(file, true);
  if (!triggers) {
    check(conn.exec("DROP TRIGGER trg_mesures_ajout; DROP TRIGGER trg_mesures_retrait; DROP TRIGGER "
                    "trg_mesures_modif; DROP TRIGGER trg_jours_ajout; DROP TRIGGER trg_jours_retrait; "
                    "DROP TRIGGER trg_jours_modif;")
              .ok(),
          "drop triggers");
  }
  const std::string series = "0b6f3d1e-6a43-4f7e-9a51-3f1c2d4e5a6b";
  sqlite3* db = conn.raw();
  const auto start = Clock::now();
  check(sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "INSERT INTO measurements (" + std::string(nvs::store::kMeasurementInsertColumns) +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
                          "ON CONFLICT(series_id, timestamp_utc) DO NOTHING";
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, "prepare");
  for (std::size_t i = 0; i < kRows; ++i) {
    const std::int64_t ts = kStart + static_cast<std::int64_t>(i) * 60;
    sqlite3_bind_text(stmt, 1, series.c_str(), static_cast<int>(series.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, ts);
    sqlite3_bind_int64(stmt, 3, ts);
    sqlite3_bind_double(stmt, 4, temperature_at(i));
    sqlite3_bind_double(stmt, 5, humidity_at(i));
    for (int c = 6; c <= 13; ++c) sqlite3_bind_null(stmt, c);
    check(sqlite3_step(stmt) == SQLITE_DONE, "step");
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  }
  return -1;
}

// (c), in the child: prints "seconds baseline_kib peak_kib text_bytes imported".
int persist_child(const fs::path& file) {
  { nvs::store::Conn conn = fresh_db(file, false); }
  auto conn = nvs::store::open_database_file(file);
  check(conn.ok(), "reopen");
  nvs::store::Db db(std::move(*conn));

  std::string text = rows_text();
  const std::size_t text_bytes = text.size();
  nvs::Json payload = {{"point_id", "pt"},
                       {"role", "Primary"},
                       {"clock_offset_seconds", 0},
                       {"file_name", "banc.txt"},
                       {"content", std::move(text)}};
  // What the command receives; from here on, memory is the routine's.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long baseline = status_kib("VmRSS:");

  auto start = Clock::now();
  auto common = nvs::import::deserialize_import_common(std::move(payload));
  check(common.ok(), "payload");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  ParsedImport parsed = parsed_rows();  // the reader's work, not measured
  common->content = {};

  start = Clock::now();
  nvs::store::InsertOptions quiet;
  quiet.progress = [](std::string_view) {};
  auto outcome = nvs::import::persist_import(db, *common, nvs::store::SourceType::ElitechImport,
                                             std::move(parsed), std::nullopt, 60, std::nullopt, quiet);
  seconds += std::chrono::duration<double>(Clock::now() - start).count();
  check(outcome.ok(), outcome.ok() ? "" : outcome.error().display());
  std::cout << seconds << ' ' << baseline << ' ' << status_kib("VmHWM:") << ' ' << text_bytes << ' '
            << outcome->report()->imported_count << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--persist-child") return persist_child(argv[2]);
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::cout << "Storing " << kRows << " one-minute rows (temperature, humidity)\n" << std::flush;
  const double a = bare_insert(dir / "a.db", true);
  std::cout << "(a) bare insert, schema with triggers:      " << a << " s\n" << std::flush;
  const double b = bare_insert(dir / "b.db", false);
  std::cout << "(b) bare insert, no triggers (floor):       " << b << " s\n" << std::flush;

  int fds[2];
  check(::pipe(fds) == 0, "pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string db = (dir / "c.db").string();
    ::execl(self.c_str(), self.c_str(), "--persist-child", db.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double c = 0;
  long baseline = 0, peak = 0;
  std::size_t text_bytes = 0, imported = 0;
  std::istringstream in(out);
  in >> c >> baseline >> peak >> text_bytes >> imported;
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0 && imported == kRows, "persist child: " + out);

  std::cout << "(c) persist_import from the decoded payload: " << c << " s\n";
  std::cout << "ratios: a/b = " << a / b << ", c/b = " << c / b << " (target <= 1.3), c/a = " << c / a
            << "\n";
  const double growth_mib = static_cast<double>(peak - baseline) / 1024.0;
  const double text_mib = static_cast<double>(text_bytes) / (1024.0 * 1024.0);
  std::cout << "memory of (c): peak " << growth_mib << " MiB above the decoded call's start, rows' text "
            << text_mib << " MiB, ratio " << growth_mib / text_mib << " (target < 4)\n";
  fs::remove_all(dir);
  return 0;
}
