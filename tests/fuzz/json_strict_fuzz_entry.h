#pragma once
// Fuzz entry of the strict JSON reader and the exact writer: arbitrary bytes as a JSON text.

#include <cstddef>
#include <cstdint>

namespace nvs::fuzz {
int json_strict_one_input(const std::uint8_t* data, std::size_t size);
}  // namespace nvs::fuzz
