#pragma once
// The workbooks other producers wrote, kept in tests/fixtures/workbooks (make_fixtures.sh there
// tells how each was made).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace nvs::testing {

// Its bytes; none when the file is missing.
inline std::vector<std::uint8_t> workbook_file(const char* name) {
  std::ifstream in(std::filesystem::path(NVS_TEST_SOURCE_DIR) / "fixtures" / "workbooks" / name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace nvs::testing
