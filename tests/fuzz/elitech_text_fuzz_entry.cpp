/*
 * Gives the same raw bytes to the Elitech text parser and to the cell readers, and traps when a
 * parsed result has no rows or its line numbers are out of order. The analysis runs on texts that
 * parsed; its result and those of the cell readers are dropped.
 */
#include <string_view>

#include "import/elitech_import.h"
#include "import/elitech_text.h"
#include "import/parsing.h"
#include "import_fuzz_entries.h"

namespace nvs::fuzz {

int elitech_text_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = import::parse_elitech_text(text);
  if (parsed) {
    if (parsed->parsed.rows.empty()) __builtin_trap();
    // Starting at 0 makes the first row's line at least 1; a repeated line, such as 3 then 3,
    // traps too.
    std::uint64_t last = 0;
    for (const auto& row : parsed->parsed.rows) {
      if (row.source_line <= last || row.source_line > parsed->total_lines) __builtin_trap();
      last = row.source_line;
    }
    (void)import::analyze_elitech(text);
  }
  // The cell readers on the raw bytes as one cell.
  (void)import::parse_numeric_value(text);
  (void)import::parse_datetime_cell(text, store::DateOrder::MonthFirst);
  (void)import::parse_sample_interval(text);
  return 0;
}

}  // namespace nvs::fuzz

#ifdef NVS_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nvs::fuzz::elitech_text_one_input(data, size);
}
#endif
