#include "xlsx_fuzz_entry.h"

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "xlsx/xlsx_reader.h"

namespace nvs::fuzz {

namespace {

// Every sheet read, or the kind of refusal (where expat saw bad XML may move by a byte with the
// cut): what a workbook gives with the parts parsed `chunk` bytes at a time.
struct Reading {
  bool opened = false;
  std::optional<xlsx::XlsxErrorKind> refusal;
  std::vector<xlsx::SheetRange> sheets;
};

Reading read_workbook(std::span<const std::uint8_t> bytes, std::size_t chunk) {
  // Smaller caps than the defaults keep each run short.
  const xlsx::Limits limits{.max_entries = 1000,
                            .max_entry_bytes = 4u << 20,
                            .max_total_bytes = 16u << 20,
                            .max_shared_strings = 100'000,
                            .max_cells = 1'000'000,
                            .chunk_bytes = chunk};
  Reading out;
  auto wb = xlsx::open_workbook(bytes, limits);
  if (!wb) {
    out.refusal = wb.error().kind;
    return out;
  }
  out.opened = true;
  out.sheets = wb->read_all_sheets();
  return out;
}

}  // namespace

int xlsx_one_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const Reading whole = read_workbook(bytes, 1u << 16);
  for (const auto& sheet : whole.sheets) {
    if (sheet.range.cells.size() != sheet.range.rows * sheet.range.cols) __builtin_trap();
    for (const auto& cell : sheet.range.cells)
      if (const auto* dt = std::get_if<xlsx::DateTimeSerial>(&cell)) (void)xlsx::serial_to_datetime(dt->serial, dt->date1904);
  }
  // The parts cut in small chunks read the same.
  const Reading cut = read_workbook(bytes, 1 + size % 7);
  if (cut.opened != whole.opened || cut.refusal != whole.refusal || cut.sheets.size() != whole.sheets.size())
    __builtin_trap();
  for (std::size_t i = 0; i < cut.sheets.size(); ++i)
    if (cut.sheets[i].name != whole.sheets[i].name ||
        cut.sheets[i].range.cells != whole.sheets[i].range.cells)
      __builtin_trap();
  return 0;
}

}  // namespace nvs::fuzz

#ifdef NVS_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nvs::fuzz::xlsx_one_input(data, size);
}
#endif
