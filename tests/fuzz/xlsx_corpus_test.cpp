// Replays the XLSX fuzz corpora, whole and damaged, through the fuzz entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "xlsx_fuzz_entry.h"

namespace {

// An unreadable file gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(XlsxFuzzCorpus, ReplaysSeedsTruncationsAndFlippedBytes) {
  const std::filesystem::path dir = std::filesystem::path(NVS_TEST_SOURCE_DIR) / "fuzz" / "corpus" / "xlsx";
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto bytes = read_file(entry.path());
    ASSERT_FALSE(bytes.empty()) << entry.path();
    ++seeds;
    EXPECT_EQ(nvs::fuzz::xlsx_one_input(bytes.data(), bytes.size()), 0);
    // Spreads about 64 cuts and flips over a seed, whatever its size: 6400 bytes give a step of
    // 100. The minimum of 1 keeps the loops moving when a seed has fewer than 64 bytes, where the
    // division gives 0.
    const std::size_t step = std::max<std::size_t>(1, bytes.size() / 64);
    for (std::size_t cut = 0; cut < bytes.size(); cut += step) nvs::fuzz::xlsx_one_input(bytes.data(), cut);
    // Starting at 4 leaves the zip signature at the head of the file intact, so the damage falls
    // on what lies behind it.
    for (std::size_t at = 4; at < bytes.size(); at += step) {
      auto flipped = bytes;
      flipped[at] ^= 0x5A;
      nvs::fuzz::xlsx_one_input(flipped.data(), flipped.size());
    }
  }
  EXPECT_GE(seeds, 3u);
}

TEST(XlsxFuzzCorpus, ReplaysTheXmlSeedsCutAtEveryByte) {
  const std::filesystem::path dir =
      std::filesystem::path(NVS_TEST_SOURCE_DIR) / "fuzz" / "corpus" / "xlsx_xml";
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto bytes = read_file(entry.path());
    ++seeds;
    // The bound is inclusive, so the last pass reads the whole seed and the first reads nothing.
    // Cut parts must return 0 as well, since the entry compares two readings of the same bytes and
    // accepts a refusal when both agree.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
      EXPECT_EQ(nvs::fuzz::xlsx_xml_one_input(bytes.data(), cut), 0);
  }
  // Fails when the folder holds too few seeds, which the loop alone would not notice.
  EXPECT_GE(seeds, 3u);
}

}  // namespace
