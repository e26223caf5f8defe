/*
 * Turns an Elitech text into a preview object or a stored series. Both paths start from
 * parse_elitech_text, and no parse is kept between them: the import reads the content anew. Order
 * matters in each: the preview takes its totals before cutting the lists, and the import drops the
 * payload's text only after parsing it.
 */
#include "import/elitech_import.h"

#include "core/utf8.h"
#include "import/parsing.h"
#include "import/elitech_text.h"
#include "import/persist.h"
#include "import/jumps.h"

namespace nvs::import {

std::optional<std::string> chosen_logger_serial(const std::optional<std::string>& payload_serial,
                                                const std::optional<std::string>& file_serial) {
  // The result is none only when the payload's serial is missing or blank and the file gave none
  // either.
  if (payload_serial && !trim_ws(*payload_serial).empty()) return payload_serial;
  return file_serial;
}

void serialize_preview_rows_entry(Json& out, ParsedImport& parsed) {
  // The range and both counts must be taken before the cuts below: for 2000 rows the preview then
  // says 2000 and covers the whole period, though its sample holds 5.
  const auto range = import::raw_timestamp_range(parsed.rows);
  out["measurement_count"] = parsed.rows.size();
  out["warning_count"] = warning_total(parsed);
  take_first_warnings(parsed.warnings, kReportedWarnings);
  if (parsed.rows.size() > kPreviewSampleRows) parsed.rows.resize(kPreviewSampleRows);
  serialize_warnings_entry(out, parsed.warnings);
  import::serialize_optional_naive_datetime_entry(out, "raw_period_start", range.earliest);
  import::serialize_optional_naive_datetime_entry(out, "raw_period_end", range.latest);
  import::serialize_sample_entry(out, parsed.rows);
  serialize_date_order_report_entry(out, parsed.date_order);
}

Result<Json, AppError> analyze_elitech(std::string_view content) {
  auto read = parse_elitech_text(content);
  if (!read) return err(import_app_error(read.error()));
  ElitechTextParse& p = *read;

  Json out = Json::object();
  out["layout"] = serialize_detected_layout(p.layout);
  Json metadata = Json::object();
  // An unknown serial or interval is written as null, so the key is present either way.
  metadata["logger_serial"] = p.logger_serial ? Json(*p.logger_serial) : Json(nullptr);
  metadata["sample_interval_seconds"] = p.sample_interval_seconds ? Json(*p.sample_interval_seconds) : Json(nullptr);
  metadata["header_lines"] = p.header_lines;
  out["metadata"] = std::move(metadata);
  out["total_lines"] = p.total_lines;
  serialize_preview_rows_entry(out, p.parsed);
  out["notes"] = p.parsed.notes;
  return out;
}

namespace {

// `release`, when given, is the payload's own text, dropped once read: the rows are what the rest needs.
Result<ImportOutcome, AppError> import_elitech_text(store::Db& db, const ImportCommon& payload, std::string* release) {
  auto read = parse_elitech_text(payload.content);
  if (!read) return err(import_app_error(read.error()));
  // Swapping with a temporary gives the buffer back, where clear() could keep its capacity.
  // `release` points at payload.content itself, so persist_import below receives a payload whose
  // content is empty.
  if (release) std::string().swap(*release);
  ElitechTextParse& p = *read;
  auto serial = chosen_logger_serial(payload.logger_serial, p.logger_serial);
  return persist_import(db, payload, store::SourceType::ElitechImport, std::move(p.parsed), std::move(serial),
                        p.sample_interval_seconds, std::move(p.layout));
}

}  // namespace

Result<ImportOutcome, AppError> import_elitech(store::Db& db, const ImportCommon& payload) {
  return import_elitech_text(db, payload, nullptr);
}

// After a successful parse the caller's text is gone even if storing then fails; on a parse error
// it is left as it was.
Result<ImportOutcome, AppError> import_elitech(store::Db& db, ImportCommon&& payload) {
  return import_elitech_text(db, payload, &payload.content);
}

}  // namespace nvs::import
