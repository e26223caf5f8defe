/*
 * Reads a delimited logger export in up to two attempts: with the columns named by a header line,
 * then, if that yields no row, with columns deduced from the first line holding a date followed by
 * a number. Delimiter, header and layout are found in a listed head of the text; a RowReader then
 * takes the rows from those lines and from a walk over the remainder. The lines above a header
 * supply the serial and the sample interval. The label and layout functions also serve format
 * detection, so loosening one widens both.
 */
#include "import/elitech_text.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/json_read.h"
#include "core/utf8.h"
#include "import/date_order.h"
#include "import/headings.h"
#include "import/parsing.h"
#include "import/row_reader.h"

namespace nvs::import {

namespace {

// The order settles ties in guess_delimiter: an earlier candidate keeps its place against a later
// one with the same score.
constexpr char32_t kCandidates[] = {U'\t', U';', U',', U'|'};
constexpr std::string_view kTimestampWords[] = {"time",     "date",     "heure", "horodat", "timestamp",
                                                "datetime", "temps",    "时间",  "日期"};
constexpr std::string_view kTemperatureExclusions[] = {"hum", "rh", "dew", "point de rosée"};
constexpr std::string_view kTemperatureWords[] = {"temp",        "°c",  "℃",  "temperature",
                                                  "température", "温度", "t(", "t ("};
constexpr std::string_view kHumidityWords[] = {"hum", "rh", "%rh", "humidité", "humidity", "湿度"};
constexpr std::string_view kSerialKeys[] = {"serial number", "numéro de série", "numero de serie",
                                            "serial",        "device id",       "logger id",
                                            "instrument id", "s/n",             "sn"};
constexpr std::string_view kIntervalKeys[] = {"log interval",
                                              "sample interval",
                                              "sampling interval",
                                              "record interval",
                                              "intervalle d'enregistrement",
                                              "intervalle",
                                              "interval",
                                              "période",
                                              "periode"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

std::string delimiter_to_text(char32_t delimiter) {
  if (delimiter == U'\t') return "TAB";
  return utf8_of(delimiter);
}

bool is_timestamp_label(std::string_view label) { return contains_any(utf8::lowercase(label), kTimestampWords); }

bool is_temperature_label(std::string_view label) {
  const std::string lower = utf8::lowercase(label);
  // Exclusions come first because such labels may also hold a temperature word: "Dew point temp"
  // contains "temp" but is not the measured temperature.
  if (contains_any(lower, kTemperatureExclusions)) return false;
  std::size_t start = 0;
  while (start < lower.size()) {
    const auto ch = utf8::decode_at(lower, start);
    if (!ch.valid || !utf8::is_white_space(ch.code)) break;
    start += ch.length;
  }
  // "Temps" is French for time yet contains "temp"; without this test a time column would be taken
  // for the temperature.
  if (std::string_view(lower).substr(start).starts_with("temps")) return false;
  if (contains_any(lower, kTemperatureWords)) return true;
  // A lone "t" must be the whole label: as a searched word it would match almost any label with
  // that letter.
  return lower == "t";
}

bool is_humidity_label(std::string_view label) { return contains_any(utf8::lowercase(label), kHumidityWords); }

// Scores each candidate by the largest number of lines it cuts into the same number of pieces,
// ignoring lines it does not cut. Ten lines like "2024-05-01;21,5;40,2" give three pieces with ';'
// and also with ',': both score 10, and ';' wins by standing first. When nothing cuts a line, the
// answer is a tab.
char32_t guess_delimiter(const std::vector<std::string_view>& lines) {
  const std::size_t n = std::min(lines.size(), kDelimiterGuessLines);
  char32_t best = U'\t';
  std::size_t best_score = 0;
  for (char32_t candidate : kCandidates) {
    std::map<std::size_t, std::size_t> by_pieces;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t pieces = count_fields(lines[i], candidate);
      if (pieces > 1) ++by_pieces[pieces];
    }
    std::size_t score = 0;
    for (const auto& [pieces, count] : by_pieces) score = std::max(score, count);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

std::optional<HeaderLine> find_header_line(const std::vector<std::string_view>& lines, char32_t delimiter) {
  const std::size_t n = std::min(lines.size(), kHeaderSearchLines);
  for (std::size_t i = 0; i < n; ++i) {
    auto fields = split_fields(lines[i], delimiter);
    // A title such as "Temperature over time" holds both kinds of word in one field; asking for
    // two fields keeps it from passing as the header.
    if (fields.size() < 2) continue;
    bool ts = false, temp = false;
    for (const auto& f : fields) {
      ts = ts || is_timestamp_label(f);
      temp = temp || is_temperature_label(f);
    }
    if (ts && temp) return HeaderLine{i, std::move(fields)};
  }
  return std::nullopt;
}

// The first matching label wins for each role. "Date", "Time", "Temperature" give date 0, time 1
// and temperature 2. "Date/Time" is refused as date and as time because it holds both words, so it
// ends up as the single timestamp column. Humidity is optional; without a temperature or any
// timestamp there is no layout.
std::optional<ResolvedColumns> resolve_columns(const std::vector<std::string>& labels) {
  std::optional<std::uint64_t> temperature, humidity, date, time, timestamp;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string lower = utf8::lowercase(labels[i]);
    if (!temperature && is_temperature_label(labels[i])) temperature = i;
    if (!humidity && is_humidity_label(labels[i])) humidity = i;
    if (!date && (contains(lower, "date") || contains(lower, "日期")) && !contains(lower, "time") &&
        !contains(lower, "heure"))
      date = i;
    if (!time && (contains(lower, "time") || contains(lower, "heure") || contains(lower, "时间")) &&
        !contains(lower, "date"))
      time = i;
    if (!timestamp && is_timestamp_label(labels[i])) timestamp = i;
  }
  if (!temperature) return std::nullopt;
  ResolvedColumns r;
  r.temperature_column = *temperature;
  r.humidity_column = humidity;
  // The two can be the same column: "日期时间" holds both Chinese words and passes both tests above.
  // It must then be read as a single timestamp column.
  if (date && time && *date != *time) {
    r.timestamp = DateAndTimeColumns{*date, *time};
  } else if (timestamp) {
    r.timestamp = SingleColumn{*timestamp};
  } else {
    return std::nullopt;
  }
  return r;
}

// Looks for the first field that reads as a date and has a number somewhere to its right.
// "2024-05-01", "12:30:00", "21.5" gives date 0, time 1 and temperature 2. Humidity is left unset,
// as position alone does not tell it.
std::optional<ResolvedColumns> positional_layout(const std::vector<std::string>& fields) {
  // next_number[i]: the first field from i on that reads as a number (fields.size() when none),
  // so that a long line costs one pass rather than one per candidate timestamp.
  std::vector<std::size_t> next_number(fields.size() + 1, fields.size());
  // Filled from the right, since each entry borrows its neighbour's; the extra last slot holds the
  // "none" value.
  for (std::size_t i = fields.size(); i-- > 0;)
    next_number[i] = parse_numeric_value(fields[i]) ? i : next_number[i + 1];
  for (std::size_t k = 0; k < fields.size(); ++k) {
    // The day-first order is only a way to test the cell: the layout keeps the column, not the
    // date read here.
    const auto when = parse_datetime_cell(fields[k], store::DateOrder::DayFirst);
    if (!when) continue;
    ResolvedColumns r;
    std::size_t search = k + 1;
    // Midnight suggests a date without a time. A full timestamp may also fall at midnight, so the
    // next field must read as a time before the two are paired.
    const bool midnight = when->nanos == 0 && day_number(when->seconds) * kSecondsPerDay == when->seconds;
    if (midnight && k + 1 < fields.size() && parse_time_text(fields[k + 1])) {
      r.timestamp = DateAndTimeColumns{k, k + 1};
      search = k + 2;
    } else {
      r.timestamp = SingleColumn{k};
    }
    // With no number to the right, the next field that reads as a date gets its turn.
    if (search < fields.size() && next_number[search] < fields.size()) {
      r.temperature_column = next_number[search];
      return r;
    }
  }
  return std::nullopt;
}

namespace {

// Lines listed for the layout search: enough for the delimiter guess, the header search and the
// positional scan after it.
constexpr std::size_t kListedHeadLines = kDelimiterGuessLines + kHeaderSearchLines + 1 + kPositionalScanLines;

constexpr RowWording kWording{"", nullptr, &unreadable_temperature_reason, true, true};

// `heading` is the header line's fields, also when the columns were found by position below it;
// `units` the units line under it, or empty.
RowColumns columns_of(const DetectedLayout& layout, char32_t delimiter, const std::vector<std::string>& heading,
                      const std::vector<std::string>& units) {
  RowColumns columns;
  // The units or the heading of the temperature may name °F; a comma file's wider lines may hold
  // decimal commas.
  if (!layout.header_labels.empty()) {
    HeadingUnit named = heading_unit({&units, &heading}, layout.temperature_column);
    columns.temperature_unit = named.unit;
    columns.temperature_heading = std::move(named.heading);
  }
  if (delimiter == U',' && !heading.empty()) columns.heading_width = heading.size();
  if (const auto* d = std::get_if<DateAndTimeColumns>(&layout.timestamp)) {
    columns.date = d->date;
    columns.time = d->time;
  } else {
    // A single timestamp column goes into `date` and leaves `time` unset.
    columns.date = std::get<SingleColumn>(layout.timestamp).column;
  }
  columns.temperature = layout.temperature_column;
  columns.humidity = layout.humidity_column;
  return columns;
}

// The rows from line `first_index` (0-based) on, in one walk over the text: the listed lines, then
// the text after them. Also answers the number of lines of the text.
std::pair<ParsedImport, std::size_t> parse_text_rows(std::string_view text, const TextHead& head,
                                                     std::size_t first_index, char32_t delimiter,
                                                     const DetectedLayout& layout,
                                                     const std::vector<std::string>& heading,
                                                     const std::vector<std::string>& units = {}) {
  const auto& lines = head.lines;
  // The pointer difference is the byte offset of the first row; it holds only while the listed
  // lines are views into this same `text`. It serves the estimate of expected lines, not the
  // reading itself.
  const std::size_t from =
      first_index < lines.size() ? static_cast<std::size_t>(lines[first_index].data() - text.data()) : head.rest;
  RowReader reader(delimiter, columns_of(layout, delimiter, heading, units), kWording, expected_lines(text, from));
  // Line numbers given to the reader count from 1 over the whole text, so the walk below goes on
  // at lines.size() + 1.
  for (std::size_t i = first_index; i < lines.size(); ++i) reader.read(i + 1, lines[i]);
  // Starts from all the listed lines, including those above the first row, so the total is that of
  // the text and not of the rows.
  std::size_t total = lines.size();
  walk_lines(text, head.rest, lines.size() + 1, [&](std::uint64_t number, std::string_view line) {
    reader.read(number, line);
    ++total;
    return true;
  });
  return {reader.finish(), total};
}

}  // namespace

// Tries "key: value" first, cutting at the first colon, so "Start: 2024-05-01 12:30" keeps its
// time whole in the value. A letter is required before the colon, which sends a line starting with
// "12:30" on to the delimiter split. The value may come back empty; read_metadata passes over such
// pairs.
std::optional<MetadataPair> next_metadata_pair(std::string_view line, char32_t delimiter) {
  MetadataPair pair;
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && contains_letter(line.substr(0, colon))) {
    pair.key = std::string(trim_ws(line.substr(0, colon)));
    pair.value = std::string(trim_ws(line.substr(colon + 1)));
  } else {
    auto fields = split_fields(line, delimiter);
    if (fields.size() < 2 || fields[0].empty() || !contains_letter(fields[0])) return std::nullopt;
    pair.key = fields[0];
    pair.value = fields[1];
  }
  // The key tables are in lower case and compared as they stand; the value keeps its own case.
  pair.key = std::string(trim_ws(utf8::lowercase(pair.key)));
  return pair;
}

namespace {

// The header line number and labels are left for the caller to add, since a layout found by
// position has none.
DetectedLayout layout_of(char32_t delimiter, const ResolvedColumns& cols) {
  DetectedLayout layout;
  layout.delimiter = delimiter_to_text(delimiter);
  layout.timestamp = cols.timestamp;
  layout.temperature_column = cols.temperature_column;
  layout.humidity_column = cols.humidity_column;
  return layout;
}

// `end` is exclusive, so the header line itself is not taken for metadata.
void read_metadata(ElitechTextParse& result, const std::vector<std::string_view>& lines, std::size_t end,
                   char32_t delimiter) {
  std::vector<MetadataPair> pairs;
  for (std::size_t i = 0; i < end; ++i) {
    const std::string_view t = trim_ws(lines[i]);
    if (t.empty()) continue;
    result.header_lines.push_back(quoted_excerpt(t));  // shown, never read again
    if (auto p = next_metadata_pair(t, delimiter)) pairs.push_back(std::move(*p));
  }
  // Keys in the outer loop make the table's order a priority: a "serial number" line further down
  // beats a "device id" line above it. Within one key the first non-empty value wins.
  for (auto key : kSerialKeys) {
    for (const auto& p : pairs) {
      if (contains(p.key, key) && !p.value.empty()) {
        result.logger_serial = p.value;
        break;
      }
    }
    if (result.logger_serial) break;
  }
  // Set on the first non-empty value, whatever the parser makes of it: an interval that cannot be
  // read ends the search too, and later keys are not tried.
  bool found = false;
  for (auto key : kIntervalKeys) {
    for (const auto& p : pairs) {
      if (contains(p.key, key) && !p.value.empty()) {
        result.sample_interval_seconds = parse_sample_interval(p.value);
        found = true;
        break;
      }
    }
    if (found) break;
  }
}

}  // namespace

Result<ElitechTextParse, ImportError> parse_elitech_text(std::string_view text) {
  // Only the first lines are listed (the layout is found there); the rows are read walking the text.
  const TextHead head = list_head(text, kListedHeadLines);
  const std::vector<std::string_view>& lines = head.lines;
  // Tested first, so that a blank text is reported as empty and not as a text without data rows.
  if (all_blank(text, head)) return err(ImportError::of(ImportError::Kind::EmptyFile));
  ElitechTextParse result;

  const char32_t delimiter = guess_delimiter(lines);
  const auto header = find_header_line(lines, delimiter);
  // Keeps the line count of whichever attempt walked the text, sparing another count for the error
  // at the end.
  std::optional<std::size_t> total_lines;
  if (header) {
    if (auto cols = resolve_columns(header->fields)) {
      DetectedLayout layout = layout_of(delimiter, *cols);
      layout.header_line_number = header->index + 1;
      for (const auto& label : header->fields) layout.header_labels.push_back(quoted_excerpt(label));  // shown
      // A units line under the header names the columns with it; it holds no row.
      std::vector<std::string> units;
      if (header->index + 1 < lines.size()) units = split_fields(lines[header->index + 1], delimiter);
      // Cleared units do double duty: they start the rows right under the header and give the
      // columns no unit. With the header at index 4, rows start at index 5, or at 6 when a units
      // line is there.
      if (!is_units_line(units)) units.clear();
      const std::size_t first = header->index + (units.empty() ? 1 : 2);
      auto [parsed, total] = parse_text_rows(text, head, first, delimiter, layout, header->fields, units);
      total_lines = total;
      // `result` is filled only once rows exist, so a header whose columns give nothing leaves no
      // trace before the second attempt.
      if (!parsed.rows.empty()) {
        result.parsed = std::move(parsed);
        result.layout = std::move(layout);
        result.total_lines = total;
        read_metadata(result, lines, header->index, delimiter);
        return result;
      }
    }
  }

  // A header that failed is still stepped over; without one the scan starts at the first line.
  const std::size_t start = header ? header->index + 1 : 0;
  const std::size_t end = std::min(lines.size(), start + kPositionalScanLines);
  std::vector<std::string> fields;
  for (std::size_t i = start; i < end; ++i) {
    if (is_blank(lines[i])) continue;
    split_fields_into(lines[i], delimiter, fields);
    if (fields.size() < 2) continue;
    const auto cols = positional_layout(fields);
    if (!cols) continue;
    DetectedLayout layout = layout_of(delimiter, *cols);
    layout.positional_fallback = true;
    // Reads from `start`, not from line i: the lines the scan passed over are also offered to the
    // reader under the layout found here.
    auto [parsed, total] = parse_text_rows(text, head, start, delimiter, layout, header ? header->fields : std::vector<std::string>{});
    total_lines = total;
    // Only the first layout found by position is tried; if it reads no row, the import fails
    // rather than walking the text again for each later line.
    if (parsed.rows.empty()) break;
    result.parsed = std::move(parsed);
    result.layout = std::move(layout);
    result.total_lines = total;
    // Without a header the end is 0, so header lines, serial and interval stay empty.
    read_metadata(result, lines, header ? header->index : 0, delimiter);
    return result;
  }
  return err(ImportError::no_data_rows(total_lines ? *total_lines : count_lines(text, head)));
}

}  // namespace nvs::import
