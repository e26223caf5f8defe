#pragma once
// Fuzz entries of the text readers: Elitech export, delimited text with a mapping, manual entry
// payload and format detection. Each reads arbitrary bytes and checks what its result promises.

#include <cstddef>
#include <cstdint>

namespace nvs::fuzz {
int elitech_text_one_input(const std::uint8_t* data, std::size_t size);
int delimited_one_input(const std::uint8_t* data, std::size_t size);
int manual_entry_one_input(const std::uint8_t* data, std::size_t size);
int detect_one_input(const std::uint8_t* data, std::size_t size);
}  // namespace nvs::fuzz
