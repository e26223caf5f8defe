/*
 * Turns parsed rows into a stored series and an import report, or answers a refusal or a duplicate
 * suspicion and stores nothing. The rows are fingerprinted and their raw time range taken, then
 * they are compared with earlier imports of the point and checked against the supported dates.
 * Only then does the insert pull the measurements one by one from the batch. The report is built
 * last, from the same rows and the count the insert answers, and the batch is emptied along the
 * way.
 */
#include "import/persist.h"

#include "analysis/stats.h"
#include "core/helpers.h"
#include "core/utf8.h"
#include "import/fingerprint.h"
#include "import/jumps.h"
#include "store/queries.h"
#include "store/series_writes.h"

namespace nvs::import {
namespace {

// A text of white space alone counts as absent, so the new series gets no label or file name that
// would show as blank; any other text is returned as it came, outer spaces included.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || utf8::trim(*text).empty()) return std::nullopt;
  return text;
}

AppError out_of_range(NaiveDateTime raw, std::int64_t offset) {
  return AppError::other("L'instant " + format_naive_datetime(raw) + " décalé de " + to_decimal(offset) +
                         " s sort des dates prises en charge (années 0001 à 9999) : rien n'a été enregistré. "
                         "Vérifiez le décalage d'horloge.");
}

// Set-off name of a series in a sentence: its label, else its file, else a short id.
std::string guillemet_free_name(const store::LoggerSeries& s) {
  if (s.label) return *s.label;
  if (s.raw_file_reference) return *s.raw_file_reference;
  std::string name = "série ";
  push_first_chars(name, s.id, 8);
  return name;
}

}  // namespace

// The latest earlier series of the point with this fingerprint, as the suspicion shown to the user.
Result<std::optional<DuplicateSuspicion>, store::DbError> find_duplicate_import(
    store::Db& db, const store::Point& point, std::string_view fingerprint, std::uint64_t incoming_count) {
  std::optional<store::FingerprintMatch> match;
  NVS_TRY_ASSIGN(match, store::find_series_by_fingerprint(db, point.id, fingerprint));
  // Finding no match is a success holding an empty optional; only a failed lookup answers an
  // error, so callers test the result first and the optional second.
  if (!match) return std::optional<DuplicateSuspicion>();
  const store::LoggerSeries& earlier = match->series;
  DuplicateSuspicion d;
  d.series_id = earlier.id;
  d.point_id = point.id;
  d.point_name = point.name;
  d.imported_at = earlier.imported_at;
  d.source_type = earlier.source_type;
  d.role = earlier.role;
  d.raw_file_reference = earlier.raw_file_reference;
  d.label = earlier.label;
  d.measurement_count = earlier.measurement_count;
  d.period_start_utc = match->period.first;
  d.period_end_utc = match->period.last;
  d.incoming_count = incoming_count;
  d.fingerprint = std::string(fingerprint);
  d.message =
      "Ce contenu semble déjà avoir été importé le " +
      format_utc_pattern(earlier.imported_at, "%d/%m/%Y à %H:%M UTC") + " sur « " + point.name +
      " », dans « " + guillemet_free_name(earlier) + " » (" + to_decimal(earlier.measurement_count) +
      " mesure(s)). Les deux lots sont identiques : même nombre de mesures, mêmes bornes, mêmes valeurs. "
      "Importer quand même créerait une seconde série jumelle, et les statistiques du point compteraient "
      "tout en double.";
  return std::optional<DuplicateSuspicion>(std::move(d));
}



