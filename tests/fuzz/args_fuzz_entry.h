#pragma once
// Fuzz entry of the command argument reader: arbitrary bytes as a command's argument text.

#include <cstddef>
#include <cstdint>

namespace nvs::fuzz {
int args_one_input(const std::uint8_t* data, std::size_t size);
}  // namespace nvs::fuzz
