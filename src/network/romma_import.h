#pragma once
// ROMMA station archives (`archives_*.csv`): the heading search, the row reader, the one-pass
// summary that keeps no row list for an archive in time order, and its preview and import.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/app_error.h"
#include "core/helpers.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"
#include "import/types.h"
#include "store/db.h"
#include "store/series_writes.h"

namespace nvs::network {

struct RommaImportError {
  enum class Kind { EmptyFile, NoHeader, NoDataRows };
  Kind kind = Kind::EmptyFile;
  std::uint64_t inspected_lines = 0;  // NoDataRows

  std::string text() const;
  std::string debug() const;
};

// The application error of the `Romma` case carrying the reader's error.
AppError romma_app_error(const RommaImportError& error);

struct RommaArchiveHeader {
  std::size_t timestamp_column = 0;
  std::size_t temperature_column = 0;
  std::optional<std::size_t> humidity_column;
  std::optional<std::size_t> pressure_column;
  std::optional<std::size_t> rain_column;
  std::optional<std::size_t> wind_avg_column;
  std::optional<std::size_t> wind_direction_column;
  std::optional<std::size_t> wind_gust_column;
  std::optional<std::size_t> solar_column;
  std::optional<std::size_t> solar_max_column;
  std::vector<std::string> columns;  // heading cells as shown: trimmed, their first characters
  std::vector<std::pair<std::string, std::string>> units;  // (heading cell, unit), units line order
  std::uint64_t lines_before_data = 0;
};

struct RommaArchiveRow {
  std::int64_t timestamp_utc = 0;  // Unix seconds
  double temperature_celsius = 0;
  std::optional<double> humidity_percent;
  std::optional<double> pressure_hpa;
  std::optional<double> wind_avg_kmh;
  std::optional<double> wind_gust_kmh;
  std::optional<double> wind_direction_degrees;
  std::optional<double> rain_mm;
  std::optional<double> solar_radiation;
  std::uint64_t source_line = 0;  // 1-based line of the text
};

// Accepted rows that carry each optional value.
struct RommaFieldCounts {
  std::uint64_t humidity = 0;
  std::uint64_t pressure = 0;
  std::uint64_t wind_avg = 0;
  std::uint64_t wind_gust = 0;
  std::uint64_t wind_direction = 0;
  std::uint64_t rain = 0;
  std::uint64_t solar = 0;

  void count(const RommaArchiveRow& row);
};

// Every accepted row later than the one before: a summary only; the rows are read again on demand.
struct RommaArchiveInOrder {
  RommaArchiveHeader header;
  std::optional<std::int64_t> sample_interval_seconds;
  std::vector<ImportWarning> warnings;  // at most kRommaHeldWarnings
  std::vector<RommaArchiveRow> sample;  // the first accepted rows, at most 5
  std::uint64_t measurement_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t total_data_lines = 0;
  RommaFieldCounts field_counts;
  std::int64_t period_start_utc = 0;
  std::int64_t period_end_utc = 0;
  bool solar_from_max = false;
};

// The time order was broken: every row held, sorted by instant, one row per instant.
struct RommaArchiveSorted {
  std::optional<std::int64_t> sample_interval_seconds;
  std::vector<ImportWarning> warnings;
  std::uint64_t skipped_count = 0;
  std::uint64_t total_data_lines = 0;
  RommaFieldCounts field_counts;
  bool solar_from_max = false;
  std::vector<RommaArchiveRow> rows;
  std::uint64_t duplicate_count = 0;
  std::vector<std::string> columns;
  std::vector<std::pair<std::string, std::string>> units;
};

using RommaArchive = std::variant<RommaArchiveInOrder, RommaArchiveSorted>;

inline constexpr std::size_t kRommaHeadingSearchLines = 50;
inline constexpr std::size_t kRommaHeldWarnings = 200;
inline constexpr std::size_t kRommaReportedWarnings = 100;

Result<RommaArchiveHeader, RommaImportError> find_romma_header(std::string_view text);

// One data line as a row (with whether its solar value came from `radsolaire`), or the French
// reason of its refusal.
struct RommaParsedRow {
  RommaArchiveRow row;
  bool solar_from_radsolaire = false;
};
std::variant<RommaParsedRow, std::string> parse_romma_row(const RommaArchiveHeader& header,
                                                          std::uint64_t line_number, std::string_view line);

Result<RommaArchive, RommaImportError> parse_romma_archive(std::string_view text);

// The accepted rows of an archive in time order, read again from its text in file order.
class RommaRowReader {
 public:
  RommaRowReader(std::string_view text, const RommaArchiveHeader& header);
  std::optional<RommaArchiveRow> next();

 private:
  std::string_view text_;
  const RommaArchiveHeader& header_;
  std::size_t pos_ = 0;
  std::uint64_t line_number_ = 0;
};
RommaRowReader read_romma_rows(std::string_view text, const RommaArchiveInOrder& archive);

// The most frequent gap, the smaller one on equal counts; none for an empty table.
std::optional<std::int64_t> romma_sample_interval(const std::map<std::int64_t, std::uint64_t>& gaps);

// The preview answer of an archive.
Result<Json, AppError> analyze_romma_archive(std::string_view content);

struct RommaImportPayload {
  std::string point_id;
  std::string content;
  std::optional<std::string> file_name;
  std::string role;
  std::optional<std::string> station_id;
  std::optional<std::string> label;
  bool force_duplicate = false;
};

// Reads the payload object, taking its content without copying; the error is the reader's complaint.
Result<RommaImportPayload, std::string> deserialize_romma_import_payload(Json&& payload);

// "Données ROMMA (www.romma.fr) — réseau d'observation météo du massif alpin".
std::string romma_attribution();

// Stores the archive as a new series of the point in one transaction (or answers the duplicate).
Result<import::ImportOutcome, AppError> import_romma_archive(store::Db& db, const RommaImportPayload& payload,
                                                             const store::InsertOptions& options = {});

}  // namespace nvs::network
