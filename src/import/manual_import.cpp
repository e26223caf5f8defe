#include "import/manual_import.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <span>
#include <tuple>

#include "core/json_read.h"
#include "core/utf8.h"
#include "import/celsius_reader.h"
#include "import/date_order.h"
#include "import/elitech_text.h"
#include "import/headings.h"
#include "import/parsing.h"
#include "import/persist.h"
#include "import/row_reader.h"
#include "store/model.h"

namespace nvs::import {

namespace {

// A cell as a reason quotes it: its first characters.
std::string quote(std::string_view s) { return "« " + quoted_excerpt(s) + " »"; }

AppError invalid_mapping(std::string why) { return import_app_error(ImportError::invalid_mapping(std::move(why))); }

using Rows = std::vector<std::vector<std::string>>;

// The cells of `column` in the rows from `from` on, as a temperature column: numeric when its
// numbers (unit suffixes allowed) outnumber its other non-empty cells; plausible when at most half
// of its numbers, in °C (°F converted, by their suffix or by the column's `unit`), lie outside the
// plausible temperatures (a serial date, a counter, a light reading).
bool temperature_like(const Rows& rows, std::size_t from, std::size_t column, TemperatureUnit unit) {
  std::size_t numbers = 0, others = 0, outside = 0;
  for (std::size_t r = from; r < rows.size(); ++r) {
    if (column >= rows[r].size() || trim_ws(rows[r][column]).empty()) continue;
    const auto cell = parse_temperature_cell(rows[r][column]);
    if (!cell) {
      ++others;
      continue;
    }
    ++numbers;
    const bool fahrenheit = cell->unit == TemperatureUnit::Fahrenheit ||
                            (cell->unit == TemperatureUnit::Unstated && unit == TemperatureUnit::Fahrenheit);
    if (!plausible_celsius(fahrenheit ? celsius_from_fahrenheit(cell->value) : cell->value)) ++outside;
  }
  return numbers > others && outside * 2 <= numbers;
}

bool numeric_column(const Rows& rows, std::size_t from, std::size_t column) {
  std::size_t numbers = 0, others = 0;
  for (std::size_t r = from; r < rows.size(); ++r) {
    if (column >= rows[r].size() || trim_ws(rows[r][column]).empty()) continue;
    ++(parse_numeric_value(rows[r][column]) ? numbers : others);
  }
  return numbers > others;
}

bool names_date_only(std::string_view label) {
  const std::string lower = utf8::lowercase(label);
  const bool date = lower.find("date") != std::string::npos || lower.find("日期") != std::string::npos;
  return date && lower.find("time") == std::string::npos && lower.find("heure") == std::string::npos;
}

bool names_time_only(std::string_view label) {
  const std::string lower = utf8::lowercase(label);
  const bool time = lower.find("time") != std::string::npos || lower.find("heure") != std::string::npos ||
                    lower.find("时间") != std::string::npos;
  return time && lower.find("date") == std::string::npos;
}

// A heading row with the lines that name its columns with it.
struct Headings {
  const std::vector<std::string>& row;
  const std::vector<std::string>* units = nullptr;  // the line just below
  const std::vector<std::string>* above = nullptr;  // a line of names standing over it
  std::size_t data = 0;                             // the first row of data

