/*
 * Builds ZIP archives and minimal xlsx workbooks in memory. The entry makers compress or copy the
 * content and record its CRC and size; write_zip then lays out local headers with payloads, the
 * central directory and the end record from those fields, without checking them against each
 * other. workbook_entries turns a spec into XML parts made by the same entry makers, and
 * write_workbook chains the two steps. Entries are plain values in between, so a caller can alter
 * a field, such as the declared size, before the archive is written.
 */
#include "support/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace nvs::xlsx::testing {

namespace {

// ZIP numbers are little-endian. Bits above the low 16 are dropped, which put32 relies on for its
// upper half and which limits name lengths and entry counts to 65535.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}

// Low half first: 0x04034b50 goes out as 50 4b 03 04, the "PK" mark that opens a local header.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

void put(std::vector<std::uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// Raw deflate of `size` bytes produced by `fill`, in chunks.
template <class Fill>
std::string deflate_stream(std::uint64_t size, Fill fill) {
  z_stream z{};
  // The negative window bits leave out the zlib header and trailer, as ZIP method 8 expects; the
  // checksum lives in the ZIP headers instead.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out;
  std::string in;
  std::vector<unsigned char> buf(1 << 16);
  std::uint64_t done = 0;
  int flush = Z_NO_FLUSH;
  // The test comes last, so a size of 0 still makes one pass with Z_FINISH and gives a valid empty
  // stream.
  do {
    // At most 1 MiB at a time: 2.5 MiB is fed as 1, 1 and 0.5 MiB, and only the last chunk carries
    // Z_FINISH. `fill` must leave exactly `n` bytes in `in`, since `done` advances by `n` whatever
    // it wrote.
    const auto n = std::min<std::uint64_t>(size - done, 1 << 20);
    fill(done, n, in);
    done += n;
    flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    // A completely filled buffer means deflate may hold more output, so it is called again; room
    // left over means this chunk is used up.
    do {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// Covers what would break a double-quoted attribute, where sheet names go. Going through the input
// once keeps the ampersands it adds from being escaped again.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

}  // namespace

ZipEntry deflated(std::string name, const std::string& data) {
  ZipEntry e;
  e.name = std::move(name);
  e.payload = deflate_stream(data.size(), [&](std::uint64_t at, std::uint64_t n, std::string& in) {
    in.assign(data, std::size_t(at), std::size_t(n));
  });
  // ZIP wants the CRC and size of the content before compression, so both come from `data`, not
  // from the payload.
  e.crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  e.size = std::uint32_t(data.size());
  return e;
}

ZipEntry stored(std::string name, const std::string& data) {
  ZipEntry e;
  e.name = std::move(name);
  e.payload = data;
  // Method 0 means no compression: payload and content are the same bytes.
  e.method = 0;
  e.crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  e.size = std::uint32_t(data.size());
  return e;
}

ZipEntry zeros(std::string name, std::uint64_t size) {
  ZipEntry e;
  e.name = std::move(name);
  // A null buffer gives the starting CRC. Each chunk then extends it as deflate_stream asks for
  // it, which works because chunks are requested once and in order.
  uLong crc = crc32(0, nullptr, 0);
  e.payload = deflate_stream(size, [&](std::uint64_t, std::uint64_t n, std::string& in) {
    in.assign(std::size_t(n), '\0');
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), uInt(in.size()));
  });
  e.crc = std::uint32_t(crc);
  // Sizes are 32-bit fields and no ZIP64 record is written, so `size` has to stay below 4 GiB.
  e.size = std::uint32_t(size);
  return e;
}

ZipEntry repeated(std::string name, const std::string& head, const std::string& unit, std::uint64_t count,
                  const std::string& tail) {
  ZipEntry e;
  e.name = std::move(name);
  const std::uint64_t body = unit.size() * count;
  const std::uint64_t size = head.size() + body + tail.size();
  // The byte at `at` of head + unit * count + tail.
  const auto byte_at = [&](std::uint64_t at) {
    // With head "ab", unit "xyz" twice and tail "c", byte 6 becomes 4 past the head, and 4 % 3
    // picks "y"; byte 8 becomes 6, equal to `body`, and picks tail[0]. An empty unit makes `body`
    // 0, so the modulo is not reached.
    if (at < head.size()) return head[std::size_t(at)];
    at -= head.size();
    if (at < body) return unit[std::size_t(at % unit.size())];
    return tail[std::size_t(at - body)];
  };
  uLong crc = crc32(0, nullptr, 0);
  e.payload = deflate_stream(size, [&](std::uint64_t at, std::uint64_t n, std::string& in) {
    in.resize(std::size_t(n));
    for (std::uint64_t i = 0; i < n; ++i) in[std::size_t(i)] = byte_at(at + i);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), uInt(in.size()));
  });
  e.crc = std::uint32_t(crc);
  e.size = std::uint32_t(size);
  return e;
}

