#pragma once
// Fuzz entry of the XLSX reader: opens the bytes as a workbook and reads every sheet, its parts
// parsed in chunks of 64 KiB and again in chunks of a few bytes, which must read the same.

#include <cstddef>
#include <cstdint>

namespace nvs::fuzz {
int xlsx_one_input(const std::uint8_t* data, std::size_t size);
// The XML of one part, parsed in chunks of 64 KiB and of a few bytes, must give the same events.
int xlsx_xml_one_input(const std::uint8_t* data, std::size_t size);
}
