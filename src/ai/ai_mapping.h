#pragma once
// The AI assistant's column mapping of a file and the rows it yields: reading and writing the
// mapping, applying it to a delimited or JSON text, and the preview rows and warnings shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "import/types.h"

namespace nvs::ai {

struct AiFileMapping {
  std::string file_type;  // "json" selects the JSON reading; anything else the delimited one
  std::string delimiter;
  std::uint64_t skip_lines = 0;
  bool has_header = false;
  std::uint64_t datetime_column = 0;
  std::optional<std::uint64_t> time_column;
  std::uint64_t temperature_column = 0;
  std::optional<std::uint64_t> humidity_column;
  std::optional<std::uint64_t> pressure_column;  // carried, never read
  std::optional<std::uint64_t> wind_speed_column;
  std::optional<std::uint64_t> rain_column;
  std::optional<std::string> json_records_path;
  std::optional<std::string> json_time_field;
  std::optional<std::string> json_temp_field;
  std::optional<std::string> json_humidity_field;
  std::string explanation;
  double confidence = 0;
};

// Keys in any order, others ignored, absent or null optional fields empty; the error is the
// reader's complaint naming the field.
Result<AiFileMapping, std::string> read_ai_file_mapping(const Json& value);
// Every field in its order; empty optionals and a non-finite confidence as null.
Json write_ai_file_mapping(const AiFileMapping& mapping);

// One row as the assistant shows it and the page sends it back.
struct AiPreviewRow {
  std::uint64_t source_line = 0;
  std::string raw_timestamp;
  // None only for a row read off an image without a temperature: never stored as 0 °C.
  std::optional<double> temperature;
  std::optional<double> humidity;
  std::optional<double> pressure;
  std::optional<double> wind_speed;
  std::optional<double> rain;
};

// `temperature` must be present; null reads as none.
Result<AiPreviewRow, std::string> read_ai_preview_row(const Json& value);
Json write_ai_preview_row(const AiPreviewRow& row);

// The whole text read with the mapping: rows, per-line warnings and the date-order evidence.
Result<import::ParsedImport, import::ImportError> apply_ai_mapping(std::string_view text,
                                                                    const AiFileMapping& mapping);

struct AiMappingPreview {
  std::vector<AiPreviewRow> rows;       // the first ones, up to the limit
  std::vector<std::string> warnings;    // "Ligne {} : {}", the first kReportedWarnings
  std::uint64_t warning_count = 0;      // all of them
};
// The application error `Import` when the mapping cannot be applied.
Result<AiMappingPreview, AppError> preview_ai_mapping(std::string_view text, const AiFileMapping& mapping,
                                                      std::size_t row_limit);

// The analysis of a file, as answered to the page.
struct AiFileAnalysis {
  AiFileMapping mapping;
  std::vector<AiPreviewRow> preview_rows;
  std::uint64_t total_lines = 0;
  std::vector<std::string> warnings;  // the first ones
  std::uint64_t warning_count = 0;    // all of them, written after the other members
};
Json write_ai_file_analysis(const AiFileAnalysis& analysis);
// The analysis of a file of `total_lines` lines from the preview of its mapping.
AiFileAnalysis file_analysis(AiFileMapping mapping, std::uint64_t total_lines, AiMappingPreview preview);

inline constexpr std::size_t kPreviewParsedRows = 20;

// An edited mapping previewed again on the whole text (20 rows).
Result<AiFileAnalysis, AppError> preview_parsed(std::string_view content, const AiFileMapping& mapping);

}  // namespace nvs::ai
