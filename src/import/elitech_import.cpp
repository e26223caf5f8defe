#include "import/elitech_import.h"

#include "app/utf8.h"
#include "import/parsing.h"
#include "import/elitech_text.h"
#include "import/persist.h"
#include "logger/jumps.h"

namespace nvs::import {

std::optional<std::string> chosen_logger_serial(const std::optional<std::string>& payload_serial,
                                                const std::optional<std::string>& file_serial) {
  if (payload_serial && !trim_ws(*payload_serial).empty()) return payload_serial;
  return file_serial;
}

Result<Json, AppError> analyze_elitech(std::string_view content) {
  auto read = parse_elitech_text(content);
  if (!read) return err(import_app_error(read.error()));
  ElitechTextParse& p = *read;
  const auto range = logger::raw_timestamp_range(p.parsed.rows);
  const std::size_t measurement_count = p.parsed.rows.size();
  const std::size_t warning_count = p.parsed.warnings.size();
  take_first_warnings(p.parsed.warnings, kReportedWarnings);
  if (p.parsed.rows.size() > kPreviewSampleRows) p.parsed.rows.resize(kPreviewSampleRows);

  Json out = Json::object();
  out["layout"] = serialize_detected_layout(p.layout);
  Json metadata = Json::object();
  metadata["logger_serial"] = p.logger_serial ? Json(*p.logger_serial) : Json(nullptr);
  metadata["sample_interval_seconds"] = p.sample_interval_seconds ? Json(*p.sample_interval_seconds) : Json(nullptr);
  metadata["header_lines"] = p.header_lines;
  out["metadata"] = std::move(metadata);
  out["total_lines"] = p.total_lines;
  out["measurement_count"] = measurement_count;
  out["warning_count"] = warning_count;
  serialize_warnings_entry(out, p.parsed.warnings);
  logger::serialize_optional_naive_datetime_entry(out, "raw_period_start", range.earliest);
  logger::serialize_optional_naive_datetime_entry(out, "raw_period_end", range.latest);
  logger::serialize_sample_entry(out, p.parsed.rows);
  serialize_date_order_report_entry(out, p.parsed.date_order);
  return out;
}

Result<ImportOutcome, AppError> import_elitech(store::Db& db, const ImportCommon& payload) {
  auto read = parse_elitech_text(payload.content);
  if (!read) return err(import_app_error(read.error()));
  ElitechTextParse& p = *read;
  auto serial = chosen_logger_serial(payload.logger_serial, p.logger_serial);
  return persist_import(db, payload, store::SourceType::ElitechImport, std::move(p.parsed), std::move(serial),
                        p.sample_interval_seconds, std::move(p.layout));
}

}  // namespace nvs::import
