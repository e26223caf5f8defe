#pragma once
// Export documents of a selection over a time window: CSV and detailed TXT of every measurement,
// a TXT statistical summary and an HTML report, with the suggested file name.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/crossing.h"
#include "analysis/time_window.h"
#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "store/model.h"
#include "core/time_format.h"

namespace nvs::analysis {

struct ExportDocument {
  std::string content;
  std::string suggested_name;
};

// {"content", "suggested_name"}.
Json export_document_json(const ExportDocument& doc);

inline constexpr std::size_t kOptionalExportColumns = 6;

struct ExportRow {
  std::string_view point_name;
  std::string_view role_word;  // "Primary" or "Backup"
  store::SourceType source_type = store::SourceType::Manual;
  UtcInstant timestamp_utc;
  double temperature_c = 0;
  // pressure, mean wind, gust, direction, rain, solar radiation
  std::array<std::optional<double>, kOptionalExportColumns> optional;
};

struct ExportColumns {
  bool origin = false;
  std::array<bool, kOptionalExportColumns> optional{};
  friend bool operator==(const ExportColumns&, const ExportColumns&) = default;
};

// Adds to `columns` what one row needs.
void note_export_columns(ExportColumns& columns, const ExportRow& row);
ExportColumns export_optional_columns(const std::vector<ExportRow>& rows);

// Text cells only: numbers are written straight into the line.
using CellWriter = void (*)(std::string& out, std::string_view text);
// A text that starts with "=", "+", "-", "@", a tab or a CR, which a spreadsheet would run as a
// formula, is written after an apostrophe; a text holding ";", a double quote, LF or CR is written
// between double quotes, each inner double quote doubled.
void write_csv_cell(std::string& out, std::string_view text);
// The text with every tab, CR and LF written as a space: it stays one cell of one line.
void write_txt_cell(std::string& out, std::string_view text);

void write_export_row(std::string& out, const ExportRow& row, const ExportColumns& columns, std::string_view separator,
                      std::string_view line_end, CellWriter cell);
void write_export_rows(std::string& out, const std::vector<ExportRow>& rows, const ExportColumns& columns,
                       std::string_view separator, std::string_view line_end, CellWriter cell);

std::string csv_export_heading(const ExportColumns& columns);  // with CR LF
std::string txt_export_heading(const ExportColumns& columns);  // with LF
std::string write_csv_export(const std::vector<ExportRow>& rows);
std::string write_txt_export_table(const std::vector<ExportRow>& rows);
std::string build_export_summary(const CrossAnalysis& analysis);
std::string build_export_html(const CrossAnalysis& analysis);

// The French label of a series' origin ("Fichier Elitech", "API Infoclimat", ...).
std::string_view origin_label(store::SourceType type);
// "YYYY-MM-DDTHH:MM:SSZ", whole seconds.
std::string format_export_utc(UtcInstant instant);
void append_export_utc(std::string& out, UtcInstant instant);
// One decimal, nearest from the exact binary value (ties to even), "," as decimal mark.
void format_export_number(std::string& out, double value);
// "12.3 °C", or "—" when absent.
std::string format_report_temperature(const std::optional<double>& value);
std::string escape_html(std::string_view text);
// Letters and digits (any script) kept, anything else "_", outer "_" removed; "point" when empty.
std::string sanitize_file_stem(std::string_view name);
// "{stem}_{window code}_{today}.{extension}".
std::string suggested_export_name(const CrossAnalysis& analysis, const TimeWindow& window, CivilDate today,
                                  std::string_view extension);

// The document of a selection; `today` is the UTC date written into the suggested name.
Result<ExportDocument, AppError> build_export_text(store::Db& db, CrossCache& cache, const std::vector<std::string>& point_ids,
                                                   const TimeWindow& window, std::string_view format, bool detail,
                                                   CivilDate today);
Result<ExportDocument, AppError> build_export_text(store::Db& db, CrossCache& cache, const std::vector<std::string>& point_ids,
                                                   const TimeWindow& window, std::string_view format, bool detail);

}  // namespace nvs::analysis
