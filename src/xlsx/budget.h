#pragma once
// The memory a workbook holds once read (sheet names and parts, shared strings, the ranges read
// with their texts), counted against its budget before it is taken.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "xlsx/archive.h"
#include "xlsx/xlsx_reader.h"

namespace nvs::xlsx {

// Heap bytes of a string of `size` characters: none while it fits in the object itself, else the
// allocator's block (its header, 16-byte steps).
inline std::uint64_t text_cost(std::size_t size) { return size < 16 ? 0 : (size + 1 + 8 + 15) / 16 * 16; }
inline std::uint64_t string_cost(std::size_t size) { return sizeof(std::string) + text_cost(size); }

struct HeldMemory {
  std::uint64_t budget = 0;
  std::uint64_t held = 0;

  std::uint64_t room() const { return budget - held; }
  XlsxError over() const {
    return XlsxError{XlsxErrorKind::LimitExceeded, "le classeur demande plus de " + mib(budget) +
                                                       " de mémoire une fois lu (cellules et textes)"};
  }
  Result<void, XlsxError> hold(std::uint64_t bytes) {
    if (bytes > room()) return err(over());
    held += bytes;
    return {};
  }
};

}  // namespace nvs::xlsx
