#include "store/undo.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

// Rows written back by an undo get new identifiers. `wanted` holds, per series, the identifiers
// that other entries still use; `moved` receives where each of those rows went.
struct Renumbering {
  std::unordered_map<std::string, std::unordered_set<std::int64_t>> wanted;
  std::unordered_map<std::string, std::unordered_map<std::int64_t, std::int64_t>> moved;

  const std::unordered_set<std::int64_t>* wanted_in(const std::string& series_id) const {
    auto it = wanted.find(series_id);
    return it == wanted.end() || it->second.empty() ? nullptr : &it->second;
  }
  void note(const std::string& series_id, std::int64_t from, std::int64_t to) {
    if (from != to) moved[series_id][from] = to;
  }
};

// Where the wanted rows of a restored snapshot went: found again by their instant.
Result<void, DbError> note_restored_rows(Conn& conn, const SeriesSnapshot& s, Renumbering& renumbering) {
  const auto* wanted = renumbering.wanted_in(s.series.id);
  if (!wanted) return {};
  UNDO_LET(find, conn.prepare("SELECT id FROM measurements WHERE series_id = ?1 AND timestamp_utc = ?2"));
  MeasurementPack::Reader reader(s.measurements, SharedText(s.series.id));
  Measurement m;
  while (reader.next(m)) {
    if (!wanted->count(m.id)) continue;
    NVS_TRY(find.bind(1, s.series.id));
    NVS_TRY(find.bind(2, m.timestamp_utc.seconds));
    UNDO_LET(row, find.step());
    if (row) {
      UNDO_LET(id, find.get_int(0));
      renumbering.note(s.series.id, m.id, id);
    }
    NVS_TRY(find.reset());
  }
  return {};
}

// On a held connection, inside the caller's transaction: a series that no longer exists is
// inserted afresh (its aggregates in one pass), one that exists goes through the upsert.
Result<void, DbError> restore_series_rows(Conn& conn, const SeriesSnapshot& s, Renumbering& renumbering) {
  UNDO_LET(exists_stmt, conn.prepare("SELECT 1 FROM logger_series WHERE id = ?1"));
  NVS_TRY(exists_stmt.bind(1, s.series.id));
  UNDO_LET(exists, exists_stmt.step());
  MeasurementPack::Reader reader(s.measurements, SharedText(s.series.id));
  const MeasurementSource source = [&](std::size_t, Measurement& out) { reader.next(out); };
  if (exists) {
    NVS_TRY(upsert_series_rows(conn, s.series, s.measurements.size(), source));
  } else {
    InsertOptions quiet;
    quiet.progress = [](std::string_view) {};
    NVS_TRY(insert_series_rows(conn, s.series, s.measurements.size(), source, quiet));
  }
  NVS_TRY(apply_correction_marks(conn, s.series.id, "timestamp_utc", s.corrected));
  return note_restored_rows(conn, s, renumbering);
}

Result<void, StoreError> restore_point_rows(Conn& conn, const PointSnapshot& p, Renumbering& renumbering) {
  NVS_TRY(upsert_point(conn, p.point));
  for (const auto& series : p.series) NVS_TRY(restore_series_rows(conn, series, renumbering));
  return {};
}

