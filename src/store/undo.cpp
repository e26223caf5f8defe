#include "store/undo.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/helpers.h"
#include "core/time_format.h"
#include "store/aggregates.h"
#include "store/queries.h"
#include "store/series_repairs.h"
#include "store/series_writes.h"
#include "store/settings.h"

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

constexpr std::string_view kMeasurementColumns =
    "SELECT id, series_id, timestamp_utc, raw_timestamp, temperature_celsius, humidity_percent, rssi_dbm, "
    "battery, pressure_hpa, wind_avg_kmh, wind_gust_kmh, wind_direction_degrees, rain_mm, solar_radiation "
    "FROM measurements";

Result<std::optional<LoggerSeries>, DbError> find_series(Conn& conn, std::string_view series_id) {
  UNDO_LET(stmt, conn.prepare(std::string(kSeriesSelect) + " WHERE s.id = ?1"));
  NVS_TRY(stmt.bind(1, series_id));
  UNDO_LET(row, stmt.step());
  if (!row) return std::optional<LoggerSeries>{};
  const ColumnMap columns(stmt);
  UNDO_LET(series, map_series_row(stmt, columns));
  return std::optional<LoggerSeries>(std::move(series));
}

Result<std::vector<LoggerSeries>, DbError> series_of_point(Conn& conn, std::string_view point_id) {
  UNDO_LET(stmt,
           conn.prepare(std::string(kSeriesSelect) + " WHERE s.point_id = ?1 ORDER BY s.imported_at DESC"));
  NVS_TRY(stmt.bind(1, point_id));
  std::vector<LoggerSeries> out;
  std::optional<ColumnMap> columns;
  for (;;) {
    UNDO_LET(row, stmt.step());
    if (!row) break;
    if (!columns) columns.emplace(stmt);
    UNDO_LET(series, map_series_row(stmt, *columns));
    out.push_back(std::move(series));
  }
  return out;
}

Result<std::vector<Point>, DbError> points_where(Conn& conn, std::string_view where, std::string_view key) {
  UNDO_LET(stmt, conn.prepare(std::string(kPointSelect) + " " + std::string(where)));
  NVS_TRY(stmt.bind(1, key));
  return collect_point_rows(stmt);
}

Result<std::optional<ProjectSummary>, DbError> find_project(Conn& conn, std::string_view project_id) {
  UNDO_LET(stmt, conn.prepare(std::string(kProjectSummarySelect) + " WHERE p.id = ?1"));
  NVS_TRY(stmt.bind(1, project_id));
  UNDO_LET(row, stmt.step());
  if (!row) return std::optional<ProjectSummary>{};
  const ColumnMap columns(stmt);
  UNDO_LET(summary, map_project_summary_row(stmt, columns));
  return std::optional<ProjectSummary>(std::move(summary));
}

Result<std::int64_t, DbError> run_with_id(Conn& conn, std::string_view sql, std::string_view id) {
  UNDO_LET(stmt, conn.prepare(sql));
  NVS_TRY(stmt.bind(1, id));
  NVS_TRY(stmt.run());
  return conn.changes();
}

Result<std::uint64_t, DbError> project_total(Conn& conn, std::string_view project_id) {
  UNDO_LET(stmt, conn.prepare("SELECT COALESCE(SUM(sm.n), 0) FROM points p "
                              "JOIN logger_series s ON s.point_id = p.id "
                              "JOIN series_months sm ON sm.series_id = s.id WHERE p.project_id = ?1"));
  NVS_TRY(stmt.bind(1, project_id));
  UNDO_LET(row, stmt.step());
  if (!row) return std::uint64_t{0};
  UNDO_LET(total, stmt.get_int(0));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
}

// Deletes the rows of a series in batches. Inside a transaction each statement keeps a journal of
// the pages it changes, so one cascade over millions of rows would hold them all in memory.
Result<void, DbError> delete_rows_in_batches(Conn& conn, std::string_view series_id) {
  UNDO_LET(stmt, conn.prepare("DELETE FROM measurements WHERE rowid IN (SELECT rowid FROM measurements "
                              "WHERE series_id = ?1 LIMIT 50000)"));
  for (;;) {
    NVS_TRY(stmt.bind(1, series_id));
    NVS_TRY(stmt.run());
    if (conn.changes() == 0) return {};
    NVS_TRY(stmt.reset());
  }
}