  static std::string_view at(const std::vector<std::string>* line, std::size_t column) {
    return line && column < line->size() ? std::string_view((*line)[column]) : std::string_view();
  }
  // The line over the heading row joined to it: "Hi" over "Temp" gives "Hi Temp".
  std::string heading(std::size_t column) const {
    const std::string_view names[] = {at(above, column), at(&row, column)};
    return join_names(names);
  }
  std::string_view unit_cell(std::size_t column) const { return at(units, column); }
  // Every name of the column, from the top down, as the preview shows it.
  std::string shown(std::size_t column) const {
    const std::string_view names[] = {at(above, column), at(&row, column), at(units, column)};
    return join_names(names);
  }
  TemperatureUnit unit(std::size_t column) const { return heading_unit({units, &row, above}, column).unit; }
  std::size_t width() const {
    return std::max({row.size(), units ? units->size() : 0, above ? above->size() : 0});
  }
};

// Among the columns other than those of `taken` that one of `tiers` names (the earlier the better)
// and whose cells `fits`: never one whose heading names an extreme of the interval while another
// column is named, then the earliest tier, the outdoor air before the rest, the leftmost.
template <class Fits>
std::optional<std::size_t> best_named_column(const Headings& h, std::initializer_list<std::size_t> taken,
                                             std::span<const std::function<bool(std::size_t)>> tiers, Fits fits) {
  std::optional<std::size_t> best;
  std::tuple<bool, std::size_t, bool> best_rank{};
  for (std::size_t i = 0; i < h.width(); ++i) {
    if (std::find(taken.begin(), taken.end(), i) != taken.end()) continue;
    const auto tier = std::find_if(tiers.begin(), tiers.end(), [i](const auto& named) { return named(i); });
    if (tier == tiers.end() || !fits(i)) continue;
    const std::string heading = h.heading(i);
    const std::tuple rank{names_interval_extreme(heading), static_cast<std::size_t>(tier - tiers.begin()),
                          !names_outdoor_air(heading)};
    if (!best || rank < best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  return best;
}

// A heading of another quantity, whose unit may well be a temperature's ("Dew Point", "%RH").
bool names_other_quantity(std::string_view label) {
  const std::string lower = utf8::lowercase(label);
  for (const std::string_view word : {"dew", "rosée", "hum", "rh"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// What the heading row at `r` suggests: the mapping, and the columns' joined names.
struct HeadingSuggestion {
  ManualMapping mapping;
  std::vector<std::string> headings;
};

// The mapping a heading row at `r` gives: the timestamp it names, and the numeric column of plausible
// temperatures that its joined heading, else its units line, names.
std::optional<HeadingSuggestion> suggest_from_headings(const Rows& rows, std::size_t r, char32_t delimiter) {
  const auto& f = rows[r];
  if (f.size() < 2) return std::nullopt;
  const auto ts_at = std::find_if(f.begin(), f.end(), [](const std::string& c) { return is_timestamp_label(c); });
  if (ts_at == f.end()) return std::nullopt;
  const auto ts = static_cast<std::size_t>(ts_at - f.begin());
  Headings h{f};
  if (r + 1 < rows.size() && is_units_line(rows[r + 1])) h.units = &rows[r + 1];
  if (r > 0 && stands_over(rows[r - 1], f, ts)) h.above = &rows[r - 1];
  h.data = r + (h.units ? 2 : 1);

  const auto temperature_cells = [&](std::size_t i) { return temperature_like(rows, h.data, i, h.unit(i)); };
  const std::function<bool(std::size_t)> temperature_names[] = {
      [&](std::size_t i) { return is_temperature_label(h.heading(i)); },
      [&](std::size_t i) {
        const std::string_view unit = h.unit_cell(i);
        return (names_scale(unit) || is_temperature_label(unit)) && !names_other_quantity(h.heading(i));
      },
  };
  const auto temp = best_named_column(h, {ts}, temperature_names, temperature_cells);
  if (!temp) return std::nullopt;
  const auto numeric = [&](std::size_t i) { return numeric_column(rows, h.data, i); };
  const std::function<bool(std::size_t)> humidity_names[] = {
      [&](std::size_t i) { return is_humidity_label(h.heading(i)); },
      [&](std::size_t i) { return is_humidity_label(h.unit_cell(i)); },
  };
  const auto hum = best_named_column(h, {ts, *temp}, humidity_names, numeric);

  HeadingSuggestion s;
  ManualMapping& m = s.mapping;
  m.delimiter = delimiter_to_text(delimiter);
  m.skip_lines = h.data - 1;
  m.has_header = true;
  m.datetime_column = ts;
  // A date heading followed by a time heading: the time is a column of its own.
  if (ts + 1 < f.size() && ts + 1 != *temp && names_date_only(f[ts]) && names_time_only(f[ts + 1]))
    m.time_column = ts + 1;
  m.temperature_column = *temp;
  m.humidity_column = hum;
  for (std::size_t i = 0; i < h.width(); ++i) s.headings.push_back(h.shown(i));
  return s;
}

// The mapping a data row at `r` gives without headings: its first date-time, a time of its own
// after a date alone, and the first column of plausible temperatures after them.
std::optional<ManualMapping> suggest_from_data(const Rows& rows, std::size_t r, char32_t delimiter) {
  const auto& f = rows[r];
  if (f.size() < 2) return std::nullopt;
  for (std::size_t k = 0; k < f.size(); ++k) {
    const auto when = parse_datetime_cell(f[k], store::DateOrder::DayFirst);
    if (!when) continue;
    std::optional<std::uint64_t> time;
    std::size_t search = k + 1;
    const bool midnight = when->nanos == 0 && day_number(when->seconds) * kSecondsPerDay == when->seconds;
    if (midnight && k + 1 < f.size() && parse_time_text(f[k + 1])) {
      time = k + 1;
      search = k + 2;
    }
    for (std::size_t j = search; j < f.size(); ++j) {
      if (!parse_numeric_value(f[j]) || !temperature_like(rows, r, j, TemperatureUnit::Unstated)) continue;
      ManualMapping m;
      m.delimiter = delimiter_to_text(delimiter);
      m.skip_lines = r;
      m.datetime_column = k;
      m.time_column = time;
      m.temperature_column = j;
      return m;
    }
  }
  return std::nullopt;
}

// The proposed mapping, with the joined names of the columns when a heading row gave it.
std::optional<HeadingSuggestion> suggest_mapping(const Rows& rows, char32_t delimiter) {
  const std::size_t header_rows = std::min(rows.size(), kHeaderSuggestionRows);
  for (std::size_t r = 0; r < header_rows; ++r)
    if (auto s = suggest_from_headings(rows, r, delimiter)) return s;
  const std::size_t data_rows = std::min(rows.size(), kDataSuggestionRows);
  for (std::size_t r = 0; r < data_rows; ++r)
    if (auto m = suggest_from_data(rows, r, delimiter)) return HeadingSuggestion{std::move(*m), {}};
  return std::nullopt;
}

}  // namespace

void to_json(Json& j, const ManualMapping& m) {
  j = Json::object();
  j["delimiter"] = m.delimiter;
  j["skip_lines"] = m.skip_lines;
  j["has_header"] = m.has_header;
  j["datetime_column"] = m.datetime_column;
  j["time_column"] = m.time_column ? Json(*m.time_column) : Json(nullptr);
  j["temperature_column"] = m.temperature_column;
  j["humidity_column"] = m.humidity_column ? Json(*m.humidity_column) : Json(nullptr);
}

Result<ManualMapping, std::string> deserialize_manual_mapping(const Json& value) {
  if (!value.is_object()) return err(store::invalid_type(value, "struct ManualMapping"));
  ManualMapping m;
  JsonRecordReader r(value);
  const bool ok = r.text("delimiter", m.delimiter) && r.count_or_default("skip_lines", m.skip_lines) &&
                  r.boolean_or_default("has_header", m.has_header) &&
                  r.count("datetime_column", m.datetime_column) && r.opt_count("time_column", m.time_column) &&
                  r.count("temperature_column", m.temperature_column) &&
                  r.opt_count("humidity_column", m.humidity_column);
  if (!ok) return err(r.take_error());
  return m;
}

Result<ManualImportPayload, std::string> deserialize_manual_import_payload(Json&& value) {
  if (!value.is_object()) return err(store::invalid_type(value, "struct ManualImportPayload"));
  ManualImportPayload p;
  const auto it = value.find("mapping");
  if (it == value.end()) return err(std::string("missing field `mapping`"));
  auto mapping = deserialize_manual_mapping(*it);
  if (!mapping) return err(mapping.error());
  p.mapping = std::move(*mapping);
  JsonRecordReader r(value);
  if (!r.opt_text("source_type", p.source_type)) return err(r.take_error());
  auto common = deserialize_import_common(std::move(value));
  if (!common) return err(common.error());
  p.common = std::move(*common);
  return p;
}

Result<char32_t, std::string> parse_delimiter_choice(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return err(std::string("aucun séparateur choisi"));
  std::string upper(t);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (upper == "TAB" || upper == "TABULATION" || upper == "\\T") return U'\t';
  if (utf8::char_count(t) == 1) {
    const auto ch = utf8::decode_at(t, 0);
    if (ch.valid) return ch.code;
  }
  return err("séparateur « " + std::string(text) + " » : un seul caractère attendu (ou TAB)");
}

namespace {

// The preview's rows under its caps, and what the caps left out.
struct PreviewRows {
  std::vector<std::vector<std::string>> rows;
  bool columns_cut = false;
  bool cells_cut = false;
  bool rows_cut = false;
};

PreviewRows preview_rows(const std::vector<std::string_view>& lines, char32_t delim) {
  PreviewRows out;
  out.rows.reserve(lines.size());
  std::vector<std::string_view> fields;
  std::string scratch;
  std::size_t cells = 0;
  for (const std::string_view line : lines) {
    split_field_views(line, delim, fields, scratch, kMaxPreviewColumns + 1);
    if (fields.size() > kMaxPreviewColumns) {
      fields.resize(kMaxPreviewColumns);
      out.columns_cut = true;
    }
    if (cells + fields.size() > kMaxPreviewCells) {
      out.rows_cut = true;
      break;
    }
    cells += fields.size();
    auto& row = out.rows.emplace_back();
    row.reserve(fields.size());
    for (const std::string_view field : fields) {
      const std::size_t kept = utf8::prefix_bytes(field, kMaxPreviewCellChars);
      out.cells_cut = out.cells_cut || kept < field.size();
      row.emplace_back(field.substr(0, kept));
    }
  }
  return out;
}

// "Aperçu limité : …." naming the caps that applied, or null.
Json limit_note(const PreviewRows& p) {
  std::vector<std::string> parts;
  if (p.columns_cut) parts.push_back("seules les " + to_decimal(kMaxPreviewColumns) + " premières colonnes sont montrées");
  if (p.cells_cut) parts.push_back("les cellules sont coupées après " + to_decimal(kMaxPreviewCellChars) + " caractères");
  if (p.rows_cut) parts.push_back("seules les " + to_decimal(p.rows.size()) + " premières lignes sont montrées");
  if (parts.empty()) return nullptr;
  std::string note = "Aperçu limité : ";
  for (std::size_t i = 0; i < parts.size(); ++i) note += (i ? ", " : "") + parts[i];
  return note + ".";
}

}  // namespace

Result<Json, AppError> preview_delimited(std::string_view content, const std::optional<std::string>& delimiter,
                                         const std::optional<std::uint64_t>& max_rows) {
  // Lines are walked in place: only those shown and those of the delimiter guess are listed.
  const std::uint64_t limit = max_rows.value_or(kDefaultPreviewRows);
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kMaxPreviewCells));
  const TextHead head = list_head(content, std::max(shown, kDelimiterGuessLines));
  if (all_blank(content, head)) return err(import_app_error(ImportError::of(ImportError::Kind::EmptyFile)));
  char32_t delim = U'\t';
  if (delimiter && !trim_ws(*delimiter).empty()) {
    auto chosen = parse_delimiter_choice(*delimiter);
    if (!chosen) return err(invalid_mapping(chosen.error()));
    delim = *chosen;
  } else {
    delim = guess_delimiter(head.lines);
  }
  const std::vector<std::string_view> lines(head.lines.begin(),
                                            head.lines.begin() + static_cast<std::ptrdiff_t>(std::min(shown, head.lines.size())));
  const PreviewRows preview = preview_rows(lines, delim);
  const auto& rows = preview.rows;
  std::map<std::size_t, std::size_t> by_width;
  for (const auto& r : rows) ++by_width[r.size()];
  std::size_t column_count = 0, best = 0;
  for (const auto& [width, count] : by_width) {
    if (count >= best) {
      best = count;
      column_count = width;
    }
  }
  Json out = Json::object();
  out["delimiter"] = delimiter_to_text(delim);
  out["rows"] = rows;
  out["column_count"] = column_count;
  out["total_lines"] = count_lines(content, head);
  const auto suggested = suggest_mapping(rows, delim);
  out["suggested"] = suggested ? Json(suggested->mapping) : Json(nullptr);
  out["suggested_headings"] = suggested && !suggested->headings.empty() ? Json(suggested->headings) : Json(nullptr);
  out["limit_note"] = limit_note(preview);
  return out;
}

namespace {

// The reason a mapping names the same column twice, if it does.
std::optional<std::string> mapping_clash(const ManualMapping& m) {
  if (m.datetime_column == m.temperature_column)
    return "la colonne d'horodatage et celle de température doivent être différentes";
  if (m.time_column && *m.time_column == m.temperature_column)
    return "la colonne d'heure et celle de température doivent être différentes";
  if (m.time_column && *m.time_column == m.datetime_column)
    return "la colonne de date et celle d'heure doivent être différentes";
  return std::nullopt;
}

std::string unreadable_timestamp(std::uint64_t column_number, std::string_view cell) {
  return "horodatage illisible dans la colonne " + to_decimal(column_number) + " (" + quote(cell) + ")";
}


constexpr RowWording kMappedWording{" d'après le mappage", &unreadable_timestamp, &unreadable_temperature_reason, true, true};

// The scale the lines above the data name for the temperature column: the nearest of the three
// lines above it (the headings, a units or a property line) whose cell there names one.
void find_heading_unit(std::span<const std::string_view> above, char32_t delim, RowColumns& columns) {
  std::array<std::vector<std::string>, 3> lines;
  for (std::size_t i = 0; i < above.size() && i < lines.size(); ++i) lines[i] = split_fields(above[i], delim);
  HeadingUnit named = heading_unit({&lines[0], &lines[1], &lines[2]}, columns.temperature);
  columns.temperature_unit = named.unit;
  columns.temperature_heading = std::move(named.heading);
}

// "ligne 2, horodatage illisible dans la colonne 1 (« … »)." with what the reader can read.
std::string first_left_out_words(const std::optional<FirstLeftOut>& left) {
  if (!left) return {};
  std::string words = "ligne " + to_decimal(left->line) + ", " + left->reason + ".";
  if (left->why == LeftOut::Timestamp)
    words += " Les dates se lisent en chiffres, suivies de l'heure : jj/mm/aaaa, mm/jj/aaaa ou aaaa-mm-jj (un mois "
             "écrit en lettres ou une heure placée avant la date ne se lisent pas).";
  return words;
}

Result<ParsedImport, ImportError> read_lines(std::string_view text, const ManualMapping& m, char32_t delim) {
  const std::uint64_t start = m.has_header ? (m.skip_lines == UINT64_MAX ? UINT64_MAX : m.skip_lines + 1) : m.skip_lines;
  RowColumns columns;
  columns.date = m.datetime_column;
  columns.time = m.time_column;
  columns.temperature = m.temperature_column;
  columns.humidity = m.humidity_column;
  LinesRead read = read_rows_from(text, start, delim, std::move(columns), kMappedWording,
                                  [&](RowColumns& c, std::span<const std::string_view> above) {
                                    find_heading_unit(above, delim, c);
                                    if (delim == U',' && m.has_header && !above.empty())
                                      c.heading_width = count_fields(above[0], delim);
                                  });
  if (!read.any_text) return err(ImportError::of(ImportError::Kind::EmptyFile));
  if (start >= read.lines) return err(ImportError::no_mapped_rows(read.lines, {}));
  if (read.parsed.rows.empty())
    return err(ImportError::no_mapped_rows(read.lines, first_left_out_words(read.first_left_out)));
  return std::move(read.parsed);
}

}  // namespace

Result<ParsedImport, ImportError> read_with_mapping(std::string_view content, const ManualMapping& mapping) {
  auto delim = parse_delimiter_choice(mapping.delimiter);
  if (!delim) return err(ImportError::invalid_mapping(delim.error()));
  if (auto clash = mapping_clash(mapping)) return err(ImportError::invalid_mapping(std::move(*clash)));
  return read_lines(content, mapping, *delim);
}

Result<ImportOutcome, AppError> import_manual(store::Db& db, ManualImportPayload payload) {
  const ManualMapping& m = payload.mapping;
  auto delim = parse_delimiter_choice(m.delimiter);
  if (!delim) return err(invalid_mapping(delim.error()));
  if (auto clash = mapping_clash(m)) return err(invalid_mapping(std::move(*clash)));
  auto parsed = read_lines(payload.common.content, m, *delim);
  if (!parsed) return err(import_app_error(parsed.error()));
  std::string().swap(payload.common.content);
  store::SourceType source = store::SourceType::Manual;
  if (payload.source_type && !trim_ws(*payload.source_type).empty()) {
    auto st = store::parse_source_type(*payload.source_type);
    if (!st) return err(app_error_of(st.error()));
    source = *st;
  }
  std::optional<std::string> serial;
  if (payload.common.logger_serial && !trim_ws(*payload.common.logger_serial).empty())
    serial = payload.common.logger_serial;
  return persist_import(db, payload.common, source, std::move(*parsed), std::move(serial), std::nullopt, std::nullopt);
}

}  // namespace nvs::import
