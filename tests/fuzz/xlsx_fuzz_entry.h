#pragma once
// Fuzz entry of the XLSX reader: opens the bytes as a workbook and reads every sheet.

#include <cstddef>
#include <cstdint>

namespace nvs::fuzz {
int xlsx_one_input(const std::uint8_t* data, std::size_t size);
}
