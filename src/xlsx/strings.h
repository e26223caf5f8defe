#pragma once
// The texts of workbook parts: white space and numbers as the parts write them, the "_xHHHH_"
// units of cell texts, shared and inline strings (plain or rich), and the shared-string table.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "xlsx/archive.h"
#include "xlsx/budget.h"
#include "xlsx/xlsx_reader.h"
#include "xlsx/xml_part.h"

namespace nvs::xlsx {

// Without the spaces, tabs and line ends around it.
inline std::string_view trim_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}
// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// A whole unsigned number, white space around it allowed; none otherwise.
template <class T>
std::optional<T> parse_uint(std::string_view s) {
  T v{};
  s = trim_space(s);
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first `n` bytes, for a description.
inline std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// A cell text with its "_xHHHH_" code units decoded (surrogate pairs joined, strays replaced),
// appended to `out`; never longer than the text.
void append_unescaped(std::string& out, std::string_view text);
std::string unescape_text(std::string text);

// Collects the text of a shared or inline string: its <t>, or the <t> of every rich-text run,
// phonetic runs left out.
class RichText {
 public:
  // `depth`: the depth of the string's own element.
  void begin(std::size_t depth);
  // Every event inside the string's element.
  void on_event(const XmlEvent& e);
  // The text as written, its "_xHHHH_" units not decoded yet.
  const std::string& raw() const { return text_; }
  std::size_t size() const { return text_.size(); }

 private:
  std::size_t depth_ = 0, t_depth_ = 0;
  bool in_run_ = false, collecting_ = false;
  std::string text_;
};

// Every shared string one after the other, and where each ends.
struct SharedStrings {
  std::string text;
  std::vector<std::uint32_t> ends;

  std::size_t size() const { return ends.size(); }
  std::string_view at(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
  std::uint64_t bytes() const { return text.capacity() + ends.capacity() * sizeof(std::uint32_t); }
};

// Reads the table of part `part` into `table` (left as it was when the archive has no such part),
// its memory held to `memory` as it grows, the count the part announces serving only to size it.
Result<void, XlsxError> read_shared_strings(Archive& archive, const std::string& part, const Limits& limits,
                                            HeldMemory& memory, SharedStrings& table);

}  // namespace nvs::xlsx