Result<void, DbError> delete_rows_of(Conn& conn, std::string_view sql, std::string_view key) {
  std::vector<std::string> series_ids;
  {
    UNDO_LET(stmt, conn.prepare(sql));
    NVS_TRY(stmt.bind(1, key));
    for (;;) {
      UNDO_LET(row, stmt.step());
      if (!row) break;
      UNDO_LET(id, stmt.get_text(0));
      series_ids.push_back(std::move(id));
    }
  }
  for (const auto& id : series_ids) NVS_TRY(delete_rows_in_batches(conn, id));
  return {};
}

// Reads the rows of a prepared, bound measurement query into a pack.
Result<MeasurementPack, DbError> pack_rows(Stmt& stmt) {
  MeasurementPack pack;
  std::optional<MeasurementRowMapper> mapper;
  for (;;) {
    UNDO_LET(row, stmt.step());
    if (!row) break;
    if (!mapper) NVS_TRY_ASSIGN(mapper, MeasurementRowMapper::for_statement(stmt));
    UNDO_LET(m, mapper->map(stmt));
    pack.push_back(m);
  }
  return pack;
}

// The hand-correction marks of a series' rows, as (key column, corrected_at); `key` is `id` or
// `timestamp_utc`, and `where` may narrow the rows with ?2 and ?3.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>, DbError> correction_marks(
    Conn& conn, std::string_view series_id, std::string_view key, std::string_view where = {},
    std::int64_t a = 0, std::int64_t b = 0) {
  UNDO_LET(stmt, conn.prepare("SELECT " + std::string(key) +
                              ", corrected_at FROM measurements WHERE series_id = ?1 AND corrected_at IS NOT "
                              "NULL" +
                              std::string(where)));
  NVS_TRY(stmt.bind(1, series_id));
  if (!where.empty()) {
    NVS_TRY(stmt.bind(2, a));
    NVS_TRY(stmt.bind(3, b));
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (;;) {
    UNDO_LET(row, stmt.step());
    if (!row) break;
    UNDO_LET(k, stmt.get_int(0));
    UNDO_LET(at, stmt.get_int(1));
    out.emplace_back(k, at);
  }
  return out;
}

// Puts marks back on the rows named by `key`.
Result<void, DbError> apply_correction_marks(Conn& conn, std::string_view series_id, std::string_view key,
                                             const std::vector<std::pair<std::int64_t, std::int64_t>>& marks) {
  if (marks.empty()) return {};
  UNDO_LET(stmt, conn.prepare("UPDATE measurements SET corrected_at = ?3 WHERE series_id = ?1 AND " +
                              std::string(key) + " = ?2"));
  for (const auto& [k, at] : marks) {
    NVS_TRY(stmt.bind(1, series_id));
    NVS_TRY(stmt.bind(2, k));
    NVS_TRY(stmt.bind(3, at));
    NVS_TRY(stmt.run());
    NVS_TRY(stmt.reset());
  }
  return {};
}

// A series that no longer exists is inserted afresh (its aggregates in one pass); one that exists,
// or any failure of that insertion, goes through the upsert, which writes the same end state.
Result<std::uint64_t, DbError> restore_series(Db& db, const SeriesSnapshot& s) {
  InsertOptions quiet;
  quiet.progress = [](std::string_view) {};
  {
    MeasurementPack::Reader reader(s.measurements, SharedText(s.series.id));
    auto inserted = insert_series_streamed(
        db, s.series, s.measurements.size(), [&](std::size_t, Measurement& out) { reader.next(out); }, quiet);
    if (inserted) {
      auto guard = db.lock();
      NVS_TRY(apply_correction_marks(guard.conn(), s.series.id, "timestamp_utc", s.corrected));
      return inserted;
    }
  }
  MeasurementPack::Reader reader(s.measurements, SharedText(s.series.id));
  UNDO_LET(changed, upsert_series_streamed(db, s.series, s.measurements.size(),
                                           [&](std::size_t, Measurement& out) { reader.next(out); }));
  auto guard = db.lock();
  NVS_TRY(apply_correction_marks(guard.conn(), s.series.id, "timestamp_utc", s.corrected));
  return changed;
}

struct SeriesClock {
  std::int64_t offset = 0;
  std::string order;
};

Result<std::optional<SeriesClock>, DbError> read_series_clock(Conn& conn, std::string_view series_id) {
  UNDO_LET(stmt, conn.prepare("SELECT clock_offset_seconds, date_order FROM logger_series WHERE id = ?1"));
  NVS_TRY(stmt.bind(1, series_id));
  UNDO_LET(row, stmt.step());
  if (!row) return std::optional<SeriesClock>{};
  SeriesClock clock;
  NVS_TRY_ASSIGN(clock.offset, stmt.get_int(0));
  NVS_TRY_ASSIGN(clock.order, stmt.get_text(1));
  return std::optional<SeriesClock>(std::move(clock));
}

Result<void, DbError> keep_clock(Conn& conn, MeasurementsDeleted& e) {
  UNDO_LET(clock, read_series_clock(conn, e.series_id));
  if (clock) {
    e.clock_offset_seconds = clock->offset;
    e.date_order = std::move(clock->order);
  }
  return {};
}

std::string undo_refusal(const std::string& why) {
  return "Annulation impossible : " + why + ". Rien n'a été modifié.";
}

// Moves a saved row to where the series' clock now places it: the offset change shifts its
// instant, and a swapped date order swaps the day and month of its raw date. None when the raw
// date has no swapped form or the instant leaves the supported range.
std::optional<Measurement> retimed(const Measurement& m, std::int64_t offset_change, bool swap_order) {
  Measurement out = m;
  std::int64_t raw = m.raw_timestamp.seconds;
  if (swap_order) {
    const auto swapped = raw_with_day_and_month_swapped(raw);
    if (!swapped) return std::nullopt;
    raw = *swapped;
  }
  std::int64_t ts = 0;
  if (__builtin_add_overflow(m.timestamp_utc.seconds, raw - m.raw_timestamp.seconds, &ts) ||
      __builtin_add_overflow(ts, offset_change, &ts) || !in_supported_date_range(ts))
    return std::nullopt;
  out.raw_timestamp.seconds = raw;
  out.timestamp_utc.seconds = ts;
  return out;
}

// Writes deleted rows back in one transaction. Each row goes where the series' clock now places
// it; a row already there with the same values is taken as the row itself, any other reading at
// that instant refuses the whole undo. Restored rows get new identifiers, recorded in `moved`.
Result<void, StoreError> restore_deleted_rows(Db& db, MeasurementsDeleted& e,
                                              std::unordered_map<std::int64_t, std::int64_t>& moved) {
  auto guard = db.lock();
  Conn& conn = guard.conn();
  UNDO_LET(tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  // A series that is gone keeps the saved clock: the insertion then fails on its foreign key.
  UNDO_LET(clock, read_series_clock(conn, e.series_id));
  const SeriesClock now = clock ? *clock : SeriesClock{e.clock_offset_seconds, e.date_order};
  std::int64_t offset_change = 0;
  if (__builtin_sub_overflow(now.offset, e.clock_offset_seconds, &offset_change))
    return err(OtherError{undo_refusal("le décalage d'horloge de la série a trop changé")});
  const bool swap_order = now.order != e.date_order;

  // The stored row at the instant, and whether it holds exactly the saved values.
  UNDO_LET(probe, conn.prepare(
                      "SELECT id, raw_timestamp IS ?3 AND temperature_celsius IS ?4 AND humidity_percent IS ?5 "
                      "AND rssi_dbm IS ?6 AND battery IS ?7 AND pressure_hpa IS ?8 AND wind_avg_kmh IS ?9 "
                      "AND wind_gust_kmh IS ?10 AND wind_direction_degrees IS ?11 AND rain_mm IS ?12 "
                      "AND solar_radiation IS ?13 FROM measurements WHERE series_id = ?1 AND timestamp_utc = ?2"));
  struct Found {
    std::int64_t id = 0;
    bool same = false;
  };
  auto find = [&](const Measurement& m) -> Result<std::optional<Found>, DbError> {
    NVS_TRY(bind_measurement_columns(probe, e.series_id, m));
    UNDO_LET(row, probe.step());
    std::optional<Found> found;
    if (row) {
      UNDO_LET(id, probe.get_int(0));
      UNDO_LET(same, probe.get_int(1));
      found = Found{id, same != 0};
    }
    NVS_TRY(probe.reset());
    return found;
  };

  // Every row is checked before anything is written.
  Measurement m;
  {
    MeasurementPack::Reader reader(e.rows, SharedText(e.series_id));
    while (reader.next(m)) {
      const auto target = retimed(m, offset_change, swap_order);
      if (!target)
        return err(OtherError{undo_refusal(
            "la mesure de " + format_utc_pattern(m.raw_timestamp, "%d/%m/%Y %H:%M") +
            " (heure brute) n'a plus de place dans la série depuis le changement de son horloge ou de "
            "l'ordre de ses dates")});
      UNDO_LET(found, find(*target));
      if (found && !found->same)
        return err(OtherError{undo_refusal(
            "une autre mesure occupe désormais l'instant " +
            format_utc_pattern(target->timestamp_utc, "%d/%m/%Y %H:%M") +
            " UTC où la mesure supprimée reviendrait ; elle serait remplacée")});
    }
  }

  UNDO_LET(insert, conn.prepare("INSERT INTO measurements (" + std::string(kMeasurementInsertColumns) + ")" +
                                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) RETURNING id"));
  MeasurementPack restored;
  MeasurementPack::Reader reader(e.rows, SharedText(e.series_id));
  while (reader.next(m)) {
    Measurement target = *retimed(m, offset_change, swap_order);
    UNDO_LET(found, find(target));
    if (found) {
      target.id = found->id;
    } else {
      NVS_TRY(bind_measurement_columns(insert, e.series_id, target));
      UNDO_LET(row, insert.step());
      if (!row) return err(OtherError{"La mesure restaurée n'a pas reçu d'identifiant."});
      NVS_TRY_ASSIGN(target.id, insert.get_int(0));
      NVS_TRY(insert.reset());
    }
    if (target.id != m.id) moved[m.id] = target.id;
    restored.push_back(target);
  }
  for (auto& mark : e.corrected)
    if (auto it = moved.find(mark.first); it != moved.end()) mark.first = it->second;
  NVS_TRY(apply_correction_marks(conn, e.series_id, "id", e.corrected));
  NVS_TRY(tx.commit());
  e.rows = std::move(restored);
  e.clock_offset_seconds = now.offset;
  e.date_order = now.order;
  return {};
}

// Deletes the rows of a series with these identifiers (others skipped) and answers them, read
// just before, in timestamp order, with the series' clock; on a held connection in a transaction.
Result<std::int64_t, DbError> delete_rows_by_ids(Conn& conn, const std::vector<std::int64_t>& ids,
                                                 MeasurementsDeleted& entry) {
  UNDO_LET(found, load_measurements_by_ids(conn, entry.series_id, ids));
  entry.rows = MeasurementPack{};
  for (const auto& m : found) entry.rows.push_back(m);
  NVS_TRY(keep_clock(conn, entry));
  if (found.empty()) return std::int64_t{0};
  {
    UNDO_LET(marks, correction_marks(conn, entry.series_id, "id"));
    for (const auto& mark : marks)
      if (std::any_of(found.begin(), found.end(), [&](const Measurement& m) { return m.id == mark.first; }))
        entry.corrected.push_back(mark);
  }
  std::optional<RowTriggersOff> triggers_off;
  if (found.size() >= kBulkEditRows) triggers_off.emplace(conn);
  UNDO_LET(del, conn.prepare("DELETE FROM measurements WHERE series_id = ?1 AND id = ?2"));
  std::int64_t deleted = 0;
  for (const std::int64_t id : ids) {
    NVS_TRY(del.bind(1, entry.series_id));
    NVS_TRY(del.bind(2, id));
    NVS_TRY(del.run());
    deleted += conn.changes();
    NVS_TRY(del.reset());
  }
  if (triggers_off && triggers_off->ok()) NVS_TRY(rebuild_series_aggregates(conn, entry.series_id));
  return deleted;
}

// Sets a temperature on the row with the entry's identifier; when that identifier names no row of
// the series any more (the row was deleted and restored), on the row at the same instant, whose
// identifier the entry then keeps.
Result<void, DbError> set_corrected_value(Db& db, ValueCorrected& e, double celsius,
                                          std::optional<std::int64_t> corrected_at) {
  auto guard = db.lock();
  Conn& conn = guard.conn();
  UNDO_LET(by_id,
           conn.prepare("UPDATE measurements SET temperature_celsius = ?3, corrected_at = ?4 WHERE series_id = ?1 "
                        "AND id = ?2"));
  NVS_TRY(by_id.bind(1, e.series_id));
  NVS_TRY(by_id.bind(2, e.before.id));
  NVS_TRY(by_id.bind(3, celsius));
  NVS_TRY(by_id.bind(4, corrected_at));
  NVS_TRY(by_id.run());
  if (conn.changes() > 0) return {};
  UNDO_LET(find, conn.prepare("SELECT id FROM measurements WHERE series_id = ?1 AND timestamp_utc = ?2"));
  NVS_TRY(find.bind(1, e.series_id));
  NVS_TRY(find.bind(2, e.before.timestamp_utc.seconds));
  UNDO_LET(row, find.step());
  if (!row) return {};  // the row is gone: nothing to change
  UNDO_LET(id, find.get_int(0));
  NVS_TRY(by_id.reset());
  NVS_TRY(by_id.bind(1, e.series_id));
  NVS_TRY(by_id.bind(2, id));
  NVS_TRY(by_id.bind(3, celsius));
  NVS_TRY(by_id.bind(4, corrected_at));
  NVS_TRY(by_id.run());
  e.before.id = id;
  return {};
}

Result<void, StoreError> revert(Db& db, UndoEntry& entry, std::unordered_map<std::int64_t, std::int64_t>& moved) {
  return std::visit(
      Overload{
          [&](ProjectDeleted& e) -> Result<void, StoreError> {
            NVS_TRY(upsert_project(db, e.project.id, e.project.name, e.project.created_at.seconds,
                                   e.project.last_opened_at.seconds));
            for (const auto& point : e.points) NVS_TRY(restore_point_snapshot(db, point));
            for (const auto& [key, value] : e.settings) NVS_TRY(set_app_setting(db, key, value));
            return {};
          },
          [&](PointDeleted& e) -> Result<void, StoreError> { return restore_point_snapshot(db, e.snapshot); },
          [&](SeriesDeleted& e) -> Result<void, StoreError> {
            NVS_TRY(restore_series(db, e.snapshot));
            return {};
          },
          [&](MeasurementsDeleted& e) -> Result<void, StoreError> { return restore_deleted_rows(db, e, moved); },
          [&](ValueCorrected& e) -> Result<void, StoreError> {
            NVS_TRY(set_corrected_value(db, e, e.before.temperature_celsius, e.before_corrected_at));
            return {};
          }},
      entry);
}

Result<void, StoreError> reapply(Db& db, UndoEntry& entry) {
  return std::visit(Overload{[&](ProjectDeleted& e) -> Result<void, StoreError> {
                               NVS_TRY(delete_project_row(db, e.project.id));
                               for (const auto& setting : e.settings)
                                 NVS_TRY(delete_app_setting(db, setting.first));
                               return {};
                             },
                             [&](PointDeleted& e) -> Result<void, StoreError> {
                               return delete_point_row(db, e.snapshot.point.id);
                             },
                             [&](SeriesDeleted& e) -> Result<void, StoreError> {
                               return delete_series_row(db, e.snapshot.series.id);
                             },
                             [&](MeasurementsDeleted& e) -> Result<void, StoreError> {
                               // Found by identifier: the undo recorded where each row went back.
                               std::vector<std::int64_t> ids;
                               {
                                 MeasurementPack::Reader reader(e.rows, SharedText(e.series_id));
                                 Measurement m;
                                 while (reader.next(m)) ids.push_back(m.id);
                               }
                               auto guard = db.lock();
                               UNDO_LET(tx, Transaction::begin(guard.conn(), Transaction::Mode::Immediate));
                               MeasurementsDeleted fresh{e.series_id, {}};
                               NVS_TRY(delete_rows_by_ids(guard.conn(), ids, fresh));
                               NVS_TRY(tx.commit());
                               // Rows changed since the undo (a refetch, a new clock) come back as
                               // they were when deleted again.
                               if (!fresh.rows.empty()) e = std::move(fresh);
                               return {};
                             },
                             [&](ValueCorrected& e) -> Result<void, StoreError> {
                               NVS_TRY(set_corrected_value(db, e, e.new_celsius, e.corrected_at));
                               return {};
                             }},
                    entry);
}

std::uint64_t weigh_point(const PointSnapshot& p) {
  std::uint64_t total = 0;
  for (const auto& s : p.series) total += s.measurements.size();
  return total;
}

}  // namespace

std::uint64_t weigh_undo_entry(const UndoEntry& entry) {
  return std::visit(
      Overload{[](const ProjectDeleted& e) -> std::uint64_t {
                 std::uint64_t total = 0;
                 for (const auto& p : e.points) total += weigh_point(p);
                 return total;
               },
               [](const PointDeleted& e) -> std::uint64_t { return weigh_point(e.snapshot); },
               [](const SeriesDeleted& e) -> std::uint64_t { return e.snapshot.measurements.size(); },
               [](const MeasurementsDeleted& e) -> std::uint64_t { return e.rows.size(); },
               [](const ValueCorrected&) -> std::uint64_t { return 1; }},
      entry);
}

std::string undo_entry_label(const UndoEntry& entry) {
  return std::visit(
      Overload{
          [](const ProjectDeleted& e) { return "suppression du projet « " + e.project.name + " »"; },
          [](const PointDeleted& e) { return "suppression de la station « " + e.snapshot.point.name + " »"; },
          [](const SeriesDeleted& e) {
            return "suppression d'une série (" + to_decimal(e.snapshot.measurements.size()) + " mesures)";
          },
          [](const MeasurementsDeleted& e) {
            return "suppression de " + to_decimal(e.rows.size()) + " mesure(s)";
          },
          [](const ValueCorrected&) { return std::string("correction d'une valeur"); }},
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
  std::unordered_map<std::int64_t, std::int64_t> moved;
  auto done = revert(db, entry, moved);
  if (!done) {
    history.undo.push_back(std::move(entry));
    return err(std::move(done.error()));
  }
  // Older corrections of restored rows follow them to their new identifiers.
  if (const auto* restored = std::get_if<MeasurementsDeleted>(&entry); restored && !moved.empty()) {
    for (auto& older : history.undo)
      if (auto* c = std::get_if<ValueCorrected>(&older); c && c->series_id == restored->series_id)
        if (auto it = moved.find(c->before.id); it != moved.end()) c->before.id = it->second;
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

Result<MeasurementPack, DbError> snapshot_series_measurements(Conn& conn, std::string_view series_id) {
  UNDO_LET(stmt,
           conn.prepare(std::string(kMeasurementColumns) + " WHERE series_id = ?1 ORDER BY timestamp_utc"));
  NVS_TRY(stmt.bind(1, series_id));
  return pack_rows(stmt);
}

Result<PointSnapshot, DbError> snapshot_point(Conn& conn, const Point& point) {
  PointSnapshot snapshot{point, {}};
  UNDO_LET(series_list, series_of_point(conn, point.id));
  for (auto& series : series_list) {
    UNDO_LET(rows, snapshot_series_measurements(conn, series.id));
    UNDO_LET(marks, correction_marks(conn, series.id, "timestamp_utc"));
    snapshot.series.push_back(SeriesSnapshot{std::move(series), std::move(rows), std::move(marks)});
  }
  return snapshot;
}

Result<void, StoreError> restore_point_snapshot(Db& db, const PointSnapshot& snapshot) {
  NVS_TRY(upsert_point(db, snapshot.point));
  for (const auto& series : snapshot.series) NVS_TRY(restore_series(db, series));
  return {};
}

Result<std::int64_t, DbError> update_measurement_temperature(Db& db, std::string_view series_id,
                                                             std::int64_t id, double celsius,
                                                             std::optional<std::int64_t> corrected_at) {
  auto guard = db.lock();
  UNDO_LET(stmt, guard->prepare("UPDATE measurements SET temperature_celsius = ?3, corrected_at = ?4 "
                                "WHERE series_id = ?1 AND id = ?2"));
  NVS_TRY(stmt.bind(1, series_id));
  NVS_TRY(stmt.bind(2, id));
  NVS_TRY(stmt.bind(3, celsius));
  NVS_TRY(stmt.bind(4, corrected_at));
  NVS_TRY(stmt.run());
  return guard->changes();
}

Result<std::optional<std::int64_t>, DbError> measurement_corrected_at(Db& db, std::string_view series_id,
                                                                      std::int64_t id) {
  auto guard = db.lock();
  UNDO_LET(stmt, guard->prepare("SELECT corrected_at FROM measurements WHERE series_id = ?1 AND id = ?2"));
  NVS_TRY(stmt.bind(1, series_id));
  NVS_TRY(stmt.bind(2, id));
  UNDO_LET(row, stmt.step());
  if (!row) return std::optional<std::int64_t>{};
  return stmt.get_opt_int(0);
}

Result<std::int64_t, DbError> delete_measurements_between(Db& db, std::string_view series_id,
                                                          std::int64_t from, std::int64_t to) {
  auto guard = db.lock();
  UNDO_LET(stmt, guard->prepare(
                     "DELETE FROM measurements WHERE series_id = ?1 AND timestamp_utc BETWEEN ?2 AND ?3"));
  NVS_TRY(stmt.bind(1, series_id));
  NVS_TRY(stmt.bind(2, from));
  NVS_TRY(stmt.bind(3, to));
  NVS_TRY(stmt.run());
  return guard->changes();
}

Result<std::uint64_t, DbError> project_measurement_total(Db& db, std::string_view project_id) {
  UNDO_LET(rows, project_point_coverage(db, project_id));
  std::uint64_t total = 0;
  for (const auto& row : rows)
    total += static_cast<std::uint64_t>(std::max<std::int64_t>(row.measurement_count, 0));
  return total;
}

Result<SeriesSnapshot, StoreError> delete_series_with_snapshot(Db& db, std::string_view series_id) {
  auto guard = db.lock();
  UNDO_LET(tx, Transaction::begin(guard.conn(), Transaction::Mode::Immediate));
  std::optional<LoggerSeries> found;
  NVS_TRY_ASSIGN(found, find_series(guard.conn(), series_id));
  if (!found) return err(not_found("Série", std::string(series_id)));
  SeriesSnapshot snapshot{std::move(*found), {}, {}};
  NVS_TRY_ASSIGN(snapshot.measurements, snapshot_series_measurements(guard.conn(), series_id));
  NVS_TRY_ASSIGN(snapshot.corrected, correction_marks(guard.conn(), series_id, "timestamp_utc"));
  // The aggregate rows go with the series.
  RowTriggersOff triggers_off(guard.conn());
  NVS_TRY(delete_rows_in_batches(guard.conn(), series_id));
  UNDO_LET(deleted, run_with_id(guard.conn(), "DELETE FROM logger_series WHERE id = ?1", series_id));
  if (deleted == 0) return err(not_found("Série", std::string(series_id)));
  NVS_TRY(tx.commit());
  return snapshot;
}

Result<PointSnapshot, StoreError> delete_point_with_snapshot(Db& db, std::string_view point_id) {
  auto guard = db.lock();
  UNDO_LET(tx, Transaction::begin(guard.conn(), Transaction::Mode::Immediate));
  UNDO_LET(found, points_where(guard.conn(), "WHERE pt.id = ?1", point_id));
  if (found.empty()) return err(not_found("Point", std::string(point_id)));
  UNDO_LET(snapshot, snapshot_point(guard.conn(), found.front()));
  RowTriggersOff triggers_off(guard.conn());  // the aggregate rows go with the series
  NVS_TRY(delete_rows_of(guard.conn(), "SELECT id FROM logger_series WHERE point_id = ?1", point_id));
  UNDO_LET(deleted, run_with_id(guard.conn(), "DELETE FROM points WHERE id = ?1", point_id));
  if (deleted == 0) return err(not_found("Point", std::string(point_id)));
  NVS_TRY(tx.commit());
  return snapshot;
}

Result<std::optional<ProjectDeleted>, StoreError> delete_project_with_snapshot(Db& db,
                                                                               std::string_view project_id,
                                                                               std::uint64_t undo_limit) {
  auto guard = db.lock();
  Conn& conn = guard.conn();
  UNDO_LET(tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  UNDO_LET(summary, find_project(conn, project_id));
  if (!summary) return err(not_found("Projet", std::string(project_id)));
  UNDO_LET(total, project_total(conn, project_id));
  const std::string keys[] = {cloud_exclude_key(project_id), demo_project_key(project_id)};

  std::optional<ProjectDeleted> entry;
  if (total <= undo_limit) {
    ProjectDeleted e;
    e.project = Project{summary->id, summary->name, summary->created_at, summary->last_opened_at};
    UNDO_LET(points,
             points_where(conn, "WHERE pt.project_id = ?1 ORDER BY pt.name COLLATE NOCASE", project_id));
    for (const auto& point : points) {
      UNDO_LET(snapshot, snapshot_point(conn, point));
      e.points.push_back(std::move(snapshot));
    }
    for (const auto& key : keys) {
      UNDO_LET(value, get_app_setting(conn, key));
      if (value) e.settings.emplace_back(key, std::move(*value));
    }
    entry = std::move(e);
  }
  RowTriggersOff triggers_off(conn);  // the aggregate rows go with the series
  NVS_TRY(delete_rows_of(conn,
                         "SELECT s.id FROM logger_series s JOIN points p ON p.id = s.point_id "
                         "WHERE p.project_id = ?1",
                         project_id));
  NVS_TRY(run_with_id(conn, "DELETE FROM projects WHERE id = ?1", project_id));
  for (const auto& key : keys) (void)delete_app_setting(conn, key);  // a failure here is ignored
  NVS_TRY(tx.commit());
  return entry;
}

Result<MeasurementsDeleted, DbError> delete_measurements_range_with_snapshot(Db& db,
                                                                             std::string_view series_id,
                                                                             std::int64_t from,
                                                                             std::int64_t to) {
  auto guard = db.lock();
  UNDO_LET(tx, Transaction::begin(guard.conn(), Transaction::Mode::Immediate));
  UNDO_LET(stmt, guard->prepare(
                     std::string(kMeasurementColumns) +
                     " WHERE series_id = ?1 AND timestamp_utc BETWEEN ?2 AND ?3 ORDER BY timestamp_utc"));
  NVS_TRY(stmt.bind(1, series_id));
  NVS_TRY(stmt.bind(2, from));
  NVS_TRY(stmt.bind(3, to));
  MeasurementsDeleted entry{std::string(series_id), {}};
  NVS_TRY_ASSIGN(entry.rows, pack_rows(stmt));
  if (entry.rows.empty()) return entry;
  NVS_TRY(keep_clock(guard.conn(), entry));
  NVS_TRY_ASSIGN(entry.corrected, correction_marks(guard.conn(), series_id, "id",
                                                   " AND timestamp_utc BETWEEN ?2 AND ?3", from, to));
  // A few rows go through the triggers; many, with the triggers off and one rebuild of the series.
  std::optional<RowTriggersOff> triggers_off;
  if (entry.rows.size() >= kBulkEditRows) triggers_off.emplace(guard.conn());
  UNDO_LET(del, guard->prepare(
                    "DELETE FROM measurements WHERE series_id = ?1 AND timestamp_utc BETWEEN ?2 AND ?3"));
  NVS_TRY(del.bind(1, series_id));
  NVS_TRY(del.bind(2, from));
  NVS_TRY(del.bind(3, to));
  NVS_TRY(del.run());
  if (triggers_off && triggers_off->ok()) NVS_TRY(rebuild_series_aggregates(guard.conn(), series_id));
  NVS_TRY(tx.commit());
  return entry;
}

Result<std::vector<Measurement>, DbError> load_measurements_by_ids(Conn& conn, std::string_view series_id,
                                                                   const std::vector<std::int64_t>& ids) {
  UNDO_LET(stmt, conn.prepare(std::string(kMeasurementColumns) + " WHERE series_id = ?1 AND id = ?2"));
  std::vector<Measurement> out;
  std::optional<MeasurementRowMapper> mapper;
  for (const std::int64_t id : ids) {
    NVS_TRY(stmt.bind(1, series_id));
    NVS_TRY(stmt.bind(2, id));
    UNDO_LET(row, stmt.step());
    if (row) {
      if (!mapper) NVS_TRY_ASSIGN(mapper, MeasurementRowMapper::for_statement(stmt));
      UNDO_LET(m, mapper->map(stmt));
      out.push_back(std::move(m));
    }
    NVS_TRY(stmt.reset());
  }
  std::stable_sort(out.begin(), out.end(), [](const Measurement& a, const Measurement& b) {
    return a.timestamp_utc < b.timestamp_utc;
  });
  return out;
}

Result<std::vector<Measurement>, DbError> load_measurements_by_ids(Db& db, std::string_view series_id,
                                                                   const std::vector<std::int64_t>& ids) {
  auto guard = db.lock();
  return load_measurements_by_ids(guard.conn(), series_id, ids);
}

Result<std::pair<std::int64_t, MeasurementsDeleted>, DbError> delete_measurements_with_snapshot(
    Db& db, std::string_view series_id, const std::vector<std::int64_t>& ids) {
  auto guard = db.lock();
  UNDO_LET(tx, Transaction::begin(guard.conn(), Transaction::Mode::Immediate));
  MeasurementsDeleted entry{std::string(series_id), {}};
  UNDO_LET(deleted, delete_rows_by_ids(guard.conn(), ids, entry));
  NVS_TRY(tx.commit());
  return std::pair<std::int64_t, MeasurementsDeleted>{deleted, std::move(entry)};
}

}  // namespace nvs::store
