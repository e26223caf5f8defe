#pragma once
// Workbooks of an Elitech export written by the tests: cell XML helpers and a typical export with a
// summary sheet before its data sheet.

#include <string>
#include <vector>

#include "support/zip_writer.h"

namespace nvs::import::testing {

using xlsx::testing::SheetSpec;
using xlsx::testing::WorkbookSpec;

// A cell at `ref` ("B5"), or at the next column when `ref` is empty.
inline std::string cell_xml(const std::string& ref, const std::string& attrs, const std::string& inner) {
  return "<c" + (ref.empty() ? std::string() : " r=\"" + ref + "\"") + attrs + ">" + inner + "</c>";
}
inline std::string text_cell(const std::string& text, const std::string& ref = "") {
  return cell_xml(ref, R"( t="inlineStr")", R"(<is><t xml:space="preserve">)" + text + "</t></is>");
}
inline std::string shared_cell(int index, const std::string& ref = "") {
  return cell_xml(ref, R"( t="s")", "<v>" + std::to_string(index) + "</v>");
}
inline std::string number_cell(const std::string& v, const std::string& ref = "") {
  return cell_xml(ref, "", "<v>" + v + "</v>");
}
// Styled with cell format 1, a date-time format in the workbooks below.
inline std::string date_cell(const std::string& serial, const std::string& ref = "") {
  return cell_xml(ref, R"( s="1")", "<v>" + serial + "</v>");
}
inline std::string bool_cell(bool v, const std::string& ref = "") {
  return cell_xml(ref, R"( t="b")", v ? "<v>1</v>" : "<v>0</v>");
}
inline std::string error_cell(const std::string& code, const std::string& ref = "") {
  return cell_xml(ref, R"( t="e")", "<v>" + code + "</v>");
}
inline std::string row_xml(const std::string& cells) { return "<row>" + cells + "</row>"; }
inline std::string row_xml(int r, const std::string& cells) {
  return "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>";
}

// A workbook whose cell format 1 shows date-times.
inline WorkbookSpec dated_workbook() {
  WorkbookSpec spec;
  spec.xf_formats = {0, 22};
  return spec;
}

// Sheet "Résumé": label/value cells. Sheet "Données", whose range starts at B2: a title, an absent
// row, the header, then (position in the range: content)
//   4  2024-03-06 14:30:00 (serial)   21.5    45
//   5  "2024-03-06T14:35" (text)      "21,0"  "ERR"
//   6  a blank text
//   7  2024-03-06 14:40:00 (serial)   true
//   8  #N/A                           20
//   9  2024-03-06 14:45:00 (serial)   25      50
inline WorkbookSpec elitech_export() {
  WorkbookSpec spec = dated_workbook();
  spec.shared = {"<t>Serial Number</t>", "<t>EL123</t>", "<t>Horodatage</t>", "<t>Température(°C)</t>"};
  spec.sheets = {
      {"Résumé",
       row_xml(text_cell("S/N") + text_cell("N/A")) +
           row_xml(shared_cell(0) + text_cell("  ") + shared_cell(1)) +
           row_xml(text_cell("Modèle") + text_cell("RC-5") + text_cell("Type de capteur") +
                   text_cell("Interne")) +
           row_xml(number_cell("12") + text_cell("Intervalle d'enregistrement") + text_cell("00:05:00")) +
           row_xml(text_cell("Remarque"))},
      {"Données",
       row_xml(2, text_cell("Rapport RC-5", "B2")) +
           row_xml(4, shared_cell(2, "B4") + shared_cell(3, "C4") + text_cell("Humidité(%RH)", "D4")) +
           row_xml(
               5, date_cell("45357.6041666667", "B5") + number_cell("21.5", "C5") + number_cell("45", "D5")) +
           row_xml(6,
                   text_cell("2024-03-06T14:35", "B6") + text_cell("21,0", "C6") + text_cell("ERR", "D6")) +
           row_xml(7, text_cell(" ", "B7")) +
           row_xml(8, date_cell("45357.6111111111", "B8") + bool_cell(true, "C8")) +
           row_xml(9, error_cell("#N/A", "B9") + number_cell("20", "C9")) +
           row_xml(10, date_cell("45357.6145833333", "B10") + number_cell("25", "C10") +
                           number_cell("50", "D10"))}};
  return spec;
}

}  // namespace nvs::import::testing
