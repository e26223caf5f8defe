#pragma once
// Tiny ZIP and workbook writer for the reader's fixtures. It can lie about sizes
// and carry pre-compressed payloads, which a real writer never lets a test do.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvs::xlsx::testing {

struct ZipEntry {
  std::string name;
  std::string payload;  // as stored in the archive (deflated when method is 8)
  std::uint16_t method = 8;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;  // real inflated size
  std::optional<std::uint32_t> declared_size;  // written instead of `size` when set
};

ZipEntry deflated(std::string name, const std::string& data);
ZipEntry stored(std::string name, const std::string& data);
// An entry that inflates to `size` zero bytes from a few hundred kilobytes.
ZipEntry zeros(std::string name, std::uint64_t size);
// An entry holding `head`, then `unit` `count` times, then `tail`, deflated without building the
// whole text (hostile parts of tens of megabytes).
ZipEntry repeated(std::string name, const std::string& head, const std::string& unit, std::uint64_t count,
                  const std::string& tail);

std::vector<std::uint8_t> write_zip(const std::vector<ZipEntry>& entries);

struct SheetSpec {
  std::string name;
  std::string rows;  // XML inside <sheetData>
};

struct WorkbookSpec {
  std::vector<SheetSpec> sheets;
  bool date1904 = false;
  std::vector<std::string> shared;  // XML inside each <si>
  std::string num_fmts;             // XML inside <numFmts>
  std::vector<int> xf_formats{0};   // numFmtId of each cellXfs entry
  bool compress = true;             // deflate the parts, else store them
  std::vector<std::string> dimensions;  // the range each sheet claims (<dimension ref>), none when empty
};

// The parts of a workbook: [Content_Types].xml, xl/workbook.xml, its relations, styles,
// shared strings and one xl/worksheets/sheetN.xml per sheet.
std::vector<ZipEntry> workbook_entries(const WorkbookSpec& spec);
std::vector<std::uint8_t> write_workbook(const WorkbookSpec& spec);

}  // namespace nvs::xlsx::testing
