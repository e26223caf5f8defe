#pragma once
// The Elitech workbook commands: the preview of a workbook, and its import through the shared routine.

#include <cstdint>
#include <span>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "import/types.h"
#include "store/db.h"

namespace nvs::import {

// The import payload: the workbook's bytes beside the common members.
struct ElitechXlsxImportPayload {
  std::vector<std::uint8_t> bytes;
  ImportCommon common;
};

// The preview object {metadata, data_sheet, summary_sheet, sheet_names, header_labels, total_rows,
// measurement_count, warning_count, warnings, raw_period_start, raw_period_end, sample, date_order,
// anomalies, jump_thresholds, notes, anomaly_count, elitechlog_summary}; nothing is stored.
Result<Json, AppError> analyze_elitech_xlsx(std::span<const std::uint8_t> bytes);

// Reads the workbook and stores it as an ElitechImport series, without a detected layout.
Result<ImportOutcome, AppError> import_elitech_xlsx(store::Db& db, const ElitechXlsxImportPayload& payload);

}  // namespace nvs::import
