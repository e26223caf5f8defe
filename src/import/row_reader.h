#pragma once
// The data lines of a delimited file read into rows and warnings in one pass. Dates are read day
// first while the file's day/month votes are counted; the rows whose day and month could trade
// places are noted, and swapped at the end when the verdict is month first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/date_order.h"
#include "import/parsing.h"
#include "import/types.h"

namespace nvs::import {

// Columns counted from 0.
struct RowColumns {
  std::uint64_t date = 0;  // the date and time, or the date alone when `time` is set
  std::optional<std::uint64_t> time;
  std::uint64_t temperature = 0;
  std::optional<std::uint64_t> humidity;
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

class RowReader {
 public:
  RowReader(char32_t delimiter, const RowColumns& columns, const RowWording& wording, std::size_t expected_rows = 0);

  // One line of the file, numbered from 1; blank lines are passed over.
  void read(std::uint64_t number, std::string_view line);
  // The rows, the warnings and the day/month evidence of every line read.
  ParsedImport finish();

 private:
  char32_t delimiter_;
  RowColumns columns_;
  const RowWording& wording_;
  std::uint64_t widest_ = 0;
  ParsedImport out_;
  DateOrderTally tally_;
  DateTextCache dates_;
  std::vector<std::string_view> fields_;
  std::string scratch_;
  // Row index ranges [first, last) read day first whose day and month could swap.
  std::vector<std::pair<std::size_t, std::size_t>> swappable_;
  // The texts of the first lines that voted day first and month first.
  std::string first_day_first_text_;
  std::string first_month_first_text_;
};

}  // namespace nvs::import
