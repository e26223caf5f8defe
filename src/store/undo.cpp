#include "store/undo.h"

#include <numeric>
#include <string>

#include "app/helpers.h"
#include "store/queries.h"

namespace nvs::store {

namespace {

// Declares `var` from a Result, or returns its error.
#define UNDO_LET(var, expr)                                      \
  auto var##_r_ = (expr);                                        \
  if (!var##_r_) return ::nvs::err(std::move(var##_r_.error())); \
  auto var = std::move(*var##_r_)

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr std::string_view kSeriesUpsert =
    " ON CONFLICT(id) DO UPDATE SET point_id = excluded.point_id, source_type = excluded.source_type, "
    "role = excluded.role, logger_serial = excluded.logger_serial, imported_at = excluded.imported_at, "
    "raw_file_reference = excluded.raw_file_reference, clock_offset_seconds = excluded.clock_offset_seconds, "
    "raw_timestamp_was_utc = excluded.raw_timestamp_was_utc, label = excluded.label, "
    "sample_interval_seconds = excluded.sample_interval_seconds, date_order = excluded.date_order, "
    "date_format_uncertain = excluded.date_format_uncertain, data_license = excluded.data_license, "
    "station_id = excluded.station_id, last_api_fetch_at = excluded.last_api_fetch_at, "
    "content_fingerprint = excluded.content_fingerprint";

constexpr std::string_view kMeasurementUpsert =
    " ON CONFLICT(series_id, timestamp_utc) DO UPDATE SET raw_timestamp = excluded.raw_timestamp, "
    "temperature_celsius = excluded.temperature_celsius, humidity_percent = excluded.humidity_percent, "
    "rssi_dbm = excluded.rssi_dbm, battery = excluded.battery, pressure_hpa = excluded.pressure_hpa, "
    "wind_avg_kmh = excluded.wind_avg_kmh, wind_gust_kmh = excluded.wind_gust_kmh, "
    "wind_direction_degrees = excluded.wind_direction_degrees, rain_mm = excluded.rain_mm, "
    "solar_radiation = excluded.solar_radiation WHERE raw_timestamp IS NOT excluded.raw_timestamp "
    "OR temperature_celsius IS NOT excluded.temperature_celsius "
    "OR humidity_percent IS NOT excluded.humidity_percent OR rssi_dbm IS NOT excluded.rssi_dbm "
    "OR battery IS NOT excluded.battery OR pressure_hpa IS NOT excluded.pressure_hpa "
    "OR wind_avg_kmh IS NOT excluded.wind_avg_kmh OR wind_gust_kmh IS NOT excluded.wind_gust_kmh "
    "OR wind_direction_degrees IS NOT excluded.wind_direction_degrees OR rain_mm IS NOT excluded.rain_mm "
    "OR solar_radiation IS NOT excluded.solar_radiation";

std::string placeholders(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) s += ", ";
    s += "?" + to_decimal(i);
  }
  return s;
}

Result<std::optional<LoggerSeries>, DbError> find_series(Conn& conn, std::string_view series_id) {
  UNDO_LET(stmt, conn.prepare(std::string(kSeriesSelect) + " WHERE s.id = ?1"));
  NVS_TRY(stmt.bind(1, series_id));
  UNDO_LET(row, stmt.step());
  if (!row) return std::optional<LoggerSeries>{};
  const ColumnMap columns(stmt);
  UNDO_LET(series, map_series_row(stmt, columns));
  return std::optional<LoggerSeries>(std::move(series));
}

Result<void, StoreError> revert(Db& db, const UndoEntry& entry) {
  return std::visit(Overload{[&](const SeriesDeleted& e) -> Result<void, StoreError> {
                      NVS_TRY(upsert_series_snapshot(db, e.snapshot));
                      return {};
                    }},
                    entry);
}

Result<void, StoreError> reapply(Db& db, const UndoEntry& entry) {
  return std::visit(Overload{[&](const SeriesDeleted& e) -> Result<void, StoreError> {
                      return delete_series_row(db, e.snapshot.series.id);
                    }},
                    entry);
}

}  // namespace

std::uint64_t weigh_undo_entry(const UndoEntry& entry) {
  return std::visit(
      Overload{[](const SeriesDeleted& e) -> std::uint64_t { return e.snapshot.measurements.size(); }},
      entry);
}

std::string undo_entry_label(const UndoEntry& entry) {
  return std::visit(Overload{[](const SeriesDeleted& e) {
                      return "suppression d'une série (" + to_decimal(e.snapshot.measurements.size()) +
                             " mesures)";
                    }},
                    entry);
}

Json to_json(const UndoStatus& status) {
  Json j = Json::object();
  j["annuler"] = status.annuler ? Json(*status.annuler) : Json(nullptr);
  j["retablir"] = status.retablir ? Json(*status.retablir) : Json(nullptr);
  return j;
}

void push_undo_entry(UndoHistory& history, UndoEntry entry) {
  std::lock_guard lock(history.mutex);
  history.redo.clear();
  history.undo.push_back(std::move(entry));
  for (;;) {
    if (history.undo.size() > kUndoMaxEntries) {
      history.undo.pop_front();
      continue;
    }
    if (history.undo.size() < 2) break;
    std::uint64_t total = 0;
    for (const auto& e : history.undo) total += weigh_undo_entry(e);
    if (total <= kUndoMaxWeight) break;
    history.undo.pop_front();
  }
}

void clear_undo_history(UndoHistory& history) {
  std::lock_guard lock(history.mutex);
  history.undo.clear();
  history.redo.clear();
}

Result<std::optional<std::string>, StoreError> undo_last(UndoHistory& history, Db& db) {
  std::lock_guard lock(history.mutex);
  if (history.undo.empty()) return std::optional<std::string>{};
  UndoEntry entry = std::move(history.undo.back());
  history.undo.pop_back();
  auto done = revert(db, entry);
  if (!done) {
    history.undo.push_back(std::move(entry));
    return err(std::move(done.error()));
  }
  std::string label = undo_entry_label(entry);
  history.redo.push_back(std::move(entry));
  return std::optional<std::string>(std::move(label));
}

Result<std::optional<std::string>, StoreError> redo_last(UndoHistory& history, Db& db) {
  std::lock_guard lock(history.mutex);
  if (history.redo.empty()) return std::optional<std::string>{};
  UndoEntry entry = std::move(history.redo.back());
  history.redo.pop_back();
  auto done = reapply(db, entry);
  if (!done) {
    history.redo.push_back(std::move(entry));
    return err(std::move(done.error()));
  }
  std::string label = undo_entry_label(entry);
  history.undo.push_back(std::move(entry));
  return std::optional<std::string>(std::move(label));
}

UndoStatus undo_status(UndoHistory& history) {
  std::lock_guard lock(history.mutex);
  UndoStatus status;
  if (!history.undo.empty()) status.annuler = undo_entry_label(history.undo.back());
  if (!history.redo.empty()) status.retablir = undo_entry_label(history.redo.back());
  return status;
}

Result<std::vector<Measurement>, DbError> snapshot_series_measurements(Conn& conn,
                                                                       std::string_view series_id) {
  UNDO_LET(stmt,
           conn.prepare("SELECT id, series_id, timestamp_utc, raw_timestamp, temperature_celsius, "
                        "humidity_percent, rssi_dbm, battery, pressure_hpa, wind_avg_kmh, wind_gust_kmh, "
                        "wind_direction_degrees, rain_mm, solar_radiation FROM measurements "
                        "WHERE series_id = ?1 ORDER BY timestamp_utc"));
  NVS_TRY(stmt.bind(1, series_id));
  return collect_measurement_rows(stmt);
}

Result<SeriesSnapshot, StoreError> delete_series_with_snapshot(Db& db, std::string_view series_id) {
  auto guard = db.lock();
  UNDO_LET(tx, Transaction::begin(guard.conn(), Transaction::Mode::Immediate));
  std::optional<LoggerSeries> found;
  NVS_TRY_ASSIGN(found, find_series(guard.conn(), series_id));
  if (!found) return err(not_found("Série", std::string(series_id)));
  SeriesSnapshot snapshot{std::move(*found), {}};
  NVS_TRY_ASSIGN(snapshot.measurements, snapshot_series_measurements(guard.conn(), series_id));
  UNDO_LET(del, guard->prepare("DELETE FROM logger_series WHERE id = ?1"));
  NVS_TRY(del.bind(1, series_id));
  NVS_TRY(del.run());
  if (guard->changes() == 0) return err(not_found("Série", std::string(series_id)));
  NVS_TRY(tx.commit());
  return snapshot;
}

Result<std::int64_t, DbError> upsert_series_snapshot(Db& db, const SeriesSnapshot& snapshot) {
  auto guard = db.lock();
  UNDO_LET(tx, Transaction::begin(guard.conn()));
  UNDO_LET(series_stmt, guard->prepare("INSERT INTO logger_series (" + std::string(kSeriesInsertColumns) +
                                       ") VALUES (" + placeholders(17) + ")" + std::string(kSeriesUpsert)));
  NVS_TRY(bind_series_columns(series_stmt, snapshot.series));
  NVS_TRY(series_stmt.run());
  UNDO_LET(row_stmt, guard->prepare("INSERT INTO measurements (" + std::string(kMeasurementInsertColumns) +
                                    ") VALUES (" + placeholders(13) + ")" + std::string(kMeasurementUpsert)));
  std::int64_t count = 0;
  for (const auto& m : snapshot.measurements) {
    NVS_TRY(row_stmt.reset());
    NVS_TRY(bind_measurement_columns(row_stmt, snapshot.series.id, m));
    NVS_TRY(row_stmt.run());
    count += guard->changes();
  }
  NVS_TRY(tx.commit());
  return count;
}

}  // namespace nvs::store
