#pragma once
// Folder xlsx/: the workbook cell reader. Uses core/.
// Small XLSX cell reader: opens a workbook from bytes in memory and gives the
// typed cells of its sheets as dense ranges.
//
// Cell typing:
// - a number cell whose value is a plain integer literal that fits 64 bits is an
//   `std::int64_t` (long serial numbers keep every digit); any other number is a
//   `double`;
// - a number cell styled with a date or time format is a `DateTimeSerial`, one styled with an
//   elapsed-time format ("[h]:mm:ss") an `IsoDuration` ("PT36H30M");
// - a value written empty (<v/>) is an empty cell, whatever the cell's type;
// - shared, inline and formula strings are `std::string`;
// - "d" cells are `IsoDateTime`, or `IsoDuration` when the text starts with "P";
// - "e" cells are `CellError` with their code ("#DIV/0!").
//
// Hostile input is refused with a description: every limit in `Limits` is checked
// while the data is inflated or parsed, never taken from the archive's own claims; the
// XML is read by expat, which refuses what is not well-formed, and a DOCTYPE is refused.
// A password-protected or binary (97-2003) workbook, an OLE container rather than a ZIP
// archive, is refused as such. Parts are read as they inflate, never whole, and
// a sheet's cells go straight into their range (or a compact log of them first), so
// that the memory a workbook takes is its cells and texts, held to its budget
// (`Limits::max_held_bytes`).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace nvs::xlsx {

struct EmptyCell {
  bool operator==(const EmptyCell&) const = default;
};
struct DateTimeSerial {
  double serial = 0;      // days
  bool date1904 = false;  // the workbook counts from 1904
  bool operator==(const DateTimeSerial&) const = default;
};
struct IsoDateTime {
  std::string text;
  bool operator==(const IsoDateTime&) const = default;
};
struct IsoDuration {
  std::string text;
  bool operator==(const IsoDuration&) const = default;
};
struct CellError {
  std::string code;
  bool operator==(const CellError&) const = default;
};

using Cell = std::variant<EmptyCell, std::int64_t, double, std::string, bool, DateTimeSerial, IsoDateTime,
                          IsoDuration, CellError>;

// The rectangle from the first to the last non-empty cell of a sheet.
struct Range {
  std::uint32_t first_row = 0;  // 0-based sheet position of the range's top-left cell
  std::uint32_t first_col = 0;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<Cell> cells;  // rows * cols, row after row

  const Cell& at(std::size_t row, std::size_t col) const { return cells[row * cols + col]; }
  std::span<const Cell> row(std::size_t r) const { return {cells.data() + r * cols, cols}; }
  bool empty() const { return rows == 0; }
};

struct SheetRange {
  std::string name;
  Range range;
};

enum class XlsxErrorKind {
  NotZip,          // empty, or not a ZIP archive
  Encrypted,       // protected by a password: an encrypted OLE package, or encrypted ZIP entries
  LegacyWorkbook,  // a binary Excel 97-2003 workbook (an OLE container with its Workbook stream)
  Damaged,         // truncated or corrupt archive, bad XML
  NotWorkbook,     // a ZIP archive without the parts of an XLSX workbook
  LimitExceeded,   // too large once inflated or once read, too many entries, strings, cells or styles
  NoSuchSheet,
};

struct XlsxError {
  XlsxErrorKind kind;
  std::string description;  // French, meant to be embedded in a message
};

struct Limits {
  std::size_t max_entries = 10'000;
  std::uint64_t max_entry_bytes = 32ull << 20;   // one part, inflated
  std::uint64_t max_total_bytes = 200ull << 20;  // every part read from one workbook, inflated
  std::size_t max_shared_strings = 2'000'000;
  std::size_t max_cells = 4'000'000;  // non-empty cells of a sheet, and rows * cols of its range
  std::size_t max_styles = 100'000;   // cell formats, and number formats
  // Memory the workbook holds once read (sheet names and parts, shared strings, every range read
  // with its texts): this much, or this many times the workbook's own size when that is more.
  std::uint64_t max_held_bytes = 40ull << 20;
  std::uint64_t held_bytes_per_byte = 40;
  std::size_t chunk_bytes = 1u << 16;  // inflated and parsed at a time (tests try other cuts)
};

class Workbook {
 public:
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // Sheet names in workbook order, hidden ones included.
  const std::vector<std::string>& sheet_names() const;
  bool date1904() const;

  Result<Range, XlsxError> read_sheet(std::string_view name);
  // The ranges of every sheet that can be read, in workbook order; others are left out.
  std::vector<SheetRange> read_all_sheets();

  struct Impl;

 private:
  friend Result<Workbook, XlsxError> open_workbook(std::span<const std::uint8_t>, const Limits&);
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<Workbook, XlsxError> open_workbook(std::span<const std::uint8_t> bytes, const Limits& limits = {});

// Calendar date-time of a serial number of days (1900 system with its phantom
// 29 February, or 1904), to the millisecond; none when out of range.
struct DateTimeParts {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  bool operator==(const DateTimeParts&) const = default;
};
std::optional<DateTimeParts> serial_to_datetime(double serial, bool date1904);

// The size of a sheet.
inline constexpr std::uint32_t kMaxSheetRows = 1'048'576;
inline constexpr std::uint32_t kMaxSheetCols = 16'384;

// "A1" -> {row 0, col 0}; none for a malformed or out-of-sheet reference.
struct CellRef {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  bool operator==(const CellRef&) const = default;
};
std::optional<CellRef> parse_cell_ref(std::string_view ref);

// What a number format code shows: a plain number, a date or a time of day, or an elapsed time
// ("[h]:mm:ss", "[mm]:ss").
enum class NumberFormat : std::uint8_t { Number, DateTime, Duration };
NumberFormat number_format_of(std::string_view code);
inline bool is_date_format_code(std::string_view code) {
  return number_format_of(code) == NumberFormat::DateTime;
}

// "PT36H30M" for 1.5208333 days: the ISO 8601 text of an elapsed time, to the millisecond ("PT0S"
// for none, "-PT5M" below zero); none when out of range.
std::optional<std::string> serial_to_iso_duration(double days);

}  // namespace nvs::xlsx
