#include "import/elitech_text.h"

#include <algorithm>
#include <map>

#include "core/utf8.h"
#include "import/date_order.h"
#include "import/parsing.h"

namespace nvs::import {

namespace {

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

bool is_blank(std::string_view line) { return trim_ws(line).empty(); }

std::uint64_t widest_column(const DetectedLayout& layout) {
  std::uint64_t w = layout.temperature_column;
  if (const auto* s = std::get_if<SingleColumn>(&layout.timestamp)) w = std::max(w, s->column);
  if (const auto* d = std::get_if<DateAndTimeColumns>(&layout.timestamp)) w = std::max({w, d->date, d->time});
  if (layout.humidity_column) w = std::max(w, *layout.humidity_column);
  return w;
}

std::uint64_t date_column(const DetectedLayout& layout) {
  if (const auto* s = std::get_if<SingleColumn>(&layout.timestamp)) return s->column;
  return std::get<DateAndTimeColumns>(layout.timestamp).date;
}

std::string quote(std::string_view s) { return "« " + std::string(s) + " »"; }


}  // namespace

std::string delimiter_to_text(char32_t delimiter) {
  if (delimiter == U'\t') return "TAB";
  return utf8_of(delimiter);
}

bool is_timestamp_label(std::string_view label) { return contains_any(utf8::lowercase(label), kTimestampWords); }

bool is_temperature_label(std::string_view label) {
  const std::string lower = utf8::lowercase(label);
  if (contains_any(lower, kTemperatureExclusions)) return false;
  std::size_t start = 0;
  while (start < lower.size()) {
    const auto ch = utf8::decode_at(lower, start);
    if (!ch.valid || !utf8::is_white_space(ch.code)) break;
    start += ch.length;
  }
  if (std::string_view(lower).substr(start).starts_with("temps")) return false;
  if (contains_any(lower, kTemperatureWords)) return true;
  return lower == "t";
}

bool is_humidity_label(std::string_view label) { return contains_any(utf8::lowercase(label), kHumidityWords); }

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
  if (date && time && *date != *time) {
    r.timestamp = DateAndTimeColumns{*date, *time};
  } else if (timestamp) {
    r.timestamp = SingleColumn{*timestamp};
  } else {
    return std::nullopt;
  }
  return r;
}

