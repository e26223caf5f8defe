/*
 * Turns one fuzz input into a column mapping and a delimited text, gives them to the mapped reader
 * and the preview, and traps when a result breaks its promise. A refusal by the reader or the
 * preview is an accepted outcome, so the checks run on successful results alone.
 */
#include <string>
#include <string_view>

#include "import/manual_import.h"
#include "import_fuzz_entries.h"

namespace nvs::fuzz {

// The first line is the delimiter text, the next 6 bytes choose the mapping; the rest is the file.
int delimited_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = all.find('\n');
  if (eol == std::string_view::npos || size - eol - 1 < 6) return 0;
  const auto* m = data + eol + 1;
  import::ManualMapping mapping;
  mapping.delimiter = std::string(all.substr(0, eol));
  mapping.skip_lines = m[0] % 8;
  mapping.has_header = (m[1] & 1) != 0;
  mapping.datetime_column = m[2] % 6;
  if (m[1] & 2) mapping.time_column = m[3] % 6;
  mapping.temperature_column = m[4] % 6;
  if (m[1] & 4) mapping.humidity_column = m[5] % 6;
  // The content starts after the newline and the 6 mapping bytes, and may be empty. With the
  // delimiter ";" the newline is at 1 and the content at 8.
  const std::string_view content = all.substr(eol + 7);
  auto read = import::read_with_mapping(content, mapping);
  if (read) {
    if (read->rows.empty()) __builtin_trap();
    for (const auto& row : read->rows)
      if (row.source_line <= mapping.skip_lines) __builtin_trap();
  }
  // The same byte sets both the lines skipped and the preview's row limit: 41 gives 1 and 9.
  auto preview = import::preview_delimited(content, mapping.delimiter, m[0] % 32);
  if (preview && (*preview)["rows"].size() > m[0] % 32) __builtin_trap();
  return 0;
}

}  // namespace nvs::fuzz

#ifdef NVS_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nvs::fuzz::delimited_one_input(data, size);
}
#endif
