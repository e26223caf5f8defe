#pragma once
// The smallest OLE container (compound file) a test needs: its header, then one directory sector
// with the root entry and an entry per name, then an empty sector. No stream holds anything.

#include <cstdint>
#include <string>
#include <vector>

namespace nvs::xlsx::testing {

// `names`: the entries after the root (ASCII, written in UTF-16), each of type `type` (2 a stream,
// 1 a storage).
std::vector<std::uint8_t> ole_file(const std::vector<std::string>& names, std::uint8_t type = 2);

}  // namespace nvs::xlsx::testing
