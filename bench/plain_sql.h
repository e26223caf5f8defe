#pragma once
// The floors' plain SQLite: the schema without its triggers, measurement rows bound one by one.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "bench_util.h"
#include "store/queries.h"

namespace nvs::bench {

// Drops every trigger of the schema.
inline constexpr const char* kDropTriggers =
    "DROP TRIGGER trg_mesures_ajout; DROP TRIGGER trg_mesures_retrait; DROP TRIGGER trg_mesures_modif; "
    "DROP TRIGGER trg_jours_ajout; DROP TRIGGER trg_jours_retrait; DROP TRIGGER trg_jours_modif;";

// The insert of one measurement row, every column bound.
inline std::string measurement_insert_sql() {
  return "INSERT INTO measurements (" + std::string(nvs::store::kMeasurementInsertColumns) +
         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
}

// One row through that insert: the time as both instants, temperature and humidity, the rest NULL.
// `series_bytes` as sqlite3_bind_text takes it (-1: up to the NUL).
inline void insert_measurement(sqlite3_stmt* stmt, const char* series, int series_bytes, std::int64_t ts,
                               double temperature, double humidity) {
  sqlite3_bind_text(stmt, 1, series, series_bytes, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 2, ts);
  sqlite3_bind_int64(stmt, 3, ts);
  sqlite3_bind_double(stmt, 4, temperature);
  sqlite3_bind_double(stmt, 5, humidity);
  for (int c = 6; c <= 13; ++c) sqlite3_bind_null(stmt, c);
  check(sqlite3_step(stmt) == SQLITE_DONE, "step");
  sqlite3_reset(stmt);
}

}  // namespace nvs::bench
