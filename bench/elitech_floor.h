#pragma once
// The floor of the logger text import: a minimal program with SQLite's defaults that reads the
// text line by line and inserts the same rows into the same schema without triggers, one prepared
// statement, one transaction, on a fresh file that the store never opened.

#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/time_format.h"
#include "store/db.h"
#include "store/schema.h"
#include "bench_util.h"
#include "plain_sql.h"

namespace nvs::bench {

inline constexpr const char* kFloorSeries = "0b6f3d1e-6a43-4f7e-9a51-3f1c2d4e5a6b";

inline void remove_db_files(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

// The statements of the tables a measurement row goes into (series and measurements) and of
// their indexes, as the store's schema makes them: built in memory and read back.
inline std::string measurement_tables_sql() {
  auto conn = nvs::store::Conn::open(":memory:");
  check(conn.ok() && nvs::store::migrate_schema(*conn).ok(), "schema");
  auto stmt = conn->prepare(
      "SELECT sql FROM sqlite_master WHERE tbl_name IN ('logger_series', 'measurements') "
      "AND type IN ('table', 'index') AND sql IS NOT NULL ORDER BY type = 'index'");
  check(stmt.ok(), "schema statements");
  std::string sql;
  for (auto row = stmt->step(); row && *row; row = stmt->step()) (sql += stmt->text_view(0)) += ";\n";
  return sql;
}

// The floor's file: made fresh by SQLite with its defaults (rollback journal, no pragma), holding
// only those tables and indexes.
inline void floor_db(const std::filesystem::path& file) {
  remove_db_files(file);
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "open");
  char* message = nullptr;
  if (sqlite3_exec(db, measurement_tables_sql().c_str(), nullptr, nullptr, &message) != SQLITE_OK)
    fail(message ? message : "floor schema");
  sqlite3_close(db);
}

// The application's file, made by the store, with a project "p" and a point "pt".
inline void store_db(const std::filesystem::path& file) {
  remove_db_files(file);
  auto conn = nvs::store::open_store(file.parent_path(), file.filename().string());
  check(conn.ok(), "open");
  check(conn->exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Banc', 1, 1);"
                   "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) "
                   "VALUES ('pt', 'p', 'Combe', 45, 5, 'Cat1', 1); PRAGMA wal_checkpoint(TRUNCATE);")
            .ok(),
        "fixture");
}

inline int digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

// The floor: the text read line by line, each data line's fields converted and bound.
inline std::size_t plain_import(const std::filesystem::path& file, const std::string& text) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "open");
  const std::string series_row =
      std::string("BEGIN; INSERT INTO logger_series (id, point_id, source_type, role, imported_at, date_order) "
                  "VALUES ('") + kFloorSeries + "', 'pt', 'ElitechImport', 'Primary', 1, 'DayFirst');";
  check(sqlite3_exec(db, series_row.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = measurement_insert_sql() + " ON CONFLICT(series_id, timestamp_utc) DO NOTHING";
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, "prepare");
  const char* series = kFloorSeries;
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

}  // namespace nvs::bench
