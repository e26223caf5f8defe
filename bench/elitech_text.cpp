// A 1,000,000-line Elitech text export (about 35 MB) through the reader, the preview and the
// import, against a plain insert loop of the same rows on the same schema.

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <unistd.h>

#include "import/elitech_import.h"
#include "import/elitech_text.h"
#include "store/db.h"
#include "store/queries.h"
#include "store/schema.h"
#include "bench_util.h"
#include "elitech_sample.h"
#include "plain_sql.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;

// Sizes the text, the floor and the expected counts alike. At one row a minute it spans about 694
// days, with no repeated timestamp.
constexpr std::size_t kLines = 1'000'000;
// Deletes any file at that path, then builds the schema with the project and the point "pt" that a
// series must refer to. The floor and the import both start from it, so they write into the same
// tables.
nvs::store::Conn fresh_db(const fs::path& file) {
  fs::remove(file);
  auto conn = nvs::store::open_database_file(file);
  check(conn.ok(), "open");
  check(nvs::store::migrate_schema(*conn).ok(), "migrate");
  check(conn->exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Banc', 1, 1);"
                   "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) "
                   "VALUES ('pt', 'p', 'Combe', 45, 5, 'Cat1', 1);")
            .ok(),
        "fixture");
  return std::move(*conn);
}

// The floor of a store: the same rows bound into one prepared insert in one transaction.
double plain_insert(const fs::path& file) {
  // The file, the series row and the dropped triggers are prepared before the timer starts; only
  // the prepare, the inserts and the commit are timed.
  nvs::store::Conn conn = fresh_db(file);
  check(conn.exec("INSERT INTO logger_series (id, point_id, source_type, role, imported_at, date_order) "
                  "VALUES ('s', 'pt', 'ElitechImport', 'Primary', 1, 'DayFirst')")
            .ok(),
        "series");
  // The floor carries no trigger.
  check(conn.exec(kDropTriggers).ok(), "drop triggers");
  // Borrowed from conn, which still owns the connection, so it is not closed here.
  sqlite3* db = conn.raw();
  const auto start = Clock::now();
  // One transaction for all rows; without it SQLite would commit after each insert and the floor
  // would measure the disk.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, measurement_insert_sql().c_str(), -1, &stmt, nullptr) == SQLITE_OK, "prepare");
  for (std::size_t i = 0; i < kLines; ++i) {
    // The same formulas as in elitech_export_text, so the rows match the text: i = 720 gives noon
    // on the first day, 42.0 °C and 80 % humidity.
    const std::int64_t ts = kElitechStart + static_cast<std::int64_t>(i) * 60;
    insert_measurement(stmt, "s", 1, ts, elitech_temperature_at(i), static_cast<double>(60 + i % 35));
  }
  sqlite3_finalize(stmt);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  return seconds_since(start);
}

}  // namespace

int main() {
  // The process id in the name keeps two runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-elitech-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string text = elitech_export_text(kLines);
  std::cout << "Elitech text export: " << kLines << " data lines, " << static_cast<double>(text.size()) / 1e6
            << " MB\n"
            << std::flush;

  // Best of three, each into fresh memory.
  double parse_s = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    // The result dies at the end of each round, so no round holds the rows of the one before.
    auto parsed = nvs::import::parse_elitech_text(text);
    parse_s = std::min(parse_s, seconds_since(start));
    // Every line must be read without a warning, or the rate would count lines that were skipped.
    check(parsed.ok() && parsed->parsed.rows.size() == kLines && parsed->parsed.warnings.empty(), "parse");
  }
  // In millions of lines a second: 0.25 s would give 4, and the goal of 3 allows a third of a
  // second.
  const double rate = static_cast<double>(kLines) / parse_s / 1e6;
  std::cout << "parse_elitech_text, one core, best of 3: " << parse_s << " s, " << rate << " M lines/s (goal >= 3: "
            << (rate >= 3 ? "met" : "NOT MET") << ")\n"
            << std::flush;

  auto start = Clock::now();
  auto preview = nvs::import::analyze_elitech(text);
  const double preview_s = seconds_since(start);
  check(preview.ok(), "analyze");
  std::cout << "analyze_elitech: " << preview_s << " s\n" << std::flush;

  const double plain_s = plain_insert(dir / "plain.db");
  std::cout << "plain insert of the same rows, no trigger: " << plain_s << " s\n" << std::flush;

  {
    // The block closes the database before the directory is removed.
    nvs::store::Conn conn = fresh_db(dir / "import.db");
    nvs::store::Db db(std::move(conn));
    nvs::import::ImportCommon common;
    common.point_id = "pt";
    common.role = "Primary";
    common.file_name = "banc.csv";
    common.content = text;
    // The routine's progress lines go to the standard output: keep them out of the report.
    std::cout << std::flush;
    // Keeps a second descriptor on the real output, so that descriptor 1 can point to /dev/null
    // during the import and be put back afterwards.
    const int saved = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    start = Clock::now();
    auto outcome = nvs::import::import_elitech(db, common);
    const double import_s = seconds_since(start);
    // Must come before descriptor 1 is restored: lines still in the C buffer would otherwise be
    // written into the report.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null_fd);
    // Requires all 1,000,000 rows to be imported, so that the ratio compares equal work. The error
    // text is read only when the outcome holds an error.
    check(outcome.ok() && outcome->is_imported() && outcome->report()->imported_count == kLines,
          outcome.ok() ? "import" : outcome.error().display());
    std::cout << "import_elitech end to end: " << import_s << " s, " << import_s / plain_s
              << " x the plain insert\n";
  }
  fs::remove_all(dir);
  return 0;
}
