#include "xlsx/ole.h"

#include <algorithm>
#include <string_view>

namespace nvs::xlsx {

namespace {

constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderBytes = 512;  // the directory lies in the sectors after it
constexpr std::size_t kEntryBytes = 128;
constexpr std::size_t kNameLengthAt = 64;
constexpr std::size_t kTypeAt = 66;
constexpr std::uint8_t kStream = 2;
// Directory slots looked at: those of the first 64 MiB.
constexpr std::size_t kScannedBytes = 64u << 20;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the entry at `e` is a stream named `name` (compared without regard to case, as the
// container compares them).
bool is_stream(const std::uint8_t* e, std::string_view name) {
  const std::size_t length = e[kNameLengthAt] | static_cast<std::size_t>(e[kNameLengthAt + 1]) << 8;
  if (e[kTypeAt] != kStream || length != (name.size() + 1) * 2) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (e[2 * i + 1] != 0 || ascii_lower(static_cast<char>(e[2 * i])) != ascii_lower(name[i])) return false;
  return e[2 * name.size()] == 0 && e[2 * name.size() + 1] == 0;
}

}  // namespace

bool has_ole_signature(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= sizeof kSignature &&
         std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin());
}

OleContent ole_content(std::span<const std::uint8_t> bytes) {
  if (!has_ole_signature(bytes)) return OleContent::NotOle;
  bool info = false, package = false, workbook = false;
  const std::size_t end = std::min(bytes.size(), kScannedBytes);
  for (std::size_t at = kHeaderBytes; at + kEntryBytes <= end; at += kEntryBytes) {
    const std::uint8_t* e = bytes.data() + at;
    info = info || is_stream(e, "EncryptionInfo");
    package = package || is_stream(e, "EncryptedPackage");
    workbook = workbook || is_stream(e, "Workbook") || is_stream(e, "Book");
  }
  if (info && package) return OleContent::EncryptedPackage;
  if (workbook) return OleContent::LegacyWorkbook;
  return OleContent::Other;
}

}  // namespace nvs::xlsx
