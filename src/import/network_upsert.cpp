/*
 * Merges fetched measurements into one stored series under a single transaction, and separately
 * stamps a series with the time of its last fetch. A row is tried as an insert, then as an update,
 * then as a lookup that tells a hand-corrected row from an identical one. Both entry points take
 * the database lock themselves and report an unknown series as not found.
 */
#include "import/network_upsert.h"

#include "import/persist.h"
#include "store/queries.h"

namespace nvs::import {
namespace {

using store::DbError;

enum class Merge { Done, NotFound };

// The stored row differs from the bound values ?3 to ?13.
constexpr std::string_view kValuesDiffer =
    "(raw_timestamp IS NOT ?3 OR temperature_celsius IS NOT ?4 OR humidity_percent IS NOT ?5 OR "
    "rssi_dbm IS NOT ?6 OR battery IS NOT ?7 OR pressure_hpa IS NOT ?8 OR wind_avg_kmh IS NOT ?9 OR "
    "wind_gust_kmh IS NOT ?10 OR wind_direction_degrees IS NOT ?11 OR rain_mm IS NOT ?12 OR "
    "solar_radiation IS NOT ?13)";

// Runs inside the caller's transaction. An error midway leaves `counts` partly filled, so they
// mean something only after `Done` and a commit.
Result<Merge, DbError> merge(store::Conn& conn, std::string_view series_id,
                             const std::vector<store::Measurement>& rows, ApiUpsertCounts& counts) {
  // Asked before the loop, so an unknown series is reported even when `rows` is empty.
  store::Stmt exists;
  NVS_TRY_ASSIGN(exists, conn.prepare("SELECT 1 FROM logger_series WHERE id = ?1"));
  NVS_TRY(exists.bind(1, series_id));
  bool found = false;
  NVS_TRY_ASSIGN(found, exists.step());
  if (!found) return Merge::NotFound;

  store::Stmt insert;
  NVS_TRY_ASSIGN(insert,
                 conn.prepare("INSERT INTO measurements (" + std::string(store::kMeasurementInsertColumns) +
                              ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
                              "ON CONFLICT(series_id, timestamp_utc) DO NOTHING"));
  // The three statements share the positions ?1 to ?13, so one binding routine serves them all. IS
  // NOT treats null as a value: null against 4.5 differs, null against null does not.
  store::Stmt update;
  NVS_TRY_ASSIGN(
      update,
      conn.prepare(
          "UPDATE measurements SET raw_timestamp = ?3, temperature_celsius = ?4, humidity_percent = ?5, "
          "rssi_dbm = ?6, battery = ?7, pressure_hpa = ?8, wind_avg_kmh = ?9, wind_gust_kmh = ?10, "
          "wind_direction_degrees = ?11, rain_mm = ?12, solar_radiation = ?13 "
          "WHERE series_id = ?1 AND timestamp_utc = ?2 AND corrected_at IS NULL AND " +
          std::string(kValuesDiffer)));
  // A row corrected by hand whose fetched values differ: kept, and counted apart.
  store::Stmt kept;
  NVS_TRY_ASSIGN(
      kept,
      conn.prepare(
          "SELECT 1 FROM measurements WHERE series_id = ?1 AND timestamp_utc = ?2 AND corrected_at IS NOT NULL "
          "AND " +
          std::string(kValuesDiffer)));
  for (const auto& row : rows) {
    NVS_TRY(store::bind_measurement_columns(insert, series_id, row));
    NVS_TRY(insert.run());
    // Read before another write replaces the count. Zero means the instant is already stored,
    // possibly by an earlier row of this same batch, which the later one may then update.
    const bool added = conn.changes() > 0;
    NVS_TRY(insert.reset());
    if (added) {
      ++counts.inserted;
      continue;
    }
    NVS_TRY(store::bind_measurement_columns(update, series_id, row));
    NVS_TRY(update.run());
    const bool changed = conn.changes() > 0;
    NVS_TRY(update.reset());
    if (changed) {
      ++counts.updated;
      continue;
    }
    // Reached when nothing was written. With 5.0 corrected by hand and 4.5 fetched, the lookup
    // finds the row and the correction stays; with equal values it finds none.
    NVS_TRY(store::bind_measurement_columns(kept, series_id, row));
    bool corrected = false;
    NVS_TRY_ASSIGN(corrected, kept.step());
    NVS_TRY(kept.reset());
    if (corrected) {
      ++counts.kept_corrections;
    } else {
      ++counts.unchanged;
    }
  }
  return Merge::Done;
}

}  // namespace

Result<ApiUpsertCounts, AppError> upsert_api_measurements(store::Db& db, std::string_view series_id,
                                                          const std::vector<store::Measurement>& rows) {
  // Taken before the transaction and declared first, so it is released last.
  auto guard = db.lock();
  auto tx = store::Transaction::begin(guard.conn(), store::Transaction::Mode::Immediate);
  if (!tx) return err(app_error_of(tx.error()));
  ApiUpsertCounts counts;
  auto merged = merge(guard.conn(), series_id, rows, counts);
  if (!merged) return err(app_error_of(merged.error()));
  if (*merged == Merge::NotFound)
    return err(AppError::not_found(NotFoundKind::Serie, std::string(series_id)));
  if (auto c = tx->commit(); !c) return err(app_error_of(c.error()));
  return counts;
}

Result<void, AppError> set_series_last_api_fetch(store::Db& db, std::string_view series_id,
                                                 UtcInstant fetched_at) {
  auto guard = db.lock();
  // The lambda lets the NVS_TRY steps return a DbError, converted once below.
  auto run = [&]() -> Result<std::int64_t, DbError> {
    store::Stmt stmt;
    NVS_TRY_ASSIGN(stmt, guard->prepare("UPDATE logger_series SET last_api_fetch_at = ?2 WHERE id = ?1"));
    NVS_TRY(stmt.bind(1, series_id));
    NVS_TRY(stmt.bind(2, fetched_at.seconds));
    NVS_TRY(stmt.run());
    return guard->changes();
  };
  auto changed = run();
  if (!changed) return err(app_error_of(changed.error()));
  // SQLite counts matched rows even when the value is the same, so zero means no such id.
  if (*changed == 0) return err(AppError::not_found(NotFoundKind::Serie, std::string(series_id)));
  return {};
}

}  // namespace nvs::import
