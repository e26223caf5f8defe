#include "import/persist.h"

#include "analysis/stats.h"
#include "app/helpers.h"
#include "app/utf8.h"
#include "import/fingerprint.h"
#include "logger/jumps.h"
#include "store/queries.h"

namespace nvs::import {
namespace {

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || utf8::trim(*text).empty()) return std::nullopt;
  return text;
}

AppError out_of_range(NaiveDateTime raw, std::int64_t offset) {
  return AppError::other("L'instant " + format_naive_datetime(raw) + " décalé de " + to_decimal(offset) +
                         " s sort des dates prises en charge (années 0001 à 9999) : rien n'a été enregistré. "
                         "Vérifiez le décalage d'horloge.");
}

}  // namespace

AppError app_error_of(const store::DbError& error) { return AppError::database(error.message); }

AppError app_error_of(const store::ModelError& error) {
  return AppError::component(AppErrorCase::Validation, ComponentError{error.text(), error.debug(), nullptr});
}

AppError app_error_of(const store::StoreError& error) {
  struct Visitor {
    AppError operator()(const store::DbError& e) const { return app_error_of(e); }
    AppError operator()(const store::ModelError& e) const { return app_error_of(e); }
    AppError operator()(const store::NotFoundError& e) const {
      NotFoundKind kind = NotFoundKind::Point;
      if (e.kind == "Projet") kind = NotFoundKind::Projet;
      if (e.kind == "Série") kind = NotFoundKind::Serie;
      if (e.kind == "Mesure") kind = NotFoundKind::Mesure;
      return AppError::not_found(kind, e.id);
    }
    AppError operator()(const store::OtherError& e) const { return AppError::other(e.message); }
  };
  return std::visit(Visitor{}, error);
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
  if (rows.empty()) return err(AppError::other(std::string(kNoRowsMessage)));

  const logger::RawTimestampRange range = logger::raw_timestamp_range(rows);
  std::string fingerprint = fingerprint_rows(rows);

  if (!common.force_duplicate) {
    auto duplicate = store::find_duplicate_import(db, *point, fingerprint, rows.size());
    if (!duplicate) return err(app_error_of(duplicate.error()));
    if (*duplicate) return ImportOutcome::duplicate_suspected(std::move(**duplicate));
  }

  const std::int64_t offset = common.clock_offset_seconds;
  // Every row lies between the earliest and the latest raw time, so these two bound the batch.
  for (const NaiveDateTime bound : {*range.earliest, *range.latest}) {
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
  series.content_fingerprint = fingerprint;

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
  report.skipped_count = parsed.warnings.size();
  report.duplicate_count = rows.size() - *inserted;
  report.warning_count = parsed.warnings.size();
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
  report.anomalies = logger::detect_temperature_jumps(rows);
  parsed.rows = {};
  take_first_warnings(parsed.warnings, kReportedWarnings);
  report.warnings = std::move(parsed.warnings);
  report.date_order = std::move(parsed.date_order);
  return ImportOutcome::imported(box_import_report(std::move(report)));
}

}  // namespace nvs::import
