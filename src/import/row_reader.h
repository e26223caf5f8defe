#pragma once
// The data lines of a delimited file read into rows and warnings in one pass. Dates are read day
// first while the file's day/month votes are counted and the places where the date text changes are
// noted; at the end the votes and the rows' sequence settle the reading, and the rows are moved to it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/celsius_reader.h"
#include "import/date_order.h"
#include "import/date_sequence.h"
#include "import/parsing.h"
#include "import/types.h"

namespace nvs::import {

// Columns counted from 0.
struct RowColumns {
  std::uint64_t date = 0;  // the date and time, or the date alone when `time` is set
  std::optional<std::uint64_t> time;
  std::uint64_t temperature = 0;
  std::optional<std::uint64_t> humidity;
  // The scale the headings give the temperature column, and the heading that gives it.
  TemperatureUnit temperature_unit = TemperatureUnit::Unstated;
  std::string temperature_heading;
  // Fields of the heading line of a comma file: a wider line may hold numbers whose decimal comma
  // was taken for the delimiter.
  std::optional<std::size_t> heading_width;
};

// What a reader says of the lines it leaves out, and what it checks.
struct RowWording {
  // Said after "{n} colonne(s) trouvée(s), au moins {w} attendue(s)".
  std::string_view width_tail;
  // The reasons of an unreadable timestamp or temperature (1-based column, cell); a timestamp
  // without a function gets "horodatage illisible".
  std::string (*unreadable_timestamp)(std::uint64_t column_number, std::string_view cell) = nullptr;
  std::string (*unreadable_temperature)(std::uint64_t column_number, std::string_view cell) = nullptr;
  bool skip_implausible = true;  // temperatures outside the plausible range become warnings
  bool conflict_warning = true;  // contradicting dates give a first warning
};

// Why the first line left out was left out.
enum class LeftOut { Width, DecimalComma, Timestamp, Temperature, Implausible };
struct FirstLeftOut {
  std::uint64_t line = 0;
  LeftOut why = LeftOut::Width;
  std::string reason;
};

class RowReader {
 public:
  RowReader(char32_t delimiter, const RowColumns& columns, const RowWording& wording, std::size_t expected_rows = 0);

  // One line of the file, numbered from 1; blank lines are passed over.
  void read(std::uint64_t number, std::string_view line);
  // The rows, the warnings (the first kReportedWarnings kept, the rest counted), the notes and the
  // date-order evidence of every line read.
  ParsedImport finish();
  const std::optional<FirstLeftOut>& first_left_out() const { return first_left_out_; }

 private:
  void leave_out(std::uint64_t number, std::string_view line, LeftOut why, std::string reason);
  // False when the line, wider than the heading, cannot be read.
  bool rejoin_decimal_commas(std::uint64_t number, std::string_view line);
  void note_date_segment(std::size_t row);
  void add_notes();

  char32_t delimiter_;
  RowColumns columns_;
  const RowWording& wording_;
  std::uint64_t widest_ = 0;
  ParsedImport out_;
  DateOrderTally tally_;
  DateTextCache dates_;
  std::vector<std::string_view> fields_;
  std::string scratch_;
  // Where the date text changes along the rows.
  std::vector<DateSegment> segments_;
  std::uint64_t seen_fills_ = 0;
  // The texts of the first lines that voted day first and month first.
  std::string first_day_first_text_;
  std::string first_month_first_text_;
  std::optional<FirstLeftOut> first_left_out_;
  CelsiusReader celsius_;
  // Lines read with their decimal commas joined back, and the first of them.
  std::vector<std::string_view> rejoined_;
  std::string joined_;
  std::uint64_t rejoined_lines_ = 0;
  std::string first_rejoined_;
};

// A delimited text read from its line at index `start` (from 0) on, the text walked in place.
struct LinesRead {
  ParsedImport parsed;
  std::uint64_t lines = 0;     // of the whole text
  bool any_text = false;       // some line holds more than white space
  std::optional<FirstLeftOut> first_left_out;
};
// `complete` may finish the columns from the (at most three) lines just above `start`, nearest first.
using CompleteColumns = std::function<void(RowColumns&, std::span<const std::string_view> above)>;
LinesRead read_rows_from(std::string_view text, std::uint64_t start, char32_t delimiter, RowColumns columns,
                         const RowWording& wording, const CompleteColumns& complete = {});

}  // namespace nvs::import
