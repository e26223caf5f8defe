/*
 * Builds the byte image of a compound file in memory: a 512-byte header, directory sectors of four
 * 128-byte entries each, and a last sector left zero. ole_file sizes a zeroed buffer first and
 * then patches fields at fixed offsets through put16, put32 and entry, which do no bounds check,
 * so the size computed at the start must cover each offset used.
 */
#include "support/ole_writer.h"

#include <algorithm>
#include <iterator>

namespace nvs::xlsx::testing {

namespace {

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void entry(std::vector<std::uint8_t>& out, std::size_t at, const std::string& name, std::uint8_t type) {
  for (std::size_t i = 0; i < name.size() && i < 31; ++i)
    out[at + 2 * i] = static_cast<std::uint8_t>(name[i]);
  // The length counts bytes of UTF-16 with the closing null: "Root Entry" gives (10 + 1) * 2 = 22.
  put16(out, at + 64, static_cast<std::uint16_t>((name.size() + 1) * 2));
  out[at + 66] = type;
  out[at + 67] = 1;                                                      // black
  for (std::size_t s : {68u, 72u, 76u}) put32(out, at + s, 0xFFFFFFFF);  // no siblings, no child
  put32(out, at + 116, 0xFFFFFFFE);                                      // no sector
}

}  // namespace

std::vector<std::uint8_t> ole_file(const std::vector<std::string>& names, std::uint8_t type) {
  const std::size_t entries = names.size() + 1;
  // Rounds up to whole sectors: three names make 4 entries and 1 sector, four names make 5 entries
  // (640 bytes) and 2.
  const std::size_t dir_sectors = (entries * 128 + 511) / 512;
  std::vector<std::uint8_t> out(512 * (1 + dir_sectors + 1), 0);
  const std::uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(std::begin(signature), std::end(signature), out.begin());
  put16(out, 24, 0x003E);  // minor version
  put16(out, 26, 0x0003);  // major version 3: 512-byte sectors
  put16(out, 28, 0xFFFE);  // little-endian
  put16(out, 30, 9);       // sector shift
  put16(out, 32, 6);       // mini sector shift
  put32(out, 48, 0);       // the directory starts at sector 0
  put32(out, 56, 4096);    // mini stream cutoff
  // The 109 slots fill the header to its end (76 + 4 * 109 = 512); marked free, they name no
  // allocation table sector.
  for (std::size_t i = 0; i < 109; ++i) put32(out, 76 + 4 * i, 0xFFFFFFFF);
  entry(out, 512, "Root Entry", 5);
  for (std::size_t i = 0; i < names.size(); ++i) entry(out, 512 + 128 * (i + 1), names[i], type);
  return out;
}

}  // namespace nvs::xlsx::testing
