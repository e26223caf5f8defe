#pragma once
// The AI import: a file read with an AI mapping, or rows read off an image and reviewed by the
// user, stored as a new series through the shared import routine (source type Manual).

#include <variant>
#include <vector>

#include "ai/ai_mapping.h"
#include "core/app_error.h"
#include "core/result.h"
#include "import/types.h"
#include "store/db.h"

namespace nvs::ai {

struct TextMapped {
  AiFileMapping mapping;
};
struct DirectRows {
  std::vector<AiPreviewRow> rows;
};
using AiSourceKind = std::variant<TextMapped, DirectRows>;

struct AiImportPayload {
  import::ImportCommon common;
  AiSourceKind source_kind;
};
// The error is the reader's complaint.
Result<AiImportPayload, std::string> read_ai_import_payload(Json&& value);

// The rows sent by the page, each timestamp read day first; unreadable ones become warnings.
Result<import::ParsedImport, import::ImportError> parse_direct_rows(const std::vector<AiPreviewRow>& rows);

Result<import::ImportOutcome, AppError> import_ai(store::Db& db, AiImportPayload payload);

}  // namespace nvs::ai
