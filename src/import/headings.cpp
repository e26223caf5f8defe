/*
 * Interprets the text around column headings, either a whole line at a time or one heading at a
 * time. The line tests build on is_label_line, which rules out data rows before anything is read
 * into the names. The tests for extremes and outdoor air compare whole words, so "Thigh" does not
 * count as "hi". No state is kept between calls.
 */
#include "import/headings.h"

#include <glib.h>

#include <algorithm>

#include "core/utf8.h"
#include "import/celsius_reader.h"
#include "import/elitech_text.h"

namespace nvs::import {

namespace {

// The words of a heading, lower-cased: runs of letters and digits, also cut where a lower-case
// ASCII letter meets an upper-case one ("MaxTemp" gives "max", "temp").
std::vector<std::string> heading_words(std::string_view heading) {
  std::vector<std::string> words;
  std::string word;
  bool last_lower = false;
  const auto close = [&] {
    if (!word.empty()) words.push_back(utf8::lowercase(word));
    word.clear();
  };
  // The step is the decoded length, so the loop relies on decode_at giving at least 1, even for an
  // invalid byte.
  for (std::size_t i = 0; i < heading.size();) {
    const auto ch = utf8::decode_at(heading, i);
    const bool alnum = ch.valid && g_unichar_isalnum(static_cast<gunichar>(ch.code));
    const bool upper = ch.code >= 'A' && ch.code <= 'Z';
    // Only a lower-case to upper-case step cuts inside a run: "TempMAX" gives "temp", "max", while
    // "TMAX" stays "tmax". Invalid bytes end a word just as punctuation does.
    if (!alnum || (upper && last_lower)) close();
    if (alnum) word.append(heading.substr(i, ch.length));
    last_lower = ch.code >= 'a' && ch.code <= 'z';
    i += ch.length;
  }
  close();
  return words;
}

// The words arrive lower-cased and are compared for equality, so table entries must be lower-case
// too.
template <std::size_t N>
bool has_word(std::string_view heading, const std::string_view (&table)[N]) {
  const auto words = heading_words(heading);
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return std::find(std::begin(table), std::end(table), w) != std::end(table);
  });
}

constexpr std::string_view kExtremeWords[] = {
    "hi",      "high",   "highest", "lo",      "low",      "lowest",  "max",     "maxi",  "maximum", "maximal",
    "maximale", "maxima", "min",     "mini",    "minimum",  "minimal", "minimale", "minima", "tmax",   "tmin",
    "tx",      "tn",     "peak"};
// Accents are not folded in the comparison, which is why the accented and the plain spellings are
// both listed.
constexpr std::string_view kOutdoorWords[] = {"out",        "outdoor",    "outside",    "air",
                                              "ext",        "exterior",   "extérieur",  "extérieure",
                                              "exterieur",  "exterieure", "extérieurs", "exterieurs"};

}  // namespace

bool names_scale(std::string_view cell) { return unit_named_by(cell) != TemperatureUnit::Unstated; }

// A line with no cells passes, so callers that need actual names must test for them as well.
bool is_label_line(const std::vector<std::string>& line) {
  return std::none_of(line.begin(), line.end(),
                      [](const std::string& c) { return is_timestamp_label(c) || parse_numeric_value(c); });
}

bool is_units_line(const std::vector<std::string>& line) {
  return is_label_line(line) && std::any_of(line.begin(), line.end(), [](const std::string& c) {
           return names_scale(c) || is_humidity_label(c);
         });
}

bool stands_over(const std::vector<std::string>& above, const std::vector<std::string>& row,
                 std::size_t timestamp_column) {
  if (!is_label_line(above)) return false;
  std::size_t names = 0;
  for (std::size_t i = 0; i < above.size(); ++i) {
    if (trim_ws(above[i]).empty()) continue;
    // Blank cells were skipped above, so a blank over the timestamp column is accepted. With the
    // timestamp in column 0, {"", "Hi", "Low"} over three headings counts two names and passes;
    // {"", "Hi"} counts one and does not.
    if (i >= row.size() || i == timestamp_column) return false;
    ++names;
  }
  return names >= 2;
}

std::string join_names(std::span<const std::string_view> names) {
  std::string out;
  for (const std::string_view name : names) {
    const std::string_view t = trim_ws(name);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

bool names_interval_extreme(std::string_view heading) { return has_word(heading, kExtremeWords); }

bool names_outdoor_air(std::string_view heading) { return has_word(heading, kOutdoorWords); }

HeadingUnit heading_unit(std::initializer_list<const std::vector<std::string>*> lines, std::size_t column) {
  for (const auto* line : lines) {
    // A line may be null or too short to reach the column; the next one then decides. Once a cell
    // names a scale the search ends, so a units cell "°F" given first wins over a heading "Temp
    // (°C)".
    if (!line || column >= line->size()) continue;
    const std::string& cell = (*line)[column];
    const TemperatureUnit unit = unit_named_by(cell);
    if (unit != TemperatureUnit::Unstated) return {unit, cell};
  }
  return {};
}

}  // namespace nvs::import