// Runs a restore in one transaction: it is written whole or not at all. Foreign keys are off for
// the bulk of rows; every parent is written or checked by the restore itself.
template <class Body>
Result<void, StoreError> in_one_transaction(Db& db, Body&& body) {
  return write_whole(db, [&](Conn& conn) -> Result<void, StoreError> {
    NVS_TRY(body(conn));
    return {};
  });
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

// A revert or re-application that cannot be done. A refusal comes from the data now in the store
// (another reading in the way, a reading changed since): trying again changes nothing until the user
// changes the data. Any other failure (the database's) may pass when tried again.
struct StepFailure {
  StepFailure(DbError e) : error(std::move(e)) {}
  StepFailure(StoreError e) : error(std::move(e)) {}
  StoreError error;
  bool refusal = false;
};

enum class Way { Undo, Redo };

// "Annulation impossible : {why}. Rien n'a été modifié. {remedy}" (or "Rétablissement …").
StepFailure refusal(Way way, const std::string& why, const std::string& remedy) {
  StepFailure f(OtherError{std::string(way == Way::Undo ? "Annulation" : "Rétablissement") + " impossible : " +
                           why + ". Rien n'a été modifié." + (remedy.empty() ? "" : " " + remedy)});
  f.refusal = true;
  return f;
}

constexpr std::string_view kClockRemedy =
    "Remettez l'horloge ou l'ordre des dates d'avant pour pouvoir annuler cette suppression.";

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

// The stored row at a saved row's instant: its identifier, whether it is the same reading (same raw
// time) and whether it holds exactly the saved values.
struct AtInstant {
  std::int64_t id = 0;
  bool same_reading = false;
  bool same = false;
};

class InstantProbe {
 public:
  InstantProbe(Stmt stmt, std::string series_id) : stmt_(std::move(stmt)), series_id_(std::move(series_id)) {}

  static Result<InstantProbe, DbError> prepare(Conn& conn, const std::string& series_id) {
    UNDO_LET(
        stmt,
        conn.prepare("SELECT id, raw_timestamp IS ?3, raw_timestamp IS ?3 AND temperature_celsius IS ?4 AND "
                     "humidity_percent IS ?5 AND rssi_dbm IS ?6 AND battery IS ?7 AND pressure_hpa IS ?8 AND "
                     "wind_avg_kmh IS ?9 AND wind_gust_kmh IS ?10 AND wind_direction_degrees IS ?11 AND "
                     "rain_mm IS ?12 AND solar_radiation IS ?13 FROM measurements WHERE series_id = ?1 AND "
                     "timestamp_utc = ?2"));
    return InstantProbe(std::move(stmt), series_id);
  }

  Result<std::optional<AtInstant>, DbError> find(const Measurement& m) {
    NVS_TRY(bind_measurement_columns(stmt_, series_id_, m));
    UNDO_LET(row, stmt_.step());
    std::optional<AtInstant> found;
    if (row) {
      AtInstant at;
      NVS_TRY_ASSIGN(at.id, stmt_.get_int(0));
      UNDO_LET(same_reading, stmt_.get_int(1));
      UNDO_LET(same, stmt_.get_int(2));
      at.same_reading = same_reading != 0;
      at.same = same != 0;
      found = at;
    }
    NVS_TRY(stmt_.reset());
    return found;
  }

 private:
  Stmt stmt_;
  std::string series_id_;
};

// Said of a series or a point that a step needs and that is gone.
constexpr std::string_view kGone = " (supprimée ici ou sur un autre appareil)";
constexpr std::string_view kSeriesGone = "la série de ces mesures n'existe plus";

// How the series' clock moved since an entry read its rows: the offset change and whether day and
// month were swapped.
struct ClockChange {
  SeriesClock now;
  std::int64_t offset_change = 0;
  bool swap_order = false;
};

Result<ClockChange, StepFailure> clock_change(Conn& conn, const MeasurementsDeleted& e, Way way) {
  UNDO_LET(clock, read_series_clock(conn, e.series_id));
  if (!clock) return err(refusal(way, std::string(kSeriesGone) + std::string(kGone), ""));
  ClockChange change{*clock, 0, clock->order != e.date_order};
  if (__builtin_sub_overflow(clock->offset, e.clock_offset_seconds, &change.offset_change))
    return err(refusal(way, "le décalage d'horloge de la série a trop changé",
                       way == Way::Undo ? std::string(kClockRemedy) : ""));
  return change;
}

// Writes deleted rows back in one transaction. Each row goes where the series' clock now places
// it; a row already there with the same values is taken as the row itself, any other reading at
// that instant refuses the whole undo, and so does a series gone since. Restored rows get new
// identifiers: the entry keeps them for redo, and `renumbering` tells the other entries.
Result<void, StepFailure> restore_deleted_rows(Db& db, MeasurementsDeleted& e, Renumbering& renumbering) {
  auto guard = db.lock();
  Conn& conn = guard.conn();
  UNDO_LET(tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  UNDO_LET(clock, clock_change(conn, e, Way::Undo));
  UNDO_LET(probe, InstantProbe::prepare(conn, e.series_id));

  // Every row is checked before anything is written.
  Measurement m;
  {
    MeasurementPack::Reader reader(e.rows, SharedText(e.series_id));
    while (reader.next(m)) {
      const auto target = retimed(m, clock.offset_change, clock.swap_order);
      if (!target)
        return err(refusal(Way::Undo,
                           "la mesure de " + format_utc_pattern(m.raw_timestamp, "%d/%m/%Y %H:%M") +
                               " (heure brute) n'a plus de place dans la série depuis le changement de son "
                               "horloge ou de l'ordre de ses dates",
                           std::string(kClockRemedy)));
      UNDO_LET(found, probe.find(*target));
      if (found && !found->same)
        return err(refusal(Way::Undo,
                           "une autre mesure occupe désormais l'instant " +
                               format_utc_pattern(target->timestamp_utc, "%d/%m/%Y %H:%M") +
                               " UTC où la mesure supprimée reviendrait ; elle serait remplacée",
                           "La mesure présente est gardée : corrigez-la à la main si la valeur supprimée doit "
                           "revenir."));
    }
  }

  // Identifiers to follow: those other entries use, and those of the rows marked as corrected.
  std::unordered_set<std::int64_t> marked;
  for (const auto& mark : e.corrected) marked.insert(mark.first);
  const auto* wanted = renumbering.wanted_in(e.series_id);
  std::unordered_map<std::int64_t, std::int64_t> moved;

  UNDO_LET(insert, conn.prepare("INSERT INTO measurements (" + std::string(kMeasurementInsertColumns) + ")" +
                                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) RETURNING id"));
  MeasurementPack restored;
  MeasurementPack::Reader reader(e.rows, SharedText(e.series_id));
  while (reader.next(m)) {
    Measurement target = *retimed(m, clock.offset_change, clock.swap_order);
    UNDO_LET(found, probe.find(target));
    if (found) {
      target.id = found->id;
    } else {
      NVS_TRY(bind_measurement_columns(insert, e.series_id, target));
      UNDO_LET(row, insert.step());
      if (!row) return err(StoreError(OtherError{"La mesure restaurée n'a pas reçu d'identifiant."}));
      NVS_TRY_ASSIGN(target.id, insert.get_int(0));
      NVS_TRY(insert.reset());
    }
    if (target.id != m.id && (marked.count(m.id) || (wanted && wanted->count(m.id)))) moved[m.id] = target.id;
    restored.push_back(target);
  }
  auto marks = e.corrected;
  for (auto& mark : marks)
    if (auto it = moved.find(mark.first); it != moved.end()) mark.first = it->second;
  NVS_TRY(apply_correction_marks(conn, e.series_id, "id", marks));
  NVS_TRY(tx.commit());
  for (const auto& [from, to] : moved) renumbering.note(e.series_id, from, to);
  e.rows = std::move(restored);
  e.corrected = std::move(marks);
  e.clock_offset_seconds = clock.now.offset;
  e.date_order = clock.now.order;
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

// Moves the corrected row from one state (value and mark) to the other, found by identifier: an
// earlier restore told the entry where the row went, so no other reading is ever written. The row is
// the reading while its raw time is the one saved (or that time with day and month swapped). A row
// that is gone leaves nothing to do; a row already in the target state is done; a row holding
// anything else was changed since and is refused. An identifier that now names another reading
// (months received after the series was re-timed on another device) is given up for the row that
// holds the saved raw time, which the entry follows from then on.
Result<void, StepFailure> move_corrected_value(Db& db, ValueCorrected& e, Way way) {
  const bool undo = way == Way::Undo;
  const double from = undo ? e.new_celsius : e.before.temperature_celsius;
  const double to = undo ? e.before.temperature_celsius : e.new_celsius;
  const auto& from_mark = undo ? e.corrected_at : e.before_corrected_at;
  const auto& to_mark = undo ? e.before_corrected_at : e.corrected_at;
  const std::int64_t raw = e.before.raw_timestamp.seconds;
  auto guard = db.lock();
  Conn& conn = guard.conn();
  // With ?9, a mark counts by its presence only: received months give the rows they move a mark
  // of their own.
  UNDO_LET(update,
           conn.prepare("UPDATE measurements SET temperature_celsius = ?3, corrected_at = ?4 "
                        "WHERE series_id = ?1 AND id = ?2 AND (raw_timestamp IS ?7 OR raw_timestamp IS ?8) "
                        "AND ((temperature_celsius IS ?5 AND (corrected_at IS ?6 OR (?9 AND "
                        "(corrected_at IS NULL) = (?6 IS NULL)))) OR (temperature_celsius IS ?3 AND "
                        "(corrected_at IS ?4 OR (?9 AND (corrected_at IS NULL) = (?4 IS NULL)))))"));
  auto move = [&](std::int64_t id, bool any_mark) -> Result<bool, DbError> {
    NVS_TRY(update.bind(1, e.series_id));
    NVS_TRY(update.bind(2, id));
    NVS_TRY(update.bind(3, to));
    NVS_TRY(update.bind(4, to_mark));
    NVS_TRY(update.bind(5, from));
    NVS_TRY(update.bind(6, from_mark));
    NVS_TRY(update.bind(7, raw));
    NVS_TRY(update.bind(8, raw_with_day_and_month_swapped(raw)));
    NVS_TRY(update.bind(9, any_mark ? 1 : 0));
    NVS_TRY(update.run());
    NVS_TRY(update.reset());
    return conn.changes() > 0;
  };
  auto changed_since = [&](std::int64_t ts) {
    return err(refusal(way,
                       "la mesure du " + format_utc_pattern(UtcInstant{ts, 0}, "%d/%m/%Y %H:%M") +
                           " UTC a changé depuis cette correction",
                       "Sa valeur actuelle est gardée."));
  };
  UNDO_LET(moved, move(e.before.id, false));
  if (moved) return {};
  UNDO_LET(by_id,
           conn.prepare("SELECT timestamp_utc, raw_timestamp FROM measurements WHERE series_id = ?1 AND "
                        "id = ?2"));
  NVS_TRY(by_id.bind(1, e.series_id));
  NVS_TRY(by_id.bind(2, e.before.id));
  UNDO_LET(row, by_id.step());
  if (!row) return {};
  UNDO_LET(ts, by_id.get_int(0));
  UNDO_LET(row_raw, by_id.get_int(1));
  if (row_raw == raw || row_raw == raw_with_day_and_month_swapped(raw)) return changed_since(ts);

  UNDO_LET(by_raw, conn.prepare("SELECT id, timestamp_utc FROM measurements WHERE series_id = ?1 AND "
                                "raw_timestamp = ?2"));
  NVS_TRY(by_raw.bind(1, e.series_id));
  NVS_TRY(by_raw.bind(2, raw));
  UNDO_LET(reading, by_raw.step());
  if (!reading) return {};
  UNDO_LET(id, by_raw.get_int(0));
  UNDO_LET(reading_ts, by_raw.get_int(1));
  UNDO_LET(followed, move(id, true));
  if (!followed) return changed_since(reading_ts);
  e.before.id = id;
  return {};
}

// Whether `table` holds a row with this identifier.
Result<bool, DbError> row_exists(Db& db, std::string_view table, std::string_view id) {
  auto guard = db.lock();
  UNDO_LET(stmt, guard->prepare("SELECT 1 FROM " + std::string(table) + " WHERE id = ?1"));
  NVS_TRY(stmt.bind(1, id));
  return stmt.step();
}

// A deletion redone with a fresh snapshot: the entry takes it; a row already gone is refused as
// `what` is gone, and any other failure stays as it is.
template <class Snapshot>
Result<void, StepFailure> take_fresh(Result<Snapshot, StoreError> fresh, Snapshot& snapshot,
                                     std::string_view what) {
  if (!fresh) {
    if (!std::holds_alternative<NotFoundError>(fresh.error())) return err(std::move(fresh.error()));
    return err(refusal(Way::Redo, std::string(what) + std::string(kGone), ""));
  }
  snapshot = std::move(*fresh);
  return {};
}

// Deletes again the rows an undo wrote back, in one transaction. Each is looked for where the
// series' clock now places it, never by identifier alone: months received after a re-timing
// elsewhere may have given its identifier to another reading. Another reading at that instant, or
// the reading with other values, refuses the whole step; a reading gone is passed. The entry then
// holds the rows as they were deleted.
Result<void, StepFailure> delete_restored_rows(Db& db, MeasurementsDeleted& e) {
  auto guard = db.lock();
  Conn& conn = guard.conn();
  UNDO_LET(tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  UNDO_LET(clock, clock_change(conn, e, Way::Redo));
  UNDO_LET(probe, InstantProbe::prepare(conn, e.series_id));
  std::vector<std::int64_t> ids;
  MeasurementPack::Reader reader(e.rows, SharedText(e.series_id));
  Measurement m;
  while (reader.next(m)) {
    const auto target = retimed(m, clock.offset_change, clock.swap_order);
    if (!target) continue;
    UNDO_LET(found, probe.find(*target));
    if (!found) continue;
    const std::string at = format_utc_pattern(target->timestamp_utc, "%d/%m/%Y %H:%M") + " UTC";
    if (!found->same_reading)
      return err(refusal(Way::Redo,
                         "une autre mesure occupe désormais l'instant " + at + " de la mesure à supprimer",
                         "Elle est gardée."));
    if (!found->same)
      return err(refusal(Way::Redo, "la mesure du " + at + " a changé depuis son rétablissement",
                         "Sa valeur actuelle est gardée."));
    ids.push_back(found->id);
  }
  MeasurementsDeleted fresh{e.series_id, {}};
  NVS_TRY(delete_rows_by_ids(conn, ids, fresh));
  NVS_TRY(tx.commit());
  if (!fresh.rows.empty()) e = std::move(fresh);
  return {};
}

// Settings put back with a project, on a held connection.
Result<void, DbError> restore_settings(Conn& conn, const std::vector<std::pair<std::string, std::string>>& settings) {
  for (const auto& [key, value] : settings) NVS_TRY(set_app_setting(conn, key, value));
  return {};
}

Result<void, StepFailure> revert(Db& db, UndoEntry& entry, Renumbering& renumbering) {
  auto restored = [](Result<void, StoreError> r) -> Result<void, StepFailure> {
    if (!r) return err(std::move(r.error()));
    return {};
  };
  return std::visit(
      Overload{
          [&](ProjectDeleted& e) -> Result<void, StepFailure> {
            return restored(in_one_transaction(db, [&](Conn& conn) -> Result<void, StoreError> {
              NVS_TRY(upsert_project_row(conn, e.project.id, e.project.name, e.project.created_at.seconds,
                                         e.project.last_opened_at.seconds));
              for (const auto& point : e.points) NVS_TRY(restore_point_rows(conn, point, renumbering));
              NVS_TRY(restore_settings(conn, e.settings));
              return {};
            }));
          },
          [&](PointDeleted& e) -> Result<void, StepFailure> {
            UNDO_LET(parent, row_exists(db, "projects", e.snapshot.point.project_id));
            if (!parent)
              return err(refusal(
                  Way::Undo,
                  "le projet de cette station n'existe plus (supprimé ici ou sur un autre appareil)", ""));
            return restored(in_one_transaction(
                db, [&](Conn& conn) { return restore_point_rows(conn, e.snapshot, renumbering); }));
          },
          [&](SeriesDeleted& e) -> Result<void, StepFailure> {
            UNDO_LET(parent, row_exists(db, "points", e.snapshot.series.point_id));
            if (!parent)
              return err(
                  refusal(Way::Undo, "la station de cette série n'existe plus" + std::string(kGone), ""));
            return restored(in_one_transaction(
                db, [&](Conn& conn) { return restore_series_rows(conn, e.snapshot, renumbering); }));
          },
          [&](MeasurementsDeleted& e) { return restore_deleted_rows(db, e, renumbering); },
          [&](ValueCorrected& e) { return move_corrected_value(db, e, Way::Undo); }},
      entry);
}

// Applies an entry again. A deletion takes a fresh snapshot of what it deletes, so that its next
// undo brings back the rows as they are now (a new clock, new identifiers), not as they were.
Result<void, StepFailure> reapply(Db& db, UndoEntry& entry) {
  return std::visit(Overload{[&](ProjectDeleted& e) -> Result<void, StepFailure> {
                               auto fresh = delete_project_with_snapshot(db, e.project.id, UINT64_MAX);
                               if (!fresh) {
                                 // A project already gone is no error; its settings go all the same.
                                 if (!std::holds_alternative<NotFoundError>(fresh.error()))
                                   return err(std::move(fresh.error()));
                                 for (const auto& setting : e.settings)
                                   NVS_TRY(delete_app_setting(db, setting.first));
                                 return {};
                               }
                               if (*fresh) e = std::move(**fresh);
                               return {};
                             },
                             [&](PointDeleted& e) {
                               return take_fresh(delete_point_with_snapshot(db, e.snapshot.point.id),
                                                 e.snapshot, "cette station n'existe plus");
                             },
                             [&](SeriesDeleted& e) {
                               return take_fresh(delete_series_with_snapshot(db, e.snapshot.series.id),
                                                 e.snapshot, "cette série n'existe plus");
                             },
                             [&](MeasurementsDeleted& e) { return delete_restored_rows(db, e); },
                             [&](ValueCorrected& e) { return move_corrected_value(db, e, Way::Redo); }},
                    entry);
}

// Calls `f(series_id, id)` for each row identifier an entry uses to find a row that may have been
// deleted by a newer step and written back since: the corrected row of a value correction. The
// other entries find their rows by series, point or project, or hold rows that are not in the store.
template <class F>
void for_each_row_reference(UndoEntry& entry, F&& f) {
  if (auto* c = std::get_if<ValueCorrected>(&entry)) f(c->series_id, c->before.id);
}

// The identifiers the entries of both lists use, for the restore about to run.
Renumbering renumbering_for(UndoHistory& history) {
  Renumbering r;
  auto add = [&](UndoEntry& e) {
    for_each_row_reference(e, [&](const std::string& series_id, std::int64_t& id) { r.wanted[series_id].insert(id); });
  };
  for (auto& e : history.undo) add(e);
  for (auto& e : history.redo) add(e);
  return r;
}

// Every entry follows the rows that a restore wrote back under new identifiers.
void follow_moved_rows(UndoHistory& history, const Renumbering& r) {
  if (r.moved.empty()) return;
  auto follow = [&](UndoEntry& e) {
    for_each_row_reference(e, [&](const std::string& series_id, std::int64_t& id) {
      auto series = r.moved.find(series_id);
      if (series == r.moved.end()) return;
      if (auto it = series->second.find(id); it != series->second.end()) id = it->second;
    });
  };
  for (auto& e : history.undo) follow(e);
  for (auto& e : history.redo) follow(e);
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
  history.refused = UndoHistory::Refused::None;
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
  history.refused = UndoHistory::Refused::None;
}

namespace {

// One undo or redo: takes the newest entry of its list, applies it and moves it to the other list.
// A refusal puts the entry back and says how to go past it; when the very next call on the same
// list meets a refusal again, that entry is dropped and the one behind it is tried.
Result<std::optional<std::string>, StoreError> step(UndoHistory& history, Db& db, Way way) {
  const bool undo = way == Way::Undo;
  const auto refused_here = undo ? UndoHistory::Refused::Undo : UndoHistory::Refused::Redo;
  auto empty = [&] { return undo ? history.undo.empty() : history.redo.empty(); };
  auto take = [&] {
    auto& newest = undo ? history.undo.back() : history.redo.back();
    UndoEntry e = std::move(newest);
    if (undo)
      history.undo.pop_back();
    else
      history.redo.pop_back();
    return e;
  };
  auto put = [&](UndoEntry e, bool on_undo_list) {
    if (on_undo_list)
      history.undo.push_back(std::move(e));
    else
      history.redo.push_back(std::move(e));
  };
  for (;;) {
    if (empty()) {
      history.refused = UndoHistory::Refused::None;
      return std::optional<std::string>{};
    }
    UndoEntry entry = take();
    Renumbering renumbering = renumbering_for(history);
    auto done = undo ? revert(db, entry, renumbering) : reapply(db, entry);
    if (done) {
      follow_moved_rows(history, renumbering);
      history.refused = UndoHistory::Refused::None;
      std::string label = undo_entry_label(entry);
      put(std::move(entry), !undo);
      return std::optional<std::string>(std::move(label));
    }
    StepFailure failure = std::move(done.error());
    if (failure.refusal && history.refused == refused_here) {
      history.refused = UndoHistory::Refused::None;
      continue;  // told last time: the user goes past it
    }
    put(std::move(entry), undo);
    history.refused = failure.refusal ? refused_here : UndoHistory::Refused::None;
    if (failure.refusal)
      std::get<OtherError>(failure.error).message +=
          undo ? " Faites de nouveau Ctrl+Z pour laisser cette étape de côté et annuler la précédente."
               : " Faites de nouveau Ctrl+Y pour laisser cette étape de côté et rétablir la suivante.";
    return err(std::move(failure.error));
  }
}

}  // namespace

Result<std::optional<std::string>, StoreError> undo_last(UndoHistory& history, Db& db) {
  std::lock_guard lock(history.mutex);
  return step(history, db, Way::Undo);
}

Result<std::optional<std::string>, StoreError> redo_last(UndoHistory& history, Db& db) {
  std::lock_guard lock(history.mutex);
  return step(history, db, Way::Redo);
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
  Renumbering none;
  return in_one_transaction(db, [&](Conn& conn) { return restore_point_rows(conn, snapshot, none); });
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
