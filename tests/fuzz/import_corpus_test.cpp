// Replays the fuzz seeds of the text readers, the argument reader and the strict JSON reader,
// whole, cut short and with flipped bytes, through their entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "args_fuzz_entry.h"
#include "import_fuzz_entries.h"
#include "json_strict_fuzz_entry.h"

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

// A file that cannot be opened gives an empty vector, which the caller's assertion on empty seeds
// reports.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs one entry over the seeds of one corpus folder. A broken promise traps inside the entry and
// ends the whole test process, so the results of damaged inputs need no check here.
void replay(const char* corpus, Entry entry) {
  const auto dir = std::filesystem::path(NVS_TEST_SOURCE_DIR) / "fuzz" / "corpus" / corpus;
  std::size_t seeds = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    const auto bytes = read_file(file.path());
    ASSERT_FALSE(bytes.empty()) << file.path();
    ++seeds;
    EXPECT_EQ(entry(bytes.data(), bytes.size()), 0);
    // Cuts run from 0 bytes to one short of the whole, which was run just above.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) entry(bytes.data(), cut);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      // One byte differs per run, since the copy is made anew for each mask: 0x01 turns '0' into
      // '1', 0x20 changes the case of an ASCII letter, 0x80 takes an ASCII byte out of ASCII and
      // 0xFF inverts all its bits.
      for (std::uint8_t mask : {0x01, 0x20, 0x80, 0xFF}) {
        auto flipped = bytes;
        flipped[at] ^= mask;
        entry(flipped.data(), flipped.size());
      }
    }
  }
  // Without this floor an empty corpus folder would pass.
  EXPECT_GE(seeds, 3u) << corpus;
}

TEST(ImportFuzzCorpus, ElitechText) { replay("elitech_text", nvs::fuzz::elitech_text_one_input); }
TEST(ImportFuzzCorpus, Delimited) { replay("delimited", nvs::fuzz::delimited_one_input); }
TEST(ImportFuzzCorpus, ManualEntry) { replay("manual_entry", nvs::fuzz::manual_entry_one_input); }
TEST(ImportFuzzCorpus, Detect) { replay("detect", nvs::fuzz::detect_one_input); }
TEST(ArgsFuzzCorpus, CommandArguments) { replay("args", nvs::fuzz::args_one_input); }
TEST(JsonFuzzCorpus, StrictReaderAndWriter) { replay("json_strict", nvs::fuzz::json_strict_one_input); }

}  // namespace