std::vector<std::uint8_t> write_zip(const std::vector<ZipEntry>& entries) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint32_t> offsets;
  for (const auto& e : entries) {
    // Noted before the header is written, because the central directory must point at the start of
    // the local header.
    offsets.push_back(std::uint32_t(out.size()));
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, e.method);
    // A fixed time and date, so the same entries give the same bytes on each run.
    put16(out, 0);
    put16(out, 0x21);
    put32(out, e.crc);
    // The compressed size is the true payload length, so a reader can still find the next header;
    // only the inflated size can be overridden, with the same value here and in the directory.
    put32(out, std::uint32_t(e.payload.size()));
    put32(out, e.declared_size.value_or(e.size));
    put16(out, std::uint32_t(e.name.size()));
    put16(out, 0);
    put(out, e.name);
    put(out, e.payload);
  }
  const auto directory = std::uint32_t(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The directory repeats the values of the local header, then adds where that header begins.
    put32(out, 0x02014b50);
    put16(out, 20);
    put16(out, 20);
    put16(out, 0);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, e.crc);
    put32(out, std::uint32_t(e.payload.size()));
    put32(out, e.declared_size.value_or(e.size));
    put16(out, std::uint32_t(e.name.size()));
    put16(out, 0);
    // No comment, first disk, and no internal or external attributes.
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    put32(out, offsets[i]);
    put(out, e.name);
  }
  // Measured before the end record is appended, so it covers the directory alone.
  const auto directory_size = std::uint32_t(out.size()) - directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk, then in total: the same number, as the archive is a single volume.
  put16(out, std::uint32_t(entries.size()));
  put16(out, std::uint32_t(entries.size()));
  put32(out, directory_size);
  put32(out, directory);
  put16(out, 0);
  return out;
}

// A sheet has to agree in three places: its content type, its element in the workbook, and the
// relation whose id that element names. The loop extends the three strings together and makes the
// sheet's part in the same pass.
std::vector<ZipEntry> workbook_entries(const WorkbookSpec& spec) {
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" "\n";
  const std::string main_ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string rel_ns = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  const std::string rel_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

  std::string types = head + R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                             R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                             R"(<Default Extension="xml" ContentType="application/xml"/>)"
                             R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
  std::string workbook = head + "<workbook " + main_ns + " " + rel_ns + ">" +
                         (spec.date1904 ? R"(<workbookPr date1904="1"/>)" : "<workbookPr/>") + "<sheets>";
  // Relation ids run backwards, so that sheet order can only come from <sheets>.
  std::string rels = head + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  const auto part = [&](std::string name, const std::string& data) {
    return spec.compress ? deflated(std::move(name), data) : stored(std::move(name), data);
  };
  std::vector<ZipEntry> sheets;
  const auto n = spec.sheets.size();
  for (std::size_t i = 0; i < n; ++i) {
    // rId1 and rId2 are kept for styles and shared strings. With three sheets, sheet1, sheet2 and
    // sheet3 get rId5, rId4 and rId3.
    const auto id = "rId" + std::to_string(n - i + 2);
    const auto file = "sheet" + std::to_string(i + 1) + ".xml";
    types += R"(<Override PartName="/xl/worksheets/)" + file +
             R"(" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";
    // Only the sheet name is escaped; rows, shared strings and number formats go in as they are
    // and must already be XML.
    workbook += R"(<sheet name=")" + xml_escape(spec.sheets[i].name) + R"(" sheetId=")" + std::to_string(i + 1) +
                R"(" r:id=")" + id + R"("/>)";
    rels += R"(<Relationship Id=")" + id + R"(" Type=")" + rel_type + R"(worksheet" Target="worksheets/)" + file + R"("/>)";
    // `dimensions` may be shorter than `sheets`; a sheet without one, or with an empty one, gets
    // no dimension element.
    const std::string dimension = i < spec.dimensions.size() ? spec.dimensions[i] : std::string();
    sheets.push_back(part("xl/worksheets/" + file,
                          head + "<worksheet " + main_ns + ">" +
                              (dimension.empty() ? "" : "<dimension ref=\"" + dimension + "\"/>") + "<sheetData>" +
                              spec.sheets[i].rows + "</sheetData></worksheet>"));
  }
  rels += R"(<Relationship Id="rId1" Type=")" + rel_type + R"(styles" Target="styles.xml"/>)";
  // An absolute target, where the others are relative to the workbook's folder, so a reader has to
  // resolve both forms.
  rels += R"(<Relationship Id="rId2" Type=")" + rel_type + R"(sharedStrings" Target="/xl/sharedStrings.xml"/>)";
  rels += "</Relationships>";
  workbook += "</sheets></workbook>";
  types += "</Types>";

  std::string styles = head + "<styleSheet " + main_ns + ">";
  if (!spec.num_fmts.empty()) styles += "<numFmts>" + spec.num_fmts + "</numFmts>";
  styles += "<cellXfs count=\"" + std::to_string(spec.xf_formats.size()) + "\">";
  for (int f : spec.xf_formats) styles += R"(<xf numFmtId=")" + std::to_string(f) + R"(" fontId="0"/>)";
  styles += "</cellXfs></styleSheet>";

  std::string shared = head + "<sst " + main_ns + ">";
  for (const auto& si : spec.shared) shared += "<si>" + si + "</si>";
  shared += "</sst>";

  std::vector<ZipEntry> out{part("[Content_Types].xml", types), part("xl/workbook.xml", workbook),
                            part("xl/_rels/workbook.xml.rels", rels), part("xl/styles.xml", styles),
                            part("xl/sharedStrings.xml", shared)};
  for (auto& s : sheets) out.push_back(std::move(s));
  return out;
}

std::vector<std::uint8_t> write_workbook(const WorkbookSpec& spec) { return write_zip(workbook_entries(spec)); }

}  // namespace nvs::xlsx::testing
