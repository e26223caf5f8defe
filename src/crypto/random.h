#pragma once
// Bytes from the operating system's cryptographic random source.

#include "crypto/bytes.h"

namespace nvs::crypto {

// Fills the span; a failure of the random source cannot be recovered from and aborts the process,
// so that nothing is ever keyed or sealed with bytes that were not freshly drawn.
void fill_random(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t count);

}  // namespace nvs::crypto
