#pragma once
// The types every import passes through: the common payload members, a reader's rows and
// evidence, the outcome with its report or duplicate suspicion, and the generic import error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "analysis/stats.h"
#include "core/app_error.h"
#include "core/helpers.h"
#include "core/json.h"
#include "core/result.h"
#include "import/parsed_measurement.h"
#include "import/jumps.h"
#include "store/model.h"
#include "core/time_format.h"

namespace nvs::import {

// Number of warnings a report or a preview carries.
inline constexpr std::size_t kReportedWarnings = 100;

// Payload members shared by the import commands (at the payload's top level).
struct ImportCommon {
  std::string point_id;
  std::string content;
  std::optional<std::string> file_name;
  std::string role;  // checked when the import runs
  std::int64_t clock_offset_seconds = 0;
  bool raw_timestamp_was_utc = false;
  std::optional<std::string> logger_serial;
  std::optional<std::string> label;
  bool force_duplicate = false;
};

// Reads the members from a payload object, other keys ignored; the error is the reader's
// complaint ("missing field `role`", "invalid type: …, expected …").
Result<ImportCommon, std::string> deserialize_import_common(const Json& payload);
// The same, moving the texts out of the payload instead of copying them.
Result<ImportCommon, std::string> deserialize_import_common(Json&& payload);
ImportCommon clone_import_common(const ImportCommon& common);

// Outcome of a reader's day/month order tally.
struct DateOrderEvidence {
  store::DateOrder order = store::DateOrder::DayFirst;
  std::uint64_t day_first_hits = 0;
  std::uint64_t month_first_hits = 0;
  std::uint64_t ambiguous_hits = 0;
  std::uint64_t iso_hits = 0;
  bool uncertain = false;
  bool conflicting = false;
  std::optional<std::uint64_t> first_conflict_line;
  std::vector<std::string> samples;  // at most 3
  // How the rows' own sequence settled or questioned the reading, in French; none when it did not.
  std::optional<std::string> sequence;
};

// Every date that voted was written year first (a reader of instants counts its rows so): the
// day/month order was never in question.
inline bool dates_leave_no_order_question(const DateOrderEvidence& e) {
  return e.iso_hits > 0 && e.day_first_hits == 0 && e.month_first_hits == 0 && e.ambiguous_hits == 0;
}

// What a reader hands to the import routine.
struct ParsedImport {
  DateOrderEvidence date_order;
  std::vector<ParsedMeasurement> rows;  // in the order read
  std::vector<ImportWarning> warnings;  // not capped, unless the reader counts the rest below
  std::uint64_t warnings_not_kept = 0;  // warnings after the first kReportedWarnings, counted only
  // What the reader did to read the file right (a scale converted, decimal commas joined), in French.
  std::vector<std::string> notes;
};

// Every warning of a reading, kept or only counted.
inline std::uint64_t warning_total(const ParsedImport& p) { return p.warnings.size() + p.warnings_not_kept; }

// Keeps the warning `make()` builds while fewer than kReportedWarnings are kept, else only counts it:
// a file of a million bad lines costs the warnings a report shows.
template <class Make>
void add_warning(ParsedImport& p, Make&& make) {
  if (p.warnings.size() < kReportedWarnings) {
    p.warnings.push_back(make());
  } else {
    ++p.warnings_not_kept;
  }
}

// Date and time in one column.
struct SingleColumn {
  std::uint64_t column = 0;
};
// Date in one column, time of day in another.
struct DateAndTimeColumns {
  std::uint64_t date = 0;
  std::uint64_t time = 0;
};
using TimestampColumns = std::variant<SingleColumn, DateAndTimeColumns>;

// How a text file was read; columns count from 0.
struct DetectedLayout {
  std::string delimiter;  // "TAB" for a tab
  std::optional<std::uint64_t> header_line_number;
  std::vector<std::string> header_labels;  // as shown: each its first characters
  TimestampColumns timestamp;
  std::uint64_t temperature_column = 0;
  std::optional<std::uint64_t> humidity_column;
  bool positional_fallback = false;
};

struct ImportReport {
  std::string series_id;
  std::string point_id;
  std::string point_name;
  store::SourceType source_type = store::SourceType::ElitechImport;
  store::SeriesRole role = store::SeriesRole::Primary;
  std::uint64_t imported_count = 0;
  std::uint64_t updated_count = 0;
  std::uint64_t unchanged_count = 0;
  std::uint64_t corrected_kept_count = 0;  // values corrected by hand that a merge kept
  std::uint64_t skipped_count = 0;
  std::uint64_t duplicate_count = 0;
  std::uint64_t warning_count = 0;
  std::vector<ImportWarning> warnings;
  std::optional<UtcInstant> period_start_utc;
  std::optional<UtcInstant> period_end_utc;
  std::int64_t clock_offset_seconds = 0;
  bool raw_timestamp_was_utc = false;
  std::optional<std::string> logger_serial;
  std::optional<std::int64_t> sample_interval_seconds;
  std::optional<DetectedLayout> layout;
  DateOrderEvidence date_order;
  bool date_format_uncertain = false;
  std::optional<std::string> content_fingerprint;
  bool forced_duplicate = false;
  std::optional<std::string> data_license;
  std::optional<std::string> attribution;
  JumpList anomalies;  // written as "anomalies" (the first ones) and "anomaly_count" (all)
  analysis::SeriesStats stats;
  std::vector<std::string> notes;  // the reader's
};

// An earlier series of the same point with the same content fingerprint.
struct DuplicateSuspicion {
  std::string series_id;
  std::string point_id;
  std::string point_name;
  UtcInstant imported_at;
  store::SourceType source_type = store::SourceType::ElitechImport;
  store::SeriesRole role = store::SeriesRole::Primary;
  std::optional<std::string> raw_file_reference;
  std::optional<std::string> label;
  std::int64_t measurement_count = 0;
  std::optional<UtcInstant> period_start_utc;
  std::optional<UtcInstant> period_end_utc;
  std::uint64_t incoming_count = 0;
  std::string fingerprint;
  std::string message;
};

// Either the report of the stored series or the suspicion that stopped the import.
struct ImportOutcome {
  std::variant<std::unique_ptr<ImportReport>, std::unique_ptr<DuplicateSuspicion>> value;