Result<ImportOutcome, AppError> persist_import(store::Db& db, const ImportCommon& common,
                                               store::SourceType source_type, ParsedImport parsed,
                                               std::optional<std::string> logger_serial,
                                               std::optional<std::int64_t> sample_interval_seconds,
                                               std::optional<DetectedLayout> layout,
                                               const store::InsertOptions& options) {
  auto point = store::load_point(db, common.point_id);
  if (!point) return err(app_error_of(point.error()));
  auto role = store::parse_series_role(common.role);
  if (!role) return err(app_error_of(role.error()));
  const auto& rows = parsed.rows;
  // Must come before the range is used: earliest and latest are dereferenced below without a test,
  // which relies on at least one row.
  if (rows.empty()) return err(AppError::other(std::string(kNoRowsMessage)));

  const import::RawTimestampRange range = import::raw_timestamp_range(rows);
  // Computed from the rows alone, without the clock offset, so the same content imported again
  // with another correction is still recognised.
  std::string fingerprint = fingerprint_rows(rows);

  // Forcing skips the lookup altogether, so forced_duplicate in the report says that the caller
  // asked for it, not that a twin series exists.
  if (!common.force_duplicate) {
    auto duplicate = find_duplicate_import(db, *point, fingerprint, rows.size());
    if (!duplicate) return err(app_error_of(duplicate.error()));
    if (*duplicate) return ImportOutcome::duplicate_suspected(std::move(**duplicate));
  }

  const std::int64_t offset = common.clock_offset_seconds;
  // Every row lies between the earliest and the latest raw time, so these two bound the batch.
  for (const NaiveDateTime bound : {*range.earliest, *range.latest}) {
    // Both the raw time and its shifted form must be supported, since both are stored. A raw
    // 31/12/9999 23:59:30 with an offset of 60 s would land in year 10000, and the whole batch is
    // refused.
    if (!store::in_supported_date_range(bound.seconds) || !store::apply_clock_offset(bound, offset)) {
      return err(out_of_range(bound, offset));
    }
  }

  store::LoggerSeries series;
  series.id = new_uuid_v4();
  series.point_id = point->id;
  series.source_type = source_type;
  series.role = *role;
  series.logger_serial = logger_serial;
  series.imported_at = UtcInstant{now_utc().time_since_epoch().count(), 0};
  series.raw_file_reference = non_blank(common.file_name);
  series.clock_offset_seconds = offset;
  series.raw_timestamp_was_utc = common.raw_timestamp_was_utc;
  series.label = non_blank(common.label);
  series.sample_interval_seconds = sample_interval_seconds;
  series.date_order = parsed.date_order.order;
  series.date_format_uncertain = parsed.date_order.uncertain || parsed.date_order.conflicting;
  series.dates_unambiguous = dates_leave_no_order_question(parsed.date_order);
  series.content_fingerprint = fingerprint;

  // Plain addition is enough because the bounds were checked with the same offset. With an offset
  // of -120, a raw 10:00:00 becomes 09:58:00; the nanoseconds are kept. The insert and the
  // statistics share this function, so stored times and reported period follow the same
  // correction.
  auto corrected = [offset](NaiveDateTime raw) { return UtcInstant{raw.seconds + offset, raw.nanos}; };
  auto inserted = store::insert_series_streamed(
      db, series, rows.size(),
      [&](std::size_t i, store::Measurement& m) {
        const ParsedMeasurement& row = rows[i];
        m.timestamp_utc = corrected(row.raw_timestamp);
        m.raw_timestamp = UtcInstant{row.raw_timestamp.seconds, row.raw_timestamp.nanos};
        m.temperature_celsius = row.temperature_celsius;
        m.humidity_percent = row.humidity_percent;
      },
      options);
  if (!inserted) return err(app_error_of(inserted.error()));

  analysis::StatsAccumulator stats;
  for (const auto& row : rows) stats.add(row.temperature_celsius, corrected(row.raw_timestamp));

  ImportReport report;
  report.series_id = series.id;
  report.point_id = point->id;
  report.point_name = point->name;
  report.source_type = source_type;
  report.role = *role;
  report.imported_count = *inserted;
  report.skipped_count = warning_total(parsed);
  report.duplicate_count = rows.size() - *inserted;
  report.warning_count = warning_total(parsed);
  report.stats = stats.finish();
  report.period_start_utc = report.stats.first_utc;
  report.period_end_utc = report.stats.last_utc;
  report.clock_offset_seconds = offset;
  report.raw_timestamp_was_utc = common.raw_timestamp_was_utc;
  report.logger_serial = std::move(logger_serial);
  report.sample_interval_seconds = sample_interval_seconds;
  report.layout = std::move(layout);
  report.date_format_uncertain = series.date_format_uncertain;
  report.content_fingerprint = std::move(fingerprint);
  report.forced_duplicate = common.force_duplicate;
  // Jumps are looked for before the next step empties the batch: `rows` is a reference to
  // parsed.rows and sees nothing afterwards.
  report.anomalies = import::detect_temperature_jumps(rows);
  parsed.rows = {};
  // The totals above were taken before this cut. The list can be one over the limit, since
  // RowReader::finish puts its date conflict warning in front of those already kept; being first,
  // it survives the cut.
  take_first_warnings(parsed.warnings, kReportedWarnings);
  report.warnings = std::move(parsed.warnings);
  report.date_order = std::move(parsed.date_order);
  report.notes = std::move(parsed.notes);
  return ImportOutcome::imported(box_import_report(std::move(report)));
}

}  // namespace nvs::import
