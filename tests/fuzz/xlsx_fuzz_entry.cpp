#include "xlsx_fuzz_entry.h"

#include <span>
#include <variant>

#include "xlsx/xlsx_reader.h"

namespace nvs::fuzz {

int xlsx_one_input(const std::uint8_t* data, std::size_t size) {
  // Smaller caps than the defaults keep each run short.
  const xlsx::Limits limits{.max_entries = 1000,
                            .max_entry_bytes = 4u << 20,
                            .max_total_bytes = 16u << 20,
                            .max_shared_strings = 100'000,
                            .max_cells = 1'000'000};
  auto wb = xlsx::open_workbook(std::span(data, size), limits);
  if (!wb) return 0;
  for (const auto& sheet : wb->read_all_sheets()) {
    if (sheet.range.cells.size() != sheet.range.rows * sheet.range.cols) __builtin_trap();
    for (const auto& cell : sheet.range.cells)
      if (const auto* dt = std::get_if<xlsx::DateTimeSerial>(&cell)) (void)xlsx::serial_to_datetime(dt->serial, dt->date1904);
  }
  return 0;
}

}  // namespace nvs::fuzz

#ifdef NVS_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nvs::fuzz::xlsx_one_input(data, size);
}
#endif
