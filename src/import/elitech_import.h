#pragma once
// The Elitech text commands: the preview of an export, and its import through the shared routine.

#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "import/types.h"
#include "store/db.h"

namespace nvs::import {

inline constexpr std::size_t kPreviewSampleRows = 5;

// Writes the members every Elitech preview ends with, in this order: measurement_count, warning_count,
// warnings (the first 100), raw_period_start, raw_period_end, sample (the first rows) and the date-order
// report. Cuts the warnings and rows of `parsed` to what is written.
void serialize_preview_rows_entry(Json& out, ParsedImport& parsed);

// The preview object {layout, metadata, total_lines, measurement_count, warning_count, warnings,
// raw_period_start, raw_period_end, sample, date_order}; nothing is stored.
Result<Json, AppError> analyze_elitech(std::string_view content);

// Reads `payload.content` again and stores it as an ElitechImport series.
Result<ImportOutcome, AppError> import_elitech(store::Db& db, const ImportCommon& payload);
// The same, dropping the payload's text once it is read.
Result<ImportOutcome, AppError> import_elitech(store::Db& db, ImportCommon&& payload);

// The serial to store: the payload's when not blank (kept untrimmed), else the file's.
std::optional<std::string> chosen_logger_serial(const std::optional<std::string>& payload_serial,
                                                const std::optional<std::string>& file_serial);

}  // namespace nvs::import
