// Import of a logger text export through the dispatcher, as the page sends it (arguments as JSON
// text, reply as JSON text), at 100 k, 1 M and 4 M rows, against its floor: a minimal program with
// SQLite's defaults that reads the same text line by line and inserts the same rows into the same
// schema without triggers, one prepared statement, one transaction.
// Goals at 1 M rows: time at most 1.3 x the floor, peak memory at most 3 x the file's text.
// Each side runs in a child process of its own so that its peak memory is read alone.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <variant>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "core/time_format.h"
#include "store/db.h"
#include "store/queries.h"
#include "store/schema.h"
#include "bench_util.h"
#include "elitech_sample.h"
#include "plain_sql.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;

// The page's JSON text of the call: the content escaped as a JSON string.
std::string call_json(const std::string& text) {
  std::string out = R"({"payload":{"point_id":"pt","role":"Primary","file_name":"banc.txt","content":")";
  out.reserve(text.size() + text.size() / 8 + 128);
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      (out += '\\') += c;
    else
      out += c;
  }
  out += "\"}}";
  return out;
}

// A fresh database file with a project and a point, the schema as the application makes it.
void fresh_db(const fs::path& file, bool triggers) {
  fs::remove(file);
  fs::remove(file.string() + "-wal");
  fs::remove(file.string() + "-shm");
  auto conn = nvs::store::open_store(file.parent_path(), file.filename().string());
  check(conn.ok(), "open");
  std::string sql =
      "INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Banc', 1, 1);"
      "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) "
      "VALUES ('pt', 'p', 'Combe', 45, 5, 'Cat1', 1);";
  if (!triggers)
    sql +=
        std::string(kDropTriggers) +
        "INSERT INTO logger_series (id, point_id, source_type, role, imported_at, date_order) "
        "VALUES ('0b6f3d1e-6a43-4f7e-9a51-3f1c2d4e5a6b', 'pt', 'ElitechImport', 'Primary', 1, 'DayFirst');";
  check(conn->exec(sql + "PRAGMA wal_checkpoint(TRUNCATE);").ok(), "fixture");
}

int digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

// The floor: the text read line by line, each data line's fields converted and bound.
std::size_t plain_import(const fs::path& file, const std::string& text) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "open");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = measurement_insert_sql() + " ON CONFLICT(series_id, timestamp_utc) DO NOTHING";
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, "prepare");
  const char* series = "0b6f3d1e-6a43-4f7e-9a51-3f1c2d4e5a6b";
  std::size_t rows = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!eol) eol = end;
    const char* line_end = (eol > p && eol[-1] == '\r') ? eol - 1 : eol;
    const char* f1 = static_cast<const char*>(std::memchr(p, ';', static_cast<std::size_t>(line_end - p)));
    if (f1 && line_end - f1 > 20 && f1[3] == '/' && f1[6] == '/') {
      const char* d = f1 + 1;
      const std::int64_t days = nvs::days_from_civil(nvs::CivilDate{digits(d + 6, 4), static_cast<std::uint32_t>(digits(d + 3, 2)), static_cast<std::uint32_t>(digits(d, 2))});
      const std::int64_t ts = days * 86400 + digits(d + 11, 2) * 3600 + digits(d + 14, 2) * 60 + digits(d + 17, 2);
      const char* t = d + 20;
      const char* t_end = static_cast<const char*>(std::memchr(t, ';', static_cast<std::size_t>(line_end - t)));
      std::string cell(t, t_end ? t_end : line_end);
      for (char& c : cell)
        if (c == ',') c = '.';
      double temperature = 0, humidity = 0;
      std::from_chars(cell.data(), cell.data() + cell.size(), temperature);
      if (t_end) std::from_chars(t_end + 1, line_end, humidity);
      insert_measurement(stmt, series, -1, ts, temperature, humidity);
      ++rows;
    }
    p = eol + 1;
  }
  sqlite3_finalize(stmt);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  sqlite3_close(db);
  return rows;
}

// Runs `body` in a child process; `body` builds its input, then calls start_peak() and answers
// (seconds, rows, that start). Answers (seconds, peak KiB above that start, rows).
template <class F>
std::tuple<double, long, std::size_t> side_in_child(F body) {
  const std::string out = in_child([&] {
    const auto [s, rows, base] = body();
    return std::to_string(s) + " " + std::to_string(peak_above(base)) + " " + std::to_string(rows) + "\n";
  });
  double s = 0;
  long peak = 0;
  std::size_t rows = 0;
  std::sscanf(out.c_str(), "%lf %ld %zu", &s, &peak, &rows);
  return {s, peak, rows};
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-import-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("import_elitech through the dispatcher against a plain reader and insert (no trigger)\n");
  for (const std::size_t rows : {std::size_t{100'000}, std::size_t{1'000'000}, std::size_t{4'000'000}}) {
    auto floor = side_in_child([&] {
      const std::string text = elitech_export_text(rows);
      fresh_db(dir / "floor.db", false);
      const long base = start_peak();
      const auto start = Clock::now();
      const std::size_t done = plain_import(dir / "floor.db", text);
      return std::tuple<double, std::size_t, long>{seconds_since(start), done, base};
    });
    auto ours = side_in_child([&] {
      std::string args;
      {
        const std::string text = elitech_export_text(rows);
        args = call_json(text);
      }
      fresh_db(dir / "ours.db", true);
      auto conn = nvs::store::open_store(dir, "ours.db");
      check(conn.ok(), "open");
      auto state = std::make_shared<nvs::AppState>(std::move(*conn));
      nvs::Dispatcher dispatcher(nvs::CommandContext{state, std::make_shared<nvs::ExtensionHost>(),
                                                     std::make_shared<nvs::NullEventSink>(), nullptr, nullptr});
      // The routine's progress lines go to the standard output: keep them out of the report.
      std::cout << std::flush;
      ::dup2(::open("/dev/null", O_WRONLY), 1);
      const long base = start_peak();
      const auto start = Clock::now();
      std::size_t imported = 0;
      dispatcher.invoke("import_elitech", args, [&](nvs::Reply r) {
        auto* answer = std::get_if<nvs::JsonAnswer>(&r);
        check(answer != nullptr, "import_elitech refused");
        imported = nvs::Json::parse(answer->text)["report"]["imported_count"].get<std::size_t>();
      });
      return std::tuple<double, std::size_t, long>{seconds_since(start), imported, base};
    });
    const std::string text = elitech_export_text(rows);
    const double text_mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    check(std::get<2>(floor) == rows && std::get<2>(ours) == rows, "row counts");
    const double ours_mib = static_cast<double>(std::get<1>(ours)) / 1024.0;
    const double floor_mib = static_cast<double>(std::get<1>(floor)) / 1024.0;
    const double ratio = std::get<0>(ours) / std::get<0>(floor);
    std::printf("  %4zu k rows, text %.1f MiB: ours %.3f s, peak %.1f MiB (%.2f x text) | floor %.3f s, peak %.1f MiB "
                "(%.2f x text) | time ratio %.2f",
                rows / 1000, text_mib, std::get<0>(ours), ours_mib, ours_mib / text_mib, std::get<0>(floor), floor_mib,
                floor_mib / text_mib, ratio);
    if (rows == 1'000'000)
      std::printf(" (goals: time <= 1.3: %s; memory <= 3 x text: %s)", ratio <= 1.3 ? "met" : "NOT MET",
                  ours_mib <= 3 * text_mib ? "met" : "NOT MET");
    std::printf("\n");
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
