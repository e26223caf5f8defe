#pragma once
// Reader of the Elitech workbook exports (XLSX, often named .xls): finds the data sheet by a header
// row confirmed by a readable timestamp below it, reads every row into a measurement or a warning,
// and takes the logger's serial, interval, sensor and model from the label/value cells of the
// summary sheet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "import/types.h"
#include "import/jumps.h"
#include "xlsx/xlsx_reader.h"

namespace nvs::import {

// Label/value pairs a preview lists; a hostile summary sheet can hold a million, the rest are counted.
inline constexpr std::size_t kListedSummaryPairs = 200;

struct WorkbookMetadata {
  std::optional<std::string> logger_serial;
  std::optional<std::int64_t> sample_interval_seconds;
  std::optional<std::string> sensor_type;
  std::optional<std::string> device_model;
  std::vector<std::pair<std::string, std::string>> summary_pairs;  // the first ones, in sheet order
  std::uint64_t summary_pair_count = 0;                             // all of them
  bool names_elitech = false;                                       // a key or value holds "elitech"
};

// ElitechLog's summary: it names Elitech, or gives by ElitechLog's labels the logger's serial, its
// log interval, and its model or sensor type. Other makers' workbooks (HOBOconnect, METER) read
// through the same reader but have no such summary.
bool is_elitechlog_summary(const WorkbookMetadata& metadata);

struct ElitechWorkbookParse {
  ParsedImport parsed;
  WorkbookMetadata metadata;
  std::string data_sheet;
  std::optional<std::string> summary_sheet;
  bool elitechlog_summary = false;  // the summary sheet is ElitechLog's
  std::vector<std::string> sheet_names;  // all sheets, workbook order
  std::vector<std::string> header_labels;
  JumpList anomalies;
  std::uint64_t total_rows = 0;  // rows of the data sheet's range
};

// Rows looked at for a header from the top of each sheet, and rows below a header that must show
// one readable timestamp.
inline constexpr std::size_t kWorkbookHeaderSearchRows = 80;
inline constexpr std::size_t kWorkbookHeaderConfirmRows = 20;

// The not-a-ZIP explanation (shown behind the invalid-mapping prefix).
inline constexpr std::string_view kNotXlsxText =
    "Ce fichier n'est pas un classeur xlsx : ses premiers octets ne sont pas ceux d'une archive zip. Un "
    "export "
    "ElitechLog `.xls` est en réalité du xlsx ; s'il s'agit d'un `.esf` ou d'un `.elt`, ces formats ne sont "
    "pas "
    "lisibles (voir la documentation du module) — réexportez en « Excel » depuis ElitechLog.";

Result<ElitechWorkbookParse, ImportError> read_elitech_workbook(std::span<const std::uint8_t> bytes);
// The same with the workbook reader's limits (tests).
Result<ElitechWorkbookParse, ImportError> read_elitech_workbook(std::span<const std::uint8_t> bytes,
                                                                const xlsx::Limits& limits);

std::string cell_to_text(const xlsx::Cell& cell);
std::vector<std::string> cells_to_texts(std::span<const xlsx::Cell> row);

// "YYYY-MM-DD HH:MM[:SS]" (a 'T' for the space), no fraction of a second.
std::optional<NaiveDateTime> parse_workbook_timestamp(std::string_view text);

using SummaryPairs = std::vector<std::pair<std::string, std::string>>;
struct SummarySheet {
  std::string name;
  WorkbookMetadata metadata;
};
// The first readable sheet other than the data sheet that yields a label/value pair, and what its
// pairs tell.
std::optional<SummarySheet> find_summary_sheet(const std::vector<xlsx::SheetRange>& sheets,
                                               std::size_t data_sheet_index);

// What label/value pairs tell, in sheet order: each value is the first trimmed one, neither empty
// nor "N/A", of a pair whose folded key contains one of its keys (keys tried in order).
WorkbookMetadata workbook_metadata_from_pairs(const SummaryPairs& pairs);
// Trimmed, lower-cased, French accents removed ("Modèle" -> "modele").
std::string fold_summary_key(std::string_view key);

}  // namespace nvs::import