std::optional<ResolvedColumns> positional_layout(const std::vector<std::string>& fields) {
  // next_number[i]: the first field from i on that reads as a number (fields.size() when none),
  // so that a long line costs one pass rather than one per candidate timestamp.
  std::vector<std::size_t> next_number(fields.size() + 1, fields.size());
  for (std::size_t i = fields.size(); i-- > 0;)
    next_number[i] = parse_numeric_value(fields[i]) ? i : next_number[i + 1];
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const auto when = parse_datetime_cell(fields[k], store::DateOrder::DayFirst);
    if (!when) continue;
    ResolvedColumns r;
    std::size_t search = k + 1;
    const bool midnight = when->nanos == 0 && day_number(when->seconds) * kSecondsPerDay == when->seconds;
    if (midnight && k + 1 < fields.size() && parse_time_text(fields[k + 1])) {
      r.timestamp = DateAndTimeColumns{k, k + 1};
      search = k + 2;
    } else {
      r.timestamp = SingleColumn{k};
    }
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

// Calls `visit(number, line)` for every line from the one at byte `offset` of `text`, numbered from
// `first_number`; lines cut as split_raw_lines cuts them.
template <class Visit>
void walk_lines(std::string_view text, std::size_t offset, std::uint64_t first_number, Visit&& visit) {
  const char* p = text.data() + offset;
  const char* const end = text.data() + text.size();
  std::uint64_t number = first_number;
  while (p < end) {
    const char* stop = p;
    while (stop < end && *stop != '\n' && *stop != '\r') ++stop;
    visit(number++, std::string_view(p, static_cast<std::size_t>(stop - p)));
    if (stop < end && *stop == '\r' && stop + 1 < end && stop[1] == '\n') ++stop;
    p = stop + 1;
  }
}

// The rows of the lines that `for_each_line` visits (each visit: line number, line), in two walks:
// the day/month order first, then the rows. `line_text(number)` gives one line again.
template <class ForEachLine, class LineText>
ParsedImport parse_rows(const ForEachLine& for_each_line, std::size_t expected_rows, const LineText& line_text,
                        char32_t delimiter, const DetectedLayout& layout) {
  ParsedImport out;
  const std::uint64_t widest = widest_column(layout);
  const std::uint64_t date_col = date_column(layout);
  std::vector<std::string_view> fields;
  std::string scratch;

  DateOrderTally tally;
  for_each_line([&](std::uint64_t number, std::string_view line) {
    if (is_blank(line)) return;
    split_field_views(line, delimiter, fields, scratch);
    if (fields.size() > widest) observe_date_order(tally, number, fields[date_col]);
  });
  const DateOrderVerdict verdict = decide_date_order(tally);
  out.date_order = verdict.evidence;
  const store::DateOrder order = verdict.evidence.order;
  if (verdict.conflict_reason && verdict.evidence.first_conflict_line) {
    const std::uint64_t number = *verdict.evidence.first_conflict_line;
    out.warnings.push_back(new_import_warning(number, line_text(number), *verdict.conflict_reason));
  }

  out.rows.reserve(expected_rows);
  DateTextCache dates;
  for_each_line([&](std::uint64_t number, std::string_view line) {
    if (is_blank(line)) return;
    split_field_views(line, delimiter, fields, scratch);
    if (fields.size() <= widest) {
      out.warnings.push_back(new_import_warning(number, line,
                                                to_decimal(fields.size()) + " colonne(s) trouvée(s), au moins " +
                                                    to_decimal(widest + 1) + " attendue(s)"));
      return;
    }
    std::optional<NaiveDateTime> when;
    if (const auto* d = std::get_if<DateAndTimeColumns>(&layout.timestamp))
      when = parse_date_and_time_cells(fields[d->date], fields[d->time], order, dates);
    else
      when = parse_datetime_cell(fields[std::get<SingleColumn>(layout.timestamp).column], order, dates);
    if (!when) {
      out.warnings.push_back(new_import_warning_static(number, line, "horodatage illisible"));
      return;
    }
    const std::string_view temp_cell = fields[layout.temperature_column];
    const auto temperature = parse_numeric_value(temp_cell);
    if (!temperature) {
      out.warnings.push_back(new_import_warning(number, line,
                                                "température illisible dans la colonne " +
                                                    to_decimal(layout.temperature_column + 1) + " (" +
                                                    quote(temp_cell) + ")"));
      return;
    }
    if (!plausible_celsius(*temperature)) {
      out.warnings.push_back(
          new_import_warning(number, line, implausible_temperature_reason(layout.temperature_column + 1, temp_cell)));
      return;
    }
    std::optional<double> humidity;
    if (layout.humidity_column) humidity = parse_numeric_value(fields[*layout.humidity_column]);
    out.rows.push_back(ParsedMeasurement{*when, *temperature, humidity, number});
  });
  return out;
}

// The rows from line `first_index` (0-based) of the text whose first lines are `head`, walking the
// text itself rather than a list of all its lines.
ParsedImport parse_text_rows(std::string_view text, const std::vector<std::string_view>& head, std::size_t total_lines,
                             std::size_t first_index, char32_t delimiter, const DetectedLayout& layout) {
  if (first_index >= total_lines || first_index >= head.size()) return parse_elitech_rows(head, first_index, delimiter, layout);
  const std::size_t offset = static_cast<std::size_t>(head[first_index].data() - text.data());
  auto for_each_line = [&](auto&& visit) { walk_lines(text, offset, first_index + 1, visit); };
  auto line_text = [&](std::uint64_t number) {
    std::string_view found;
    walk_lines(text, offset, first_index + 1, [&](std::uint64_t n, std::string_view line) {
      if (n == number) found = line;
    });
    return found;
  };
  return parse_rows(for_each_line, total_lines - first_index, line_text, delimiter, layout);
}

}  // namespace

