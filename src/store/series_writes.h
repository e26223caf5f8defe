#pragma once
// Whole-series writes: a new series with its measurements in one transaction, the upserts that
// put back series, points and projects as they were, the duplicate-content lookup, and the
// conversion of a logger's raw time to UTC.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/queries.h"
#include "store/records.h"

namespace nvs::store {

// Stored instants stay within years 0001 to 9999.
inline constexpr std::int64_t kSupportedMinSeconds = -62135596800;  // 0001-01-01T00:00:00
inline constexpr std::int64_t kSupportedMaxSeconds = 253402300799;  // 9999-12-31T23:59:59
inline bool in_supported_date_range(std::int64_t seconds) {
  return seconds >= kSupportedMinSeconds && seconds <= kSupportedMaxSeconds;
}

// Raw logger time plus the offset in seconds; none when the sum leaves the supported range.
std::optional<UtcInstant> apply_clock_offset(NaiveDateTime raw, std::int64_t offset_seconds);

// How the day and month aggregates follow a new series' rows.
enum class AggregateUpkeep {
  Auto,      // computed in one pass and written after the rows, with the row triggers off
  Triggers,  // row by row through the triggers
};

struct InsertOptions {
  AggregateUpkeep upkeep = AggregateUpkeep::Auto;
  // Receives the progress lines of large batches; unset writes them on the standard output.
  std::function<void(std::string_view)> progress;
};

// Fills `out` with the measurement at 0-based `index`; called once per row, in order.
using MeasurementSource = std::function<void(std::size_t index, Measurement& out)>;

// One transaction: the series, then every measurement (the first row of an instant wins).
// Answers the number of measurements inserted; a failure leaves nothing behind.
Result<std::uint64_t, DbError> insert_series_with_measurements(Db& db, const LoggerSeries& series,
                                                               const std::vector<Measurement>& measurements,
                                                               const InsertOptions& options = {});
// The same with rows produced on the fly, so a large batch is never held twice.
Result<std::uint64_t, DbError> insert_series_streamed(Db& db, const LoggerSeries& series, std::size_t count,
                                                      const MeasurementSource& source,
                                                      const InsertOptions& options = {});

// The same on a held connection, inside the caller's transaction (which may hold other records of
// the same write); the point is looked up here, so foreign keys may be off.
Result<std::uint64_t, DbError> insert_series_rows(Conn& conn, const LoggerSeries& series, std::size_t count,
                                                  const MeasurementSource& source,
                                                  const InsertOptions& options = {});

// Writes the series and its rows as given, overwriting what differs; answers the rows inserted or changed.
Result<std::uint64_t, DbError> upsert_series_with_measurements(Db& db, const LoggerSeries& series,
                                                               const std::vector<Measurement>& measurements);
// The same with rows produced on the fly.
Result<std::uint64_t, DbError> upsert_series_streamed(Db& db, const LoggerSeries& series, std::size_t count,
                                                      const MeasurementSource& source);
// On a held connection, inside the caller's transaction (the point is checked): the series and its
// rows as upsert_series_streamed writes them.
Result<std::uint64_t, DbError> upsert_series_rows(Conn& conn, const LoggerSeries& series, std::size_t count,
                                                  const MeasurementSource& source);
// On a held connection, inside the caller's transaction: the measurement upsert of each row under
// `series_id` (the id column is not written); answers the rows inserted or changed.
Result<std::uint64_t, DbError> upsert_measurement_rows(Conn& conn, std::string_view series_id, std::size_t count,
                                                      const MeasurementSource& source);
// On a held connection, inside the caller's transaction: makes the rows of the series with
// `from <= timestamp_utc < to` those given. A row whose instant is stored already keeps its identifier
// and is rewritten only where its values differ; the range's other stored rows are deleted; a given row
// outside the range is written all the same. `corrected` (one flag per row, or empty) tells the hand
// corrections: such a row is marked (at `marked_at`, an earlier mark stays); any other row keeps its
// mark unless its values change.
Result<void, DbError> replace_measurement_range(Conn& conn, std::string_view series_id, std::int64_t from,
                                                std::int64_t to, const std::vector<Measurement>& rows,
                                                const std::vector<bool>& corrected, std::int64_t marked_at);
Result<void, StoreError> upsert_point(Db& db, const Point& point);
// The same on a held connection; its project is checked (foreign keys may be off).
Result<void, StoreError> upsert_point(Conn& conn, const Point& point);
Result<ProjectSummary, StoreError> upsert_project(Db& db, std::string_view id, std::string_view name,
                                                  std::int64_t created_at, std::int64_t last_opened_at);
// The project row alone, on a held connection.
Result<void, DbError> upsert_project_row(Conn& conn, std::string_view id, std::string_view name,
                                         std::int64_t created_at, std::int64_t last_opened_at);

// The latest series of a point with a given content fingerprint, with its period.
struct FingerprintMatch {
  LoggerSeries series;
  SeriesPeriod period;
};

// The latest earlier series of the point with this fingerprint, or none.
Result<std::optional<FingerprintMatch>, DbError> find_series_by_fingerprint(Db& db, std::string_view point_id,
                                                                      std::string_view fingerprint);

}  // namespace nvs::store
