#pragma once
// The in-memory undo and redo history of destructive edits, the snapshots they keep, and the
// deletions that take their snapshot. Lock order: the history lock first, then the database lock;
// never the reverse. Every deletion here snapshots and deletes in one transaction under one hold
// of the database lock, so a row written in between cannot escape its snapshot.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/measurement_pack.h"
#include "store/records.h"

namespace nvs::store {

// A deleted series with every measurement, in timestamp order.
struct SeriesSnapshot {
  LoggerSeries series;
  MeasurementPack measurements;
  std::vector<std::pair<std::int64_t, std::int64_t>> corrected{};  // (instant, corrected_at) of hand corrections
};

// A deleted point with each of its series, newest import first.
struct PointSnapshot {
  Point point;
  std::vector<SeriesSnapshot> series;
};

struct ProjectDeleted {
  Project project;
  std::vector<PointSnapshot> points;
  std::vector<std::pair<std::string, std::string>> settings;  // (key, value) removed with it
};
struct PointDeleted {
  PointSnapshot snapshot;
};
struct SeriesDeleted {
  SeriesSnapshot snapshot;
};
struct MeasurementsDeleted {
  std::string series_id;
  MeasurementPack rows;  // in timestamp order
  // The series' clock when the rows were read: an undo places them where the clock now puts them.
  std::int64_t clock_offset_seconds = 0;
  std::string date_order = "DayFirst";
  std::vector<std::pair<std::int64_t, std::int64_t>> corrected{};  // (id, corrected_at) of hand corrections
};
struct ValueCorrected {
  Measurement before;  // its id and former temperature are used; the id follows a restored row
  std::string series_id;
  double new_celsius = 0;
  std::optional<std::int64_t> before_corrected_at{};  // the row's mark of a hand correction, before and after
  std::optional<std::int64_t> corrected_at{};
};

using UndoEntry =
    std::variant<ProjectDeleted, PointDeleted, SeriesDeleted, MeasurementsDeleted, ValueCorrected>;

inline constexpr std::size_t kUndoMaxEntries = 20;
inline constexpr std::uint64_t kUndoMaxWeight = 2'000'000;
// A project holding more measurements is deleted without an undo entry.
inline constexpr std::uint64_t kProjectUndoLimit = 2'000'000;

std::uint64_t weigh_undo_entry(const UndoEntry& entry);
std::string undo_entry_label(const UndoEntry& entry);

struct UndoHistory {
  WriterSideMutex mutex;        // held by an undo or redo while it waits for the database lock
  std::deque<UndoEntry> undo;   // oldest at the front
  std::vector<UndoEntry> redo;  // newest at the back
  // The list whose newest entry the last call refused; the next call on that list goes past it.
  enum class Refused { None, Undo, Redo } refused = Refused::None;
};

struct UndoStatus {
  std::optional<std::string> annuler;
  std::optional<std::string> retablir;
};
Json to_json(const UndoStatus& status);

// Empties the redo list, appends the entry and trims the oldest entries (more than 20, or a total
// weight above 2,000,000 while at least 2 remain).
void push_undo_entry(UndoHistory& history, UndoEntry entry);
// Drops both lists (clearing all data).
void clear_undo_history(UndoHistory& history);

// Reverts the newest entry and moves it to the redo list; none when there is nothing to undo.
// Entries find rows by identifier; rows written back get new identifiers, which every entry then
// follows. Deleted measurements come back where the series' clock now places them, never over
// another reading; a correction is undone only on the row it changed, as it left it; a deleted
// series, point or project comes back in one transaction. A failure leaves the entry where it was.
// A refusal (the data in the way changed since) says so; when the next call meets a refusal again,
// that entry is dropped and the one before it is undone. Redo alike, and a redone deletion takes a
// fresh snapshot.
Result<std::optional<std::string>, StoreError> undo_last(UndoHistory& history, Db& db);
Result<std::optional<std::string>, StoreError> redo_last(UndoHistory& history, Db& db);
UndoStatus undo_status(UndoHistory& history);

// Snapshots, on a held connection.
Result<MeasurementPack, DbError> snapshot_series_measurements(Conn& conn, std::string_view series_id);
Result<PointSnapshot, DbError> snapshot_point(Conn& conn, const Point& point);

// Writes the point back, then each series with its measurements, in one transaction.
Result<void, StoreError> restore_point_snapshot(Db& db, const PointSnapshot& snapshot);

// Sets one temperature by series and identifier with its mark of a hand correction (none clears
// it); answers the rows changed (0 is no error).
Result<std::int64_t, DbError> update_measurement_temperature(Db& db, std::string_view series_id,
                                                             std::int64_t id, double celsius,
                                                             std::optional<std::int64_t> corrected_at);
// When the value of this row was corrected by hand (seconds since the epoch), or none.
Result<std::optional<std::int64_t>, DbError> measurement_corrected_at(Db& db, std::string_view series_id,
                                                                      std::int64_t id);
// Deletes the rows of a series between two instants in seconds, both included; answers the count.
Result<std::int64_t, DbError> delete_measurements_between(Db& db, std::string_view series_id,
                                                          std::int64_t from, std::int64_t to);

// The measurements of a project: the sum of its points' month aggregates.
Result<std::uint64_t, DbError> project_measurement_total(Db& db, std::string_view project_id);

// Deletions with their snapshot.
Result<SeriesSnapshot, StoreError> delete_series_with_snapshot(Db& db, std::string_view series_id);
Result<PointSnapshot, StoreError> delete_point_with_snapshot(Db& db, std::string_view point_id);
// The project's entry when it held at most `undo_limit` measurements, else none (and no row was
// read). Its `demo_project:` and `cloud_exclude:` settings go with it.
Result<std::optional<ProjectDeleted>, StoreError> delete_project_with_snapshot(
    Db& db, std::string_view project_id, std::uint64_t undo_limit = kProjectUndoLimit);
// The rows of a series between two instants, both included; an entry with no rows deleted nothing.
Result<MeasurementsDeleted, DbError> delete_measurements_range_with_snapshot(Db& db,
                                                                             std::string_view series_id,
                                                                             std::int64_t from,
                                                                             std::int64_t to);
// The rows of a series with these identifiers; answers the rows deleted and their snapshot.
Result<std::pair<std::int64_t, MeasurementsDeleted>, DbError> delete_measurements_with_snapshot(
    Db& db, std::string_view series_id, const std::vector<std::int64_t>& ids);

// For each identifier in order, the row of the series with that id (others skipped), then sorted
// by instant (stable).
Result<std::vector<Measurement>, DbError> load_measurements_by_ids(Conn& conn, std::string_view series_id,
                                                                   const std::vector<std::int64_t>& ids);
Result<std::vector<Measurement>, DbError> load_measurements_by_ids(Db& db, std::string_view series_id,
                                                                   const std::vector<std::int64_t>& ids);

}  // namespace nvs::store