ParsedImport parse_elitech_rows(const std::vector<std::string_view>& lines, std::size_t first_index,
                                char32_t delimiter, const DetectedLayout& layout) {
  auto for_each_line = [&](auto&& visit) {
    for (std::size_t i = first_index; i < lines.size(); ++i) visit(i + 1, lines[i]);
  };
  auto line_text = [&](std::uint64_t number) {
    return number >= 1 && number <= lines.size() ? lines[number - 1] : std::string_view();
  };
  return parse_rows(for_each_line, first_index < lines.size() ? lines.size() - first_index : 0, line_text, delimiter,
                    layout);
}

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
  pair.key = std::string(trim_ws(utf8::lowercase(pair.key)));
  return pair;
}

namespace {

DetectedLayout layout_of(char32_t delimiter, const ResolvedColumns& cols) {
  DetectedLayout layout;
  layout.delimiter = delimiter_to_text(delimiter);
  layout.timestamp = cols.timestamp;
  layout.temperature_column = cols.temperature_column;
  layout.humidity_column = cols.humidity_column;
  return layout;
}

void read_metadata(ElitechTextParse& result, const std::vector<std::string_view>& lines, std::size_t end,
                   char32_t delimiter) {
  std::vector<MetadataPair> pairs;
  for (std::size_t i = 0; i < end; ++i) {
    const std::string_view t = trim_ws(lines[i]);
    if (t.empty()) continue;
    result.header_lines.emplace_back(t);
    if (auto p = next_metadata_pair(t, delimiter)) pairs.push_back(std::move(*p));
  }
  for (auto key : kSerialKeys) {
    for (const auto& p : pairs) {
      if (contains(p.key, key) && !p.value.empty()) {
        result.logger_serial = p.value;
        break;
      }
    }
    if (result.logger_serial) break;
  }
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
  std::vector<std::string_view> lines;
  std::size_t total_lines = 0;
  bool blank = true;
  {
    std::string_view body = text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    walk_lines(text, static_cast<std::size_t>(body.data() - text.data()), 1, [&](std::uint64_t, std::string_view line) {
      if (lines.size() < kListedHeadLines) lines.push_back(line);
      if (blank && !is_blank(line)) blank = false;
      ++total_lines;
    });
  }
  ElitechTextParse result;
  result.total_lines = total_lines;
  if (blank) return err(ImportError::of(ImportError::Kind::EmptyFile));

  const char32_t delimiter = guess_delimiter(lines);
  const auto header = find_header_line(lines, delimiter);
  if (header) {
    if (auto cols = resolve_columns(header->fields)) {
      DetectedLayout layout = layout_of(delimiter, *cols);
      layout.header_line_number = header->index + 1;
      layout.header_labels = header->fields;
      ParsedImport parsed = parse_text_rows(text, lines, total_lines, header->index + 1, delimiter, layout);
      if (!parsed.rows.empty()) {
        result.parsed = std::move(parsed);
        result.layout = std::move(layout);
        read_metadata(result, lines, header->index, delimiter);
        return result;
      }
    }
  }

  const std::size_t start = header ? header->index + 1 : 0;
  const std::size_t end = std::min(total_lines, start + kPositionalScanLines);
  std::vector<std::string> fields;
  for (std::size_t i = start; i < end; ++i) {
    if (is_blank(lines[i])) continue;
    split_fields_into(lines[i], delimiter, fields);
    if (fields.size() < 2) continue;
    const auto cols = positional_layout(fields);
    if (!cols) continue;
    DetectedLayout layout = layout_of(delimiter, *cols);
    layout.positional_fallback = true;
    ParsedImport parsed = parse_text_rows(text, lines, total_lines, start, delimiter, layout);
    if (parsed.rows.empty()) break;
    result.parsed = std::move(parsed);
    result.layout = std::move(layout);
    read_metadata(result, lines, header ? header->index : 0, delimiter);
    return result;
  }
  return err(ImportError::no_data_rows(total_lines));
}

}  // namespace nvs::import
