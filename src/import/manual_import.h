#pragma once
// Delimited text read with the user's column mapping: the preview with a proposed mapping, and the
// import of the whole text through the shared routine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "import/types.h"
#include "store/db.h"

namespace nvs::import {

struct ManualMapping {
  std::string delimiter;
  std::uint64_t skip_lines = 0;
  bool has_header = false;
  std::uint64_t datetime_column = 0;
  std::optional<std::uint64_t> time_column;
  std::uint64_t temperature_column = 0;
  std::optional<std::uint64_t> humidity_column;
};
void to_json(Json& j, const ManualMapping& m);
// Unknown keys ignored; the error is the reader's complaint ("missing field `delimiter`", ...).
Result<ManualMapping, std::string> deserialize_manual_mapping(const Json& value);

struct ManualImportPayload {
  ManualMapping mapping;
  std::optional<std::string> source_type;
  ImportCommon common;
};
// Taking the payload, so that its content moves into the result instead of being copied.
Result<ManualImportPayload, std::string> deserialize_manual_import_payload(Json&& value);

inline constexpr std::uint64_t kDefaultPreviewRows = 15;
inline constexpr std::size_t kHeaderSuggestionRows = 40;
inline constexpr std::size_t kDataSuggestionRows = 200;
// The preview's caps, far above any logger file: fields past the first kMaxPreviewColumns of a line
// are left out, a cell is cut after kMaxPreviewCellChars characters, and rows stop before the cells
// would pass kMaxPreviewCells. The answer's `limit_note` says which cap applied.
inline constexpr std::size_t kMaxPreviewColumns = 500;
inline constexpr std::size_t kMaxPreviewCellChars = 500;
inline constexpr std::size_t kMaxPreviewCells = 100'000;

// The delimiter the user chose, or the French reason of its refusal.
Result<char32_t, std::string> parse_delimiter_choice(std::string_view text);

// {delimiter, rows, column_count, total_lines, suggested, suggested_headings, limit_note};
// `suggested_headings` names each column as the suggested heading rows do together ("Hi Temp" for
// "Hi" over "Temp"), null without them; `limit_note` is a French line naming the caps that cut the
// rows shown, or null.
Result<Json, AppError> preview_delimited(std::string_view content, const std::optional<std::string>& delimiter,
                                         const std::optional<std::uint64_t>& max_rows);

// The rows and warnings of the whole text under the mapping (no store access).
Result<ParsedImport, ImportError> read_with_mapping(std::string_view content, const ManualMapping& mapping);

// The payload's text is dropped once read: the rows are what the rest needs.
Result<ImportOutcome, AppError> import_manual(store::Db& db, ManualImportPayload payload);

}  // namespace nvs::import
