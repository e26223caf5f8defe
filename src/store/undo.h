#pragma once
// The in-memory undo and redo history of destructive edits, and the series deletion that records
// its entry. Lock order: the history lock first, then the database lock; never the reverse.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/records.h"

namespace nvs::store {

// A deleted series with every measurement, in timestamp order.
struct SeriesSnapshot {
  LoggerSeries series;
  std::vector<Measurement> measurements;
};

struct SeriesDeleted {
  SeriesSnapshot snapshot;
};

// One undoable edit. Further edit kinds join this variant with their own revert and re-apply.
using UndoEntry = std::variant<SeriesDeleted>;

inline constexpr std::size_t kUndoMaxEntries = 20;
inline constexpr std::uint64_t kUndoMaxWeight = 2'000'000;

std::uint64_t weigh_undo_entry(const UndoEntry& entry);
std::string undo_entry_label(const UndoEntry& entry);

struct UndoHistory {
  std::mutex mutex;
  std::deque<UndoEntry> undo;   // oldest at the front
  std::vector<UndoEntry> redo;  // newest at the back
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
// A failure leaves the entry where it was.
Result<std::optional<std::string>, StoreError> undo_last(UndoHistory& history, Db& db);
Result<std::optional<std::string>, StoreError> redo_last(UndoHistory& history, Db& db);
UndoStatus undo_status(UndoHistory& history);

// Every measurement row of a series, in timestamp order (on a held connection).
Result<std::vector<Measurement>, DbError> snapshot_series_measurements(Conn& conn,
                                                                       std::string_view series_id);

// Loads the series, snapshots its measurements and deletes it, in one transaction under one hold
// of the lock: either everything happened and the snapshot is answered, or nothing changed.
Result<SeriesSnapshot, StoreError> delete_series_with_snapshot(Db& db, std::string_view series_id);

// Writes a series and its measurements back (insert or update by identity), in one transaction.
Result<std::int64_t, DbError> upsert_series_snapshot(Db& db, const SeriesSnapshot& snapshot);

}  // namespace nvs::store
