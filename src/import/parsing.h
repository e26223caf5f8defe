#pragma once
// Lenient text primitives shared by the file readers: text preparation, lines and fields, and the
// readers of measured values, dates, times of day, date-times and sample intervals. Every reader
// answers a value or nothing; none fails with a message.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model.h"
#include "core/time_format.h"

namespace nvs::import {

// A time of day in whole seconds.
struct TimeOfDay {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// The text without Unicode white space at either end (looks only at the ends).
std::string_view trim_ws_slow(std::string_view text);
inline std::string_view trim_ws(std::string_view text) {
  // Most cells start and end with a visible ASCII character: nothing to trim.
  if (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    const auto last = static_cast<unsigned char>(text.back());
    if (first > ' ' && first < 0x80 && last > ' ' && last < 0x80) return text;
  }
  return trim_ws_slow(text);
}

// Cuts `text` at every `sep`: stores at most `max` parts in `out` and answers the number of parts.
std::size_t split_parts(std::string_view text, char sep, std::string_view* out, std::size_t max);

// The text without leading byte-order marks, with every CR LF and lone CR written as LF.
std::string normalize_text(std::string_view text);

// Lines of a prepared text (views into it); a final LF gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view prepared);

// The lines `split_lines(normalize_text(text))` gives, as views into `text` itself: no copy.
std::vector<std::string_view> split_raw_lines(std::string_view text);

// True when the line holds nothing but white space.
inline bool is_blank(std::string_view line) { return trim_ws(line).empty(); }

// Calls `visit(number, line)` for every line from the one at byte `offset` of `text`, numbered from
// `first_number`, until `visit` answers false; lines cut as split_raw_lines cuts them. Answers the
// offset of the first line not visited (the text's size at its end).
template <class Visit>
std::size_t walk_lines(std::string_view text, std::size_t offset, std::uint64_t first_number, Visit&& visit) {
  const char* p = text.data() + offset;
  const char* const end = text.data() + text.size();
  std::uint64_t number = first_number;
  while (p < end) {
    // The line ends at its first CR or LF: LF found first, then any CR before it.
    const auto rest = static_cast<std::size_t>(end - p);
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', rest));
    if (!lf) lf = end;
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(lf - p)));
    const char* stop = cr ? cr : lf;
    if (!visit(number++, std::string_view(p, static_cast<std::size_t>(stop - p))))
      return static_cast<std::size_t>(p - text.data());
    if (stop == end) break;
    if (*stop == '\r' && stop + 1 < end && stop[1] == '\n') ++stop;
    p = stop + 1;
  }
  return text.size();
}

// The first lines of a text (after its byte-order marks) as views into it, and where the rest
// starts: a long text is walked without listing every line.
struct TextHead {
  std::vector<std::string_view> lines;
  std::size_t rest = 0;
};
TextHead list_head(std::string_view text, std::size_t max_lines);
// The number of lines of the text: those of the head and those after it.
std::size_t count_lines(std::string_view text, const TextHead& head);
// True when no line of the text holds anything but white space.
bool all_blank(std::string_view text, const TextHead& head);

// Fields a reader takes from one line, far beyond any logger, weather or spreadsheet export: the
// fields of a wider line (a hostile one of millions) are never all listed. Such a line is no heading,
// its fields past this many are not looked at, and it gives no row.
inline constexpr std::size_t kMaxLineFields = 10'000;

// Fields of a line cut at every `delimiter` outside double quotes: a field that opens with a double
// quote may hold the delimiter up to its closing quote, and a doubled quote inside stands for one.
// Each field is trimmed, its quotes removed, trimmed again. At most the first kMaxLineFields.
std::vector<std::string> split_fields(std::string_view line, char32_t delimiter);
// The same into `out` (cleared first), keeping its storage.
void split_fields_into(std::string_view line, char32_t delimiter, std::vector<std::string>& out);
// The same as views into `line`, or into `scratch` for fields with doubled quotes (valid until the
// next call with the same `scratch`); at most the first `max_fields` fields.
void split_field_views(std::string_view line, char32_t delimiter, std::vector<std::string_view>& out,
                       std::string& scratch, std::size_t max_fields = SIZE_MAX);
