#pragma once
// The ElitechLog workbook export of the workbook benchmarks, and its floor: libzip inflating every
// part chunk by chunk into expat, whose callbacks count the cells that hold a value.

#include <expat.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "elitech_sample.h"
#include "support/zip_writer.h"

namespace nvs::bench {

namespace zw = nvs::xlsx::testing;

// An ElitechLog export: a summary sheet, then the data sheet with numbered rows, the time as a
// shared string, the temperature and the humidity, every cell with its reference and style; with
// `claimed`, each sheet states its range (<dimension>).
inline std::vector<std::uint8_t> elitech_export(std::size_t rows, bool claimed = false) {
  zw::WorkbookSpec spec;
  spec.xf_formats = {0, 1, 2};
  spec.num_fmts = R"(<numFmt numFmtId="2" formatCode="0.0"/>)";
  spec.shared = {"<t>No.</t>", "<t>Time</t>", "<t>Temperature(°C)</t>", "<t>Humidity(%RH)</t>"};
  std::string data = R"(<row r="1" spans="1:4"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>)"
                     R"(<c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c></row>)";
  data.reserve(rows * 170);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t t = kElitechStart + static_cast<std::int64_t>(i) * 60;
    spec.shared.push_back("<t>" + nvs::format_utc_pattern(nvs::UtcInstant{t, 0}, "%Y-%m-%d %H:%M:%S") +
                          "</t>");
    const std::string r = std::to_string(i + 2);
    char temp[32];
    std::snprintf(temp, sizeof temp, "%.1f", elitech_temperature_at(i));
    data += "<row r=\"" + r + "\" spans=\"1:4\"><c r=\"A" + r + "\" s=\"1\"><v>" + std::to_string(i + 1) +
            "</v></c><c r=\"B" + r + "\" t=\"s\"><v>" + std::to_string(i + 4) + "</v></c><c r=\"C" + r +
            "\" s=\"2\"><v>" + temp + "</v></c><c r=\"D" + r + "\" s=\"1\"><v>" +
            std::to_string(60 + i % 35) + "</v></c></row>";
  }
  spec.sheets = {{"Résumé", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Serial Number</t></is></c>)"
                            R"(<c r="B1" t="inlineStr"><is><t>EL0001</t></is></c></row>)"
                            R"(<row r="2"><c r="A2" t="inlineStr"><is><t>Log Interval</t></is></c>)"
                            R"(<c r="B2" t="inlineStr"><is><t>1 min</t></is></c></row>)"},
                 {"Données", std::move(data)}};
  if (claimed) spec.dimensions = {"A1:B2", "A1:D" + std::to_string(rows + 1)};
  return zw::write_workbook(spec);
}

// Floor: every part inflated by libzip in chunks fed to expat; the cells holding a value counted.
struct CellCount {
  std::size_t cells = 0;
  bool in_cell = false, valued = false;
};

inline void XMLCALL floor_start(void* data, const XML_Char* name, const XML_Char**) {
  auto& c = *static_cast<CellCount*>(data);
  if (std::strcmp(name, "c") == 0) {
    c.in_cell = true;
    c.valued = false;
  } else if (c.in_cell && (std::strcmp(name, "v") == 0 || std::strcmp(name, "is") == 0)) {
    c.valued = true;
  }
}

inline void XMLCALL floor_end(void* data, const XML_Char* name) {
  auto& c = *static_cast<CellCount*>(data);
  if (std::strcmp(name, "c") != 0) return;
  c.cells += c.valued;
  c.in_cell = false;
}

inline std::size_t floor_cells(const std::vector<std::uint8_t>& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  check(zip != nullptr, "floor: zip");
  CellCount count;
  const auto entries = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    check(file != nullptr, "floor: open");
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &count);
    XML_SetElementHandler(parser, floor_start, floor_end);
    for (;;) {
      void* buf = XML_GetBuffer(parser, 1 << 16);
      const zip_int64_t n = zip_fread(file, buf, 1 << 16);
      check(n >= 0, "floor: inflate");
      check(XML_ParseBuffer(parser, static_cast<int>(n), n == 0) == XML_STATUS_OK, "floor: xml");
      if (n == 0) break;
    }
    XML_ParserFree(parser);
    zip_fclose(file);
  }
  zip_discard(zip);
  return count.cells;
}

}  // namespace nvs::bench
