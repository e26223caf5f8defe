#include "import/manual_import.h"

#include <algorithm>
#include <map>

#include "core/json_read.h"
#include "core/utf8.h"
#include "import/date_order.h"
#include "import/elitech_text.h"
#include "import/parsing.h"
#include "import/persist.h"
#include "import/row_reader.h"
#include "store/model.h"

namespace nvs::import {

namespace {

std::string quote(std::string_view s) { return "« " + std::string(s) + " »"; }

AppError invalid_mapping(std::string why) { return import_app_error(ImportError::invalid_mapping(std::move(why))); }

struct Prepared {
  std::string text;
  std::vector<std::string_view> lines;
};

Prepared prepare(std::string_view content) {
  Prepared p;
  p.text = normalize_text(content);
  p.lines = split_lines(p.text);
  return p;
}

// False when most of the numbers of `column` in the rows from `from` on lie outside the plausible
// temperatures (a serial date, a counter, a light reading).
bool plausible_column(const std::vector<std::vector<std::string>>& rows, std::size_t from, std::size_t column) {
  std::size_t numbers = 0, outside = 0;
  for (std::size_t r = from; r < rows.size(); ++r) {
    if (column >= rows[r].size()) continue;
    const auto v = parse_numeric_value(rows[r][column]);
    if (!v) continue;
    ++numbers;
    if (!plausible_celsius(*v)) ++outside;
  }
  return outside * 2 <= numbers;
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

// A cell of a units line that says degrees Celsius: "°C", "℃", "degC", or a bare "C", bracketed or not.
bool names_celsius_unit(std::string_view cell) {
  std::string lower = utf8::lowercase(trim_ws(cell));
  if (lower.size() >= 2 && (lower.front() == '(' || lower.front() == '[') && (lower.back() == ')' || lower.back() == ']'))
    lower = std::string(trim_ws(std::string_view(lower).substr(1, lower.size() - 2)));
  if (lower == "c" || lower == "degc" || lower == "deg c" || lower == "deg_c") return true;
  return is_temperature_label(lower);
}

std::optional<ManualMapping> suggest_mapping(const std::vector<std::vector<std::string>>& rows, char32_t delimiter) {
  const std::size_t header_rows = std::min(rows.size(), kHeaderSuggestionRows);
  for (std::size_t r = 0; r < header_rows; ++r) {
    const auto& f = rows[r];
    if (f.size() < 2) continue;
    std::optional<std::uint64_t> ts, temp, hum;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (!ts && is_timestamp_label(f[i])) ts = i;
      if (!temp && is_temperature_label(f[i]) && plausible_column(rows, r + 1, i)) temp = i;
      if (!hum && is_humidity_label(f[i])) hum = i;
    }
    // Headings that name no temperature: the line under them may give the units of each column.
    std::size_t heading_line = r;
    if (ts && !temp && r + 1 < rows.size() &&
        std::none_of(rows[r + 1].begin(), rows[r + 1].end(), [](const std::string& c) { return is_timestamp_label(c); })) {
      const auto& units = rows[r + 1];
      for (std::size_t i = 0; i < units.size() && !temp; ++i) {
        if (i != *ts && names_celsius_unit(units[i]) && plausible_column(rows, r + 2, i)) temp = i;
      }
      if (temp) {
        heading_line = r + 1;
        for (std::size_t i = 0; i < units.size() && !hum; ++i)
          if (i != *temp && is_humidity_label(units[i])) hum = i;
      }
    }
    if (ts && temp) {
      ManualMapping m;
      m.delimiter = delimiter_to_text(delimiter);
      m.skip_lines = heading_line;
      m.has_header = true;
      m.datetime_column = *ts;
      // A date heading followed by a time heading: the time is a column of its own.
      if (*ts + 1 < f.size() && *ts + 1 != *temp && names_date_only(f[*ts]) && names_time_only(f[*ts + 1]))
        m.time_column = *ts + 1;
      m.temperature_column = *temp;
      m.humidity_column = hum;
      return m;
    }
  }
  const std::size_t data_rows = std::min(rows.size(), kDataSuggestionRows);
  for (std::size_t r = 0; r < data_rows; ++r) {
    const auto& f = rows[r];
    if (f.size() < 2) continue;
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
      // Without a heading, a column is clearly the temperature only when it is the one column of
      // plausible temperatures after the date; two or more leave the choice to the user.
      std::optional<std::size_t> found;
      std::size_t candidates = 0;
      for (std::size_t j = search; j < f.size(); ++j) {
        if (!parse_numeric_value(f[j]) || !plausible_column(rows, r, j)) continue;
        if (!found) found = j;
        ++candidates;
      }
      if (candidates > 1) return std::nullopt;
      if (found) {
        ManualMapping m;
        m.delimiter = delimiter_to_text(delimiter);
        m.skip_lines = r;
        m.datetime_column = k;
        m.time_column = time;
        m.temperature_column = *found;
        return m;
      }
    }
  }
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
  out["suggested"] = suggested ? Json(*suggested) : Json(nullptr);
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

Result<ParsedImport, ImportError> read_lines(const Prepared& p, const ManualMapping& m, char32_t delim) {
  if (std::all_of(p.lines.begin(), p.lines.end(), is_blank)) return err(ImportError::of(ImportError::Kind::EmptyFile));
  const std::uint64_t start = m.has_header ? (m.skip_lines == UINT64_MAX ? UINT64_MAX : m.skip_lines + 1) : m.skip_lines;
  if (start >= p.lines.size()) return err(ImportError::no_data_rows(p.lines.size()));
  RowColumns columns;
  columns.date = m.datetime_column;
  columns.time = m.time_column;
  columns.temperature = m.temperature_column;
  columns.humidity = m.humidity_column;
  RowReader reader(delim, columns, kMappedWording, p.lines.size() - static_cast<std::size_t>(start));
  for (std::size_t i = static_cast<std::size_t>(start); i < p.lines.size(); ++i) reader.read(i + 1, p.lines[i]);
  ParsedImport out = reader.finish();
  if (out.rows.empty()) return err(ImportError::no_data_rows(p.lines.size()));
  return out;
}

}  // namespace

Result<ParsedImport, ImportError> read_with_mapping(std::string_view content, const ManualMapping& mapping) {
  auto delim = parse_delimiter_choice(mapping.delimiter);
  if (!delim) return err(ImportError::invalid_mapping(delim.error()));
  if (auto clash = mapping_clash(mapping)) return err(ImportError::invalid_mapping(std::move(*clash)));
  return read_lines(prepare(content), mapping, *delim);
}

Result<ImportOutcome, AppError> import_manual(store::Db& db, const ManualImportPayload& payload) {
  const ManualMapping& m = payload.mapping;
  auto delim = parse_delimiter_choice(m.delimiter);
  if (!delim) return err(invalid_mapping(delim.error()));
  if (auto clash = mapping_clash(m)) return err(invalid_mapping(std::move(*clash)));
  auto parsed = read_lines(prepare(payload.common.content), m, *delim);
  if (!parsed) return err(import_app_error(parsed.error()));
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