// The number of fields of the line, all of them, counted without listing them.
std::size_t count_fields(std::string_view line, char32_t delimiter);

// Lines to expect from byte `offset` of `text` to its end, from the length of the non-blank lines
// among the next ones: rows reserved at once are never moved while they grow. 0 when those lines
// are all blank.
std::size_t expected_lines(std::string_view text, std::size_t offset);

// A finite number in the plain decimal syntax: sign, digits with an optional point, optional
// exponent. No hexadecimal, no infinity, no NaN.
std::optional<double> parse_plain_decimal(std::string_view text);

// The scale a temperature is written in, when the text says.
enum class TemperatureUnit { Unstated, Celsius, Fahrenheit };

// The value of a cell; `unit` is set to the scale of the first temperature suffix cut off it, and
// left as it is when the cell has none.
std::optional<double> parse_numeric_value(std::string_view cell, TemperatureUnit& unit);
inline std::optional<double> parse_numeric_value(std::string_view cell) {
  TemperatureUnit unit = TemperatureUnit::Unstated;
  return parse_numeric_value(cell, unit);
}

// A cell read as `parse_numeric_value` reads it, with the scale its unit suffix names.
struct TemperatureCell {
  double value = 0;
  TemperatureUnit unit = TemperatureUnit::Unstated;
};
std::optional<TemperatureCell> parse_temperature_cell(std::string_view cell);

// The temperatures a correction accepts, in °C; an import leaves out rows outside them.
inline constexpr double kPlausibleMinCelsius = -90;
inline constexpr double kPlausibleMaxCelsius = 70;
bool plausible_celsius(double value);
// The warning reason of a temperature outside them, naming the 1-based column and the cell's text.
std::string implausible_temperature_reason(std::uint64_t column_number, std::string_view cell);
// The warning reason of a temperature cell that is not a number.
std::string unreadable_temperature_reason(std::uint64_t column_number, std::string_view cell);
// The separator of a date's parts: the first of '-', '/' and '.' the text holds, in this priority;
// 0 when it holds none.
char date_separator(std::string_view text);
std::optional<CivilDate> parse_date_text(std::string_view text, store::DateOrder order);
std::optional<TimeOfDay> parse_time_text(std::string_view text);
std::optional<NaiveDateTime> parse_datetime_cell(std::string_view cell, store::DateOrder order);
std::optional<NaiveDateTime> parse_date_and_time_cells(std::string_view date_cell, std::string_view time_cell,
                                                       store::DateOrder order);

// The last date text read and its result, for readers whose consecutive rows share their date.
struct DateTextCache {
  std::string text;
  std::optional<CivilDate> date;
  store::DateOrder order = store::DateOrder::DayFirst;
  bool filled = false;
  bool order_dependent = false;  // the other order reads another date
  std::int64_t days = 0;         // of `date`, since 1970-01-01
  std::uint64_t fills = 0;       // times a new text was read
};
std::optional<CivilDate> parse_date_text(std::string_view text, store::DateOrder order, DateTextCache& cache);
std::optional<NaiveDateTime> parse_datetime_cell(std::string_view cell, store::DateOrder order, DateTextCache& cache);
std::optional<NaiveDateTime> parse_date_and_time_cells(std::string_view date_cell, std::string_view time_cell,
                                                       store::DateOrder order, DateTextCache& cache);
// Whole seconds, halves rounded away from zero.
std::optional<std::int64_t> parse_sample_interval(std::string_view text);

// The words of the text, split on runs of Unicode white space.
std::vector<std::string> collect_whitespace_tokens(std::string_view text);
std::string replace_char_with_text(std::string_view text, char32_t c, std::string_view replacement);

// Unicode alphabetic test of any character of the text.
bool contains_letter(std::string_view text);
// UTF-8 form of one character.
std::string utf8_of(char32_t c);


// The date-time of a date at a time of day; none outside the representable years.
std::optional<NaiveDateTime> naive_at(CivilDate date, TimeOfDay time);

}  // namespace nvs::import
