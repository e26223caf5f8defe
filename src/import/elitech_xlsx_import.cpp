/*
 * Parses workbook bytes and either describes them as a JSON preview or stores them as a
 * measurement series. Both paths start with the same call to read_elitech_workbook and turn its
 * failure into an AppError before anything else happens. They share no state: the import reads the
 * bytes afresh and does not rely on an earlier preview.
 */
#include "import/elitech_xlsx_import.h"

#include "import/elitech_import.h"
#include "import/elitech_xlsx.h"
#include "import/persist.h"
#include "import/jumps.h"

namespace nvs::import {

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json metadata_json(const WorkbookMetadata& m) {
  Json out = Json::object();
  out["logger_serial"] = optional_text(m.logger_serial);
  out["sample_interval_seconds"] =
      m.sample_interval_seconds ? Json(*m.sample_interval_seconds) : Json(nullptr);
  out["sensor_type"] = optional_text(m.sensor_type);
  out["device_model"] = optional_text(m.device_model);
  Json pairs = Json::array();
  // Each pair becomes a two-element array instead of an object member, which keeps the pairs in
  // order and would keep a repeated key.
  for (const auto& [key, value] : m.summary_pairs) pairs.push_back(Json::array({key, value}));
  out["summary_pairs"] = std::move(pairs);
  out["summary_pair_count"] = m.summary_pair_count;
  return out;
}

}  // namespace

Result<Json, AppError> analyze_elitech_xlsx(std::span<const std::uint8_t> bytes) {
  auto read = read_elitech_workbook(bytes);
  if (!read) return err(import_app_error(read.error()));
  ElitechWorkbookParse& p = *read;

  Json out = Json::object();
  out["metadata"] = metadata_json(p.metadata);
  out["data_sheet"] = p.data_sheet;
  out["summary_sheet"] = optional_text(p.summary_sheet);
  out["sheet_names"] = p.sheet_names;
  out["header_labels"] = p.header_labels;
  out["total_rows"] = p.total_rows;
  serialize_preview_rows_entry(out, p.parsed);
  serialize_anomalies_entry(out, p.anomalies);
  import::serialize_jump_thresholds_entry(out, import::kJumpMinDeltaC, import::kJumpMaxGapSeconds);
  out["notes"] = p.parsed.notes;
  serialize_anomaly_count_entry(out, p.anomalies);
  out["elitechlog_summary"] = p.elitechlog_summary;
  return out;
}

Result<ImportOutcome, AppError> import_elitech_xlsx(store::Db& db, const ElitechXlsxImportPayload& payload) {
  auto read = read_elitech_workbook(payload.bytes);
  if (!read) return err(import_app_error(read.error()));
  ElitechWorkbookParse& p = *read;
  auto serial = chosen_logger_serial(payload.common.logger_serial, p.metadata.logger_serial);
  // p refers into read, so moving p.parsed leaves it without its rows. Nothing may use them after
  // this call; the interval sits in the metadata and is not touched by the move.
  return persist_import(db, payload.common, store::SourceType::ElitechImport, std::move(p.parsed),
                        std::move(serial), p.metadata.sample_interval_seconds, std::nullopt);
}

}  // namespace nvs::import
