#pragma once
// A delimited document read back as a spreadsheet reads it: records end at CR LF, LF or a lone CR
// outside double quotes, cells at the separator. With `quotes`, a cell that opens with a double quote
// may hold the separator and line breaks up to its closing quote, a doubled quote standing for one;
// without, every character is taken as it is (a tab-separated text).

#include <string>
#include <string_view>
#include <vector>

namespace nvs::testing {

inline std::vector<std::vector<std::string>> read_csv_cells(std::string_view text, char separator,
                                                            bool quotes = true) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (quotes && c == '"' && cell.empty()) {
      quoted = true;
    } else if (c == separator) {
      record.push_back(std::move(cell));
      cell.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      record.push_back(std::move(cell));
      cell.clear();
      records.push_back(std::move(record));
      record.clear();
    } else {
      cell += c;
    }
  }
  if (!cell.empty() || !record.empty()) {
    record.push_back(std::move(cell));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace nvs::testing