  static ImportOutcome imported(std::unique_ptr<ImportReport> report) { return {std::move(report)}; }
  static ImportOutcome duplicate_suspected(DuplicateSuspicion d) {
    return {std::make_unique<DuplicateSuspicion>(std::move(d))};
  }
  bool is_imported() const { return value.index() == 0; }
  // Null when the outcome is the other case.
  const ImportReport* report() const;
  const DuplicateSuspicion* duplicate() const;
};

std::unique_ptr<ImportReport> box_import_report(ImportReport report);

// Keeps the first `n` warnings.
void take_first_warnings(std::vector<ImportWarning>& warnings, std::size_t n);

// The generic file-import failure.
struct ImportError {
  enum class Kind {
    EmptyFile,
    NoDataRows,
    NoTimestampColumn,
    NoTemperatureColumn,
    InvalidMapping,
    WorkbookLimit,
    NotElitechWorkbook,  // a workbook none of whose sheets holds dated measurements under headings
    NoMappedRows,        // no line read under the user's mapping
    DamagedWorkbook,     // a ZIP archive whose workbook is damaged: what is wrong
    NotWorkbookArchive,  // a ZIP archive without the parts of a workbook: what is missing
    ProtectedWorkbook,   // protected by a password
    LegacyWorkbook,      // a binary Excel 97-2003 workbook
  };
  Kind kind = Kind::EmptyFile;
  std::uint64_t inspected_lines = 0;  // NoDataRows, NoMappedRows
  // InvalidMapping; WorkbookLimit: the limit reached; NoMappedRows: the first line left out, or nothing;
  // DamagedWorkbook, NotWorkbookArchive: what is wrong
  std::string explanation;

  static ImportError of(Kind k) { return ImportError{k, 0, {}}; }
  static ImportError no_data_rows(std::uint64_t inspected) {
    return ImportError{Kind::NoDataRows, inspected, {}};
  }
  static ImportError invalid_mapping(std::string why) {
    return ImportError{Kind::InvalidMapping, 0, std::move(why)};
  }
  static ImportError workbook_limit(std::string what) {
    return ImportError{Kind::WorkbookLimit, 0, std::move(what)};
  }
  static ImportError of_workbook(Kind k, std::string what) { return ImportError{k, 0, std::move(what)}; }
  static ImportError no_mapped_rows(std::uint64_t inspected, std::string first_left_out) {
    return ImportError{Kind::NoMappedRows, inspected, std::move(first_left_out)};
  }
  std::string text() const;
  std::string debug() const;
};

// The application error carrying an import error.
AppError import_app_error(const ImportError& e);

// JSON forms, members in their fixed order.
void to_json(Json& j, const DateOrderEvidence& e);
void to_json(Json& j, const DetectedLayout& layout);
void to_json(Json& j, const ImportReport& report);
void to_json(Json& j, const DuplicateSuspicion& d);
void to_json(Json& j, const ImportOutcome& outcome);
Json serialize_detected_layout(const DetectedLayout& layout);
void serialize_date_order_report_entry(Json& object, const DateOrderEvidence& evidence);
void serialize_warnings_entry(Json& object, const std::vector<ImportWarning>& warnings);
void serialize_duplicate_entry(Json& object, const DuplicateSuspicion& duplicate);
// The compact JSON text of an outcome.
std::string serialize_import_outcome(const ImportOutcome& outcome);

}  // namespace nvs::import
