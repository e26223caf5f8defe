#pragma once
// Folder import/: file readers and the shared import routine that stores a series. Uses core/, platform/,
// xlsx/, store/ and analysis/.
// The one routine that stores every file, logger, manual and AI import: point and role checks,
// content fingerprint and duplicate lookup, clock correction, one-transaction storage, statistics,
// jump anomalies and the report.

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "core/result.h"
#include "import/types.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/model.h"
#include "store/series_writes.h"

namespace nvs::import {

// The text of an empty batch's refusal.
inline constexpr std::string_view kNoRowsMessage = "Aucune mesure exploitable : rien n'a été enregistré.";

// Stores `parsed` as a new series of `common.point_id`, or answers the suspicion of an earlier
// identical import. Checks run in this order: point, role, empty batch, duplicate, date range.
Result<ImportOutcome, AppError> persist_import(store::Db& db, const ImportCommon& common,
                                               store::SourceType source_type, ParsedImport parsed,
                                               std::optional<std::string> logger_serial,
                                               std::optional<std::int64_t> sample_interval_seconds,
                                               std::optional<DetectedLayout> layout,
                                               const store::InsertOptions& options = {});


// The latest earlier series of the point with this fingerprint, as the suspicion shown to the user.
Result<std::optional<DuplicateSuspicion>, store::DbError> find_duplicate_import(
    store::Db& db, const store::Point& point, std::string_view fingerprint, std::uint64_t incoming_count);

}  // namespace nvs::import
