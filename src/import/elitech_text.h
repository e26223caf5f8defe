#pragma once
// Reader of the delimited text exports of Elitech loggers: finds the delimiter, the header and the
// columns (or falls back to positions), reads every data line into a row or a warning, and picks
// the serial number and the sample interval from the lines above the data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "import/types.h"

namespace nvs::import {

struct ElitechTextParse {
  ParsedImport parsed;
  DetectedLayout layout;
  std::optional<std::string> logger_serial;
  std::optional<std::int64_t> sample_interval_seconds;
  std::vector<std::string> header_lines;  // as shown: each its first characters (quoted_excerpt)
  std::uint64_t total_lines = 0;
};

struct ResolvedColumns {
  TimestampColumns timestamp;
  std::uint64_t temperature_column = 0;
  std::optional<std::uint64_t> humidity_column;
};

struct HeaderLine {
  std::size_t index = 0;
  std::vector<std::string> fields;
};

inline constexpr std::size_t kDelimiterGuessLines = 200;
inline constexpr std::size_t kHeaderSearchLines = 80;
inline constexpr std::size_t kPositionalScanLines = 500;

Result<ElitechTextParse, ImportError> parse_elitech_text(std::string_view text);

char32_t guess_delimiter(const std::vector<std::string_view>& lines);
std::optional<HeaderLine> find_header_line(const std::vector<std::string_view>& lines, char32_t delimiter);
std::optional<ResolvedColumns> resolve_columns(const std::vector<std::string>& labels);

bool is_timestamp_label(std::string_view label);
bool is_temperature_label(std::string_view label);
bool is_humidity_label(std::string_view label);

// A layout found in the fields of one data line (timestamp, then a number after it).
std::optional<ResolvedColumns> positional_layout(const std::vector<std::string>& fields);

// "TAB" for the tab, else the character itself.
std::string delimiter_to_text(char32_t delimiter);

// A key (lower-cased, trimmed) and its value (trimmed) from a line above the data.
struct MetadataPair {
  std::string key;
  std::string value;
};
std::optional<MetadataPair> next_metadata_pair(std::string_view trimmed_line, char32_t delimiter);

}  // namespace nvs::import
