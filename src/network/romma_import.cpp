/*
 * Reads a comma-separated archive, summarises it for a preview and stores it as a measurement
 * series. The heading search fixes the column positions, then one pass judges the data lines and
 * gathers counts, gaps and warnings. While instants strictly rise, no row list is kept; the first
 * repeat or step back drops that summary and the text is parsed again into a sorted list.
 * Importing an ordered archive reads the text twice more, for the fingerprint and the insert, so
 * the text must stay alive and those passes must accept the same rows.
 */
#include "network/romma_import.h"

#include <algorithm>

#include "analysis/stats.h"
#include "core/helpers.h"
#include "core/json_read.h"
#include "core/text_fields.h"
#include "core/utf8.h"
#include "import/fingerprint.h"
#include "import/parsing.h"
#include "import/persist.h"
#include "network/romma_api.h"
#include "store/errors.h"
#include "store/model.h"
#include "store/queries.h"

namespace nvs::network {
namespace {

constexpr std::size_t kSampleRows = 5;

// The fields of a line cut at every comma (no quoting), trailing CR and LF removed, each trimmed.
// At most the first kMaxLineFields fields: the columns of a ROMMA archive are far fewer.
void split_comma_views(std::string_view line, std::vector<std::string_view>& out) {
  // The views point into `line`, so `out` is usable only while that text lives. Empty cells are
  // kept, which preserves column positions: "1700, 12.5 ,,\r\n" gives "1700", "12.5", "" and "".
  out.clear();
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::size_t start = 0;
  while (out.size() < import::kMaxLineFields) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(utf8::trim(line.substr(start)));
      return;
    }
    out.push_back(utf8::trim(line.substr(start, comma - start)));
    // After a trailing comma `start` equals the line's length, where substr still answers an empty
    // view, so the last empty cell is added too.
    start = comma + 1;
  }
}

// The longest heading looked for ("radsolairemax").
constexpr std::size_t kLongestHeading = 13;

// When a heading occurs twice, the leftmost column wins.
std::optional<std::size_t> first_column(const std::vector<std::string>& normalised, std::string_view key) {
  for (std::size_t i = 0; i < normalised.size(); ++i)
    if (normalised[i] == key) return i;
  return std::nullopt;
}

// Unix seconds written as a signed decimal integer. Instants outside the years the store keeps
// (0001 to 9999) are refused like unreadable ones: they could not be stored.
std::optional<std::int64_t> epoch_seconds(std::string_view cell) {
  const auto seconds = parse_signed_decimal(cell);
  if (!seconds || !store::in_supported_date_range(*seconds)) return std::nullopt;
  return seconds;
}

// Tests only for an integer, not for the supported date range. A first data line with an
// out-of-range instant is thus still treated as data and refused with a warning, not taken for the
// units line.
bool is_units_timestamp_cell(std::string_view cell) { return !parse_signed_decimal(cell).has_value(); }

// An absent column, a line too short to reach it and an unreadable cell all give none, so an
// optional value never causes a line to be refused.
std::optional<double> numeric_cell(const std::vector<std::string_view>& fields, std::optional<std::size_t> column) {
  if (!column || *column >= fields.size()) return std::nullopt;
  return import::parse_numeric_value(fields[*column]);
}

// Zero and negative gaps would distort the most frequent interval. Both callers already pass
// rising instants, so the test holds the rule for the table itself.
void note_gap(std::map<std::int64_t, std::uint64_t>& gaps, std::int64_t gap) {
  if (gap > 0) ++gaps[gap];
}

// Optional values are written as null when missing, so each sample row has the same keys.
Json row_json(const RommaArchiveRow& row) {
  Json j = Json::object();
  j["timestamp_utc"] = format_utc_rfc3339(UtcInstant{row.timestamp_utc, 0});
  j["temperature_celsius"] = row.temperature_celsius;
  const auto opt = [&](const char* key, const std::optional<double>& v) {
    j[key] = v ? Json(*v) : Json(nullptr);
  };
  opt("humidity_percent", row.humidity_percent);
  opt("pressure_hpa", row.pressure_hpa);
  opt("wind_avg_kmh", row.wind_avg_kmh);
  opt("wind_gust_kmh", row.wind_gust_kmh);
  opt("wind_direction_degrees", row.wind_direction_degrees);
  opt("rain_mm", row.rain_mm);
  opt("solar_radiation", row.solar_radiation);
  j["source_line"] = row.source_line;
  return j;
}

Json field_counts_json(const RommaFieldCounts& c) {
  Json j = Json::object();
  j["humidity"] = c.humidity;
  j["pressure"] = c.pressure;
  j["wind_avg"] = c.wind_avg;
  j["wind_gust"] = c.wind_gust;
  j["wind_direction"] = c.wind_direction;
  j["rain"] = c.rain;
  j["solar"] = c.solar;
  return j;
}

Json units_json(const std::vector<std::pair<std::string, std::string>>& units) {
  Json j = Json::array();
  for (const auto& [column, unit] : units) j.push_back(Json::array({column, unit}));
  return j;
}

// Lists at most kRommaReportedWarnings entries, fewer than a pass may hold; the full number of
// refused lines is in the skipped count.
Json warnings_json(const std::vector<ImportWarning>& warnings) {
  Json j = Json::array();
  for (std::size_t i = 0; i < warnings.size() && i < kRommaReportedWarnings; ++i) j.push_back(warnings[i]);
  return j;
}

// The archive's instants are already UTC, so the raw and the corrected timestamps are the same and
// no clock offset is applied.
store::Measurement measurement_of(const RommaArchiveRow& row) {
  store::Measurement m;
  m.timestamp_utc = UtcInstant{row.timestamp_utc, 0};
  m.raw_timestamp = m.timestamp_utc;
  m.temperature_celsius = row.temperature_celsius;
  m.humidity_percent = row.humidity_percent;
  m.pressure_hpa = row.pressure_hpa;
  m.wind_avg_kmh = row.wind_avg_kmh;
  m.wind_gust_kmh = row.wind_gust_kmh;
  m.wind_direction_degrees = row.wind_direction_degrees;
  m.rain_mm = row.rain_mm;
  m.solar_radiation = row.solar_radiation;
  return m;
}

// Trimming serves only the test: " Roof " is returned with its spaces, while "   " becomes none.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || utf8::trim(*text).empty()) return std::nullopt;
  return text;
}

// The rows of the summary pass: every data line read once, each accepted row handed on.
struct DataPass {
  std::uint64_t total_data_lines = 0;
  std::uint64_t skipped_count = 0;
  std::vector<ImportWarning> warnings;
  bool any_solar = false;
  bool any_solar_from_radsolaire = false;

  // Calls `on_row(parsed)` for every accepted row; stops early when it answers false.
  template <class OnRow>
  void run(std::string_view text, const RommaArchiveHeader& header, OnRow&& on_row) {
    // Skips the heading and units lines by count, and counts them so that line numbers in warnings
    // and rows refer to the whole text.
    std::size_t pos = 0;
    std::uint64_t line_number = 0;
    while (line_number < header.lines_before_data && next_text_line(text, pos)) ++line_number;
    while (auto line = next_text_line(text, pos)) {
      ++line_number;
      // Blank lines advance the line number but count neither as data nor as skipped.
      if (utf8::trim(*line).empty()) continue;
      ++total_data_lines;
      auto parsed = parse_romma_row(header, line_number, *line);
      if (auto* reason = std::get_if<std::string>(&parsed)) {
        ++skipped_count;
        // The skipped count goes on past the cap, which limits only the memory held for warnings.
        // With 350 refused lines, 200 warnings are kept and skipped_count is 350.
        if (warnings.size() < kRommaHeldWarnings)
          warnings.push_back(new_import_warning(line_number, *line, std::move(*reason)));
        continue;
      }
      auto& accepted = std::get<RommaParsedRow>(parsed);
      any_solar = any_solar || accepted.row.solar_radiation.has_value();
      any_solar_from_radsolaire = any_solar_from_radsolaire || accepted.solar_from_radsolaire;
      // Stopping here leaves the totals covering only part of the text, so a caller that stops the
      // pass must not use them.
      if (!on_row(accepted.row)) return;
    }
  }

  // True only if some row has a solar value and none of them came from the `radsolaire` column;
  // one such value is enough to make it false.
  bool solar_from_max() const { return any_solar && !any_solar_from_radsolaire; }
};

// Starts again from the beginning of the text, because the interrupted pass kept neither its rows
// nor complete totals. This path holds every accepted row in memory.
Result<RommaArchive, RommaImportError> parse_sorted(std::string_view text) {
  RommaArchiveHeader header;
  NVS_TRY_ASSIGN(header, find_romma_header(text));
  DataPass pass;
  std::vector<RommaArchiveRow> rows;
  pass.run(text, header, [&](const RommaArchiveRow& row) {
    rows.push_back(row);
    return true;
  });
  // Past this point `rows` has at least one element, which the users of front() and back() rely
  // on.
  if (rows.empty()) return err(RommaImportError{RommaImportError::Kind::NoDataRows, pass.total_data_lines});
  const auto earlier = [](const RommaArchiveRow& a, const RommaArchiveRow& b) { return a.timestamp_utc < b.timestamp_utc; };
  // Equal instants count as sorted, so an archive whose only disorder is repeats skips the sort. A
  // stable sort keeps rows of one instant in file order, which decides the row that survives
  // below.
  if (!std::is_sorted(rows.begin(), rows.end(), earlier)) std::stable_sort(rows.begin(), rows.end(), earlier);
  RommaArchiveSorted out;
  const std::size_t before = rows.size();
  // unique keeps the first row of each run, hence the earliest line in the file. Instants 100,
  // 200, 200 leave two rows and a duplicate count of 1. It compares neighbours only, so the sort
  // must come first.
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const RommaArchiveRow& a, const RommaArchiveRow& b) {
                           return a.timestamp_utc == b.timestamp_utc;
                         }),
             rows.end());
  out.duplicate_count = before - rows.size();
  std::map<std::int64_t, std::uint64_t> gaps;
  // Gaps and field counts are taken after the duplicates are gone, so they describe the rows that
  // will be stored.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) note_gap(gaps, rows[i].timestamp_utc - rows[i - 1].timestamp_utc);
    out.field_counts.count(rows[i]);
  }
  out.sample_interval_seconds = romma_sample_interval(gaps);
  out.warnings = std::move(pass.warnings);
  out.skipped_count = pass.skipped_count;
  out.total_data_lines = pass.total_data_lines;
  out.solar_from_max = pass.solar_from_max();
  out.rows = std::move(rows);
  out.columns = std::move(header.columns);
  out.units = std::move(header.units);
  return RommaArchive(std::move(out));
}

// The accepted rows' instant, temperature and humidity, read again in file order: what the content
// fingerprint needs, without the other cells.
template <class OnRow>
void for_each_core_row(std::string_view text, const RommaArchiveHeader& header, OnRow&& on_row) {
  // Repeats the acceptance tests of parse_romma_row without building its messages or other values.
  // The two must stay in step: if one accepted a line the other refuses, the fingerprint would no
  // longer match the stored rows or the count it was started with.
  std::vector<std::string_view> fields;
  const std::size_t needed = std::max(header.timestamp_column, header.temperature_column) + 1;
  std::size_t pos = 0;
  std::uint64_t line_number = 0;
  while (line_number < header.lines_before_data && next_text_line(text, pos)) ++line_number;
  while (auto line = next_text_line(text, pos)) {
    ++line_number;
    split_comma_views(*line, fields);
    // Blank lines end here as well: they split into one empty field, while two distinct required
    // columns make `needed` at least 2.
    if (fields.size() < needed) continue;
    const auto seconds = epoch_seconds(fields[header.timestamp_column]);
    if (!seconds) continue;
    const auto temperature = import::parse_numeric_value(fields[header.temperature_column]);
    if (!temperature) continue;
    on_row(*seconds, *temperature, numeric_cell(fields, header.humidity_column));
  }
}

}  // namespace

// The message shown to the user, in French. Only NoDataRows uses the line count; the final return
// is reached only for a value outside the enumeration.
std::string RommaImportError::text() const {
  switch (kind) {
    case Kind::EmptyFile:
      return "Le fichier est vide.";
    case Kind::NoHeader:
      return "Aucune ligne d'en-tête ROMMA reconnue. Un export `archives_*.csv` commence par « "
             "Date,heure,timestamp,Temp,… ». S'il s'agit d'un `climato_*.csv` (agrégats journaliers), il n'est "
             "pas supporté : importez l'archive détaillée.";
    case Kind::NoDataRows:
      return "Aucune mesure exploitable : " + to_decimal(inspected_lines) +
             " ligne(s) inspectée(s), toutes écartées. Vérifiez que le fichier n'est pas tronqué.";
  }
  return {};
}

std::string RommaImportError::debug() const {
  switch (kind) {
    case Kind::EmptyFile:
      return "EmptyFile";
    case Kind::NoHeader:
      return "NoHeader";
    case Kind::NoDataRows:
      return "NoDataRows(" + to_decimal(inspected_lines) + ")";
  }
  return {};
}

AppError romma_app_error(const RommaImportError& error) {
  return AppError::component(AppErrorCase::Romma, ComponentError{error.text(), error.debug(), nullptr});
}

// Each has_value() adds 0 or 1, so a measured zero still counts as present.
void RommaFieldCounts::count(const RommaArchiveRow& row) {
  humidity += row.humidity_percent.has_value();
  pressure += row.pressure_hpa.has_value();
  wind_avg += row.wind_avg_kmh.has_value();
  wind_gust += row.wind_gust_kmh.has_value();
  wind_direction += row.wind_direction_degrees.has_value();
  rain += row.rain_mm.has_value();
  solar += row.solar_radiation.has_value();
}

// Takes the first line, within the search limit, that names both a "timestamp" and a "temp" column
// after normalisation; lines above it are ignored. Columns are found by name, so their order is
// free, and the date and hour columns are not used.
Result<RommaArchiveHeader, RommaImportError> find_romma_header(std::string_view text) {
  if (utf8::trim(text).empty()) return err(RommaImportError{RommaImportError::Kind::EmptyFile, 0});
  std::size_t pos = 0;
  std::vector<std::string_view> fields;
  for (std::size_t index = 0; index < kRommaHeadingSearchLines; ++index) {
    const auto line = next_text_line(text, pos);
    if (!line) break;
    split_comma_views(*line, fields);
    std::vector<std::string> normalised;
    normalised.reserve(fields.size());
    for (const auto f : fields) normalised.push_back(text::normalize_short_romma_header(f, kLongestHeading));
    const auto timestamp = first_column(normalised, "timestamp");
    const auto temperature = first_column(normalised, "temp");
    // Both columns are required because a row without an instant or a temperature cannot become a
    // measurement.
    if (!timestamp || !temperature) continue;

    RommaArchiveHeader h;
    h.timestamp_column = *timestamp;
    h.temperature_column = *temperature;
    h.humidity_column = first_column(normalised, "hum");
    h.pressure_column = first_column(normalised, "pression");
    h.rain_column = first_column(normalised, "pluie");
    h.wind_avg_column = first_column(normalised, "vmoy");
    h.wind_direction_column = first_column(normalised, "vmoydir");
    h.wind_gust_column = first_column(normalised, "rafale");
    h.solar_column = first_column(normalised, "radsolaire");
    h.solar_max_column = first_column(normalised, "radsolairemax");
    for (const auto f : fields) h.columns.push_back(quoted_excerpt(f));  // shown, never read again
    // `index` starts at 0, so this includes the heading itself: a heading on the first line gives
    // 1.
    h.lines_before_data = index + 1;

    // Only peeks at the following line. Data passes start again from the top of the text and skip
    // lines_before_data lines, so a line found to be data is not lost.
    if (const auto next = next_text_line(text, pos)) {
      std::vector<std::string_view> units;
      split_comma_views(*next, units);
      // A line too short to reach the timestamp column is judged as an empty cell.
      const std::string_view cell = h.timestamp_column < units.size() ? units[h.timestamp_column] : "";
      if (is_units_timestamp_cell(cell)) {
        h.lines_before_data += 1;
        // Units pair with headings by position. Blank units are left out, and cells beyond either
        // line's end are ignored.
        for (std::size_t i = 0; i < units.size() && i < h.columns.size(); ++i)
          if (!units[i].empty()) h.units.emplace_back(h.columns[i], quoted_excerpt(units[i]));
      }
    }
    return h;
  }
  return err(RommaImportError{RommaImportError::Kind::NoHeader, 0});
}

std::variant<RommaParsedRow, std::string> parse_romma_row(const RommaArchiveHeader& header,
                                                          std::uint64_t line_number, std::string_view line) {
  // Kept between calls to reuse its storage. The views refer to the current line and are replaced
  // by the next call on the same thread, so nothing returned may point into them.
  thread_local std::vector<std::string_view> fields;
  split_comma_views(line, fields);
  // Only the two required columns set the minimum length. For "Date,heure,timestamp,Temp" they are
  // 2 and 3, so a line needs 4 fields, while missing cells further right merely give empty values.
  const std::size_t needed = std::max(header.timestamp_column, header.temperature_column) + 1;
  if (fields.size() < needed)
    return to_decimal(fields.size()) + " colonne(s) trouvée(s), au moins " + to_decimal(needed) +
           " attendue(s)";
  const std::string_view stamp = fields[header.timestamp_column];
  const auto seconds = epoch_seconds(stamp);
  if (!seconds) return "horodatage epoch illisible (« " + quoted_excerpt(stamp) + " »)";
  const auto temperature = import::parse_numeric_value(fields[header.temperature_column]);
  if (!temperature) return std::string("aucune température (« NULL ») : la ligne ne peut pas devenir une mesure");

  RommaParsedRow out;
  RommaArchiveRow& row = out.row;
  row.timestamp_utc = *seconds;
  row.temperature_celsius = *temperature;
  row.humidity_percent = numeric_cell(fields, header.humidity_column);
  row.pressure_hpa = numeric_cell(fields, header.pressure_column);
  row.wind_avg_kmh = numeric_cell(fields, header.wind_avg_column);
  row.wind_gust_kmh = numeric_cell(fields, header.wind_gust_column);
  // Read apart from the other cells because the direction may be a compass name as well as a
  // number.
  if (header.wind_direction_column && *header.wind_direction_column < fields.size())
    row.wind_direction_degrees = parse_wind_direction_text(fields[*header.wind_direction_column]);
  row.rain_mm = numeric_cell(fields, header.rain_column);
  row.solar_radiation = numeric_cell(fields, header.solar_column);
  // Must be noted before the fallback below fills the same field, or the source of the value would
  // be lost. The choice is made row by row, so one archive may mix both columns.
  out.solar_from_radsolaire = row.solar_radiation.has_value();
  if (!row.solar_radiation) row.solar_radiation = numeric_cell(fields, header.solar_max_column);
  row.source_line = line_number;
  return out;
}

// Tries the cheap form first: a summary and a few sample rows. It switches to parse_sorted at the
// first accepted row that is not later than the one before.
Result<RommaArchive, RommaImportError> parse_romma_archive(std::string_view text) {
  RommaArchiveHeader header;
  NVS_TRY_ASSIGN(header, find_romma_header(text));
  RommaArchiveInOrder out;
  DataPass pass;
  std::map<std::int64_t, std::uint64_t> gaps;
  bool in_order = true;
  pass.run(text, header, [&](const RommaArchiveRow& row) {
    // The count, not the instant, tells whether there is a previous row, since 0 is a valid
    // instant.
    if (out.measurement_count > 0) {
      // An equal instant also breaks the order, because duplicates can be removed only from the
      // sorted list. For 100, 200, 200 the third row stops the pass.
      if (row.timestamp_utc <= out.period_end_utc) {
        in_order = false;
        return false;
      }
      note_gap(gaps, row.timestamp_utc - out.period_end_utc);
    } else {
      out.period_start_utc = row.timestamp_utc;
    }
    ++out.measurement_count;
    out.field_counts.count(row);
    out.period_end_utc = row.timestamp_utc;
    if (out.sample.size() < kSampleRows) out.sample.push_back(row);
    return true;
  });
  // This test precedes any use of `pass` or `out`, which are incomplete after an early stop.
  if (!in_order) return parse_sorted(text);
  if (out.measurement_count == 0)
    return err(RommaImportError{RommaImportError::Kind::NoDataRows, pass.total_data_lines});
  out.sample_interval_seconds = romma_sample_interval(gaps);
  out.warnings = std::move(pass.warnings);
  out.skipped_count = pass.skipped_count;
  out.total_data_lines = pass.total_data_lines;
  out.solar_from_max = pass.solar_from_max();
  out.header = std::move(header);
  return RommaArchive(std::move(out));
}

// Keeps a view of the text and a reference to the header, so both must outlive the reader. The
// heading and units lines are passed over here, leaving next() at the first data line.
RommaRowReader::RommaRowReader(std::string_view text, const RommaArchiveHeader& header)
    : text_(text), header_(header) {
  while (line_number_ < header_.lines_before_data && next_text_line(text_, pos_)) ++line_number_;
}

// Refused lines are passed over silently, as the summary pass has already recorded them. Using the
// same parser as that pass makes the reader yield the same rows in the same order.
std::optional<RommaArchiveRow> RommaRowReader::next() {
  while (auto line = next_text_line(text_, pos_)) {
    ++line_number_;
    if (utf8::trim(*line).empty()) continue;
    auto parsed = parse_romma_row(header_, line_number_, *line);
    if (auto* accepted = std::get_if<RommaParsedRow>(&parsed)) return accepted->row;
  }
  return std::nullopt;
}

// The reader refers to the header inside `archive`, which must therefore be neither destroyed nor
// moved from while it is in use.
RommaRowReader read_romma_rows(std::string_view text, const RommaArchiveInOrder& archive) {
  return RommaRowReader(text, archive.header);
}

std::optional<std::int64_t> romma_sample_interval(const std::map<std::int64_t, std::uint64_t>& gaps) {
  std::optional<std::int64_t> best;
  std::uint64_t best_count = 0;
  for (const auto& [gap, count] : gaps) {  // ascending gaps: the first of equal counts is the smaller
    // The strict comparison lets a later, larger gap win only with more occurrences: 300 and 600
    // seen five times each give 300, but two and five times give 600.
    if (!best || count > best_count) {
      best = gap;
      best_count = count;
    }
  }
  return best;
}

// Both archive forms produce the same keys, so a reader of the answer need not know which one was
// used. Nothing is stored.
Result<Json, AppError> analyze_romma_archive(std::string_view content) {
  auto archive = parse_romma_archive(content);
  if (!archive) return err(romma_app_error(archive.error()));
  Json j = Json::object();
  if (auto* a = std::get_if<RommaArchiveInOrder>(&*archive)) {
    j["measurement_count"] = a->measurement_count;
    j["skipped_count"] = a->skipped_count;
    // Counts the warnings held, which are capped, and may therefore be lower than skipped_count
    // and higher than the number listed.
    j["warning_count"] = a->warnings.size();
    j["warnings"] = warnings_json(a->warnings);
    // An archive in this form has strictly rising instants, so it cannot contain duplicates.
    j["duplicate_count"] = 0;
    j["total_data_lines"] = a->total_data_lines;
    j["columns"] = a->header.columns;
    j["units"] = units_json(a->header.units);
    j["sample_interval_seconds"] = a->sample_interval_seconds ? Json(*a->sample_interval_seconds) : Json(nullptr);
    j["period_start_utc"] = format_utc_rfc3339(UtcInstant{a->period_start_utc, 0});
    j["period_end_utc"] = format_utc_rfc3339(UtcInstant{a->period_end_utc, 0});
    j["solar_from_max"] = a->solar_from_max;
    j["field_counts"] = field_counts_json(a->field_counts);
    Json sample = Json::array();
    for (const auto& row : a->sample) sample.push_back(row_json(row));
    j["sample"] = std::move(sample);
  } else {
    const auto& s = std::get<RommaArchiveSorted>(*archive);
    j["measurement_count"] = s.rows.size();
    j["skipped_count"] = s.skipped_count;
    j["warning_count"] = s.warnings.size();
    j["warnings"] = warnings_json(s.warnings);
    j["duplicate_count"] = s.duplicate_count;
    j["total_data_lines"] = s.total_data_lines;
    j["columns"] = s.columns;
    j["units"] = units_json(s.units);
    j["sample_interval_seconds"] = s.sample_interval_seconds ? Json(*s.sample_interval_seconds) : Json(nullptr);
    j["period_start_utc"] = format_utc_rfc3339(UtcInstant{s.rows.front().timestamp_utc, 0});
    j["period_end_utc"] = format_utc_rfc3339(UtcInstant{s.rows.back().timestamp_utc, 0});
    j["solar_from_max"] = s.solar_from_max;
    j["field_counts"] = field_counts_json(s.field_counts);
    Json sample = Json::array();
    // Samples come from the sorted list, so they are the earliest rows in time and not the first
    // lines of the file.
    for (std::size_t i = 0; i < s.rows.size() && i < kSampleRows; ++i) sample.push_back(row_json(s.rows[i]));
    j["sample"] = std::move(sample);
  }
  return j;
}

Result<RommaImportPayload, std::string> deserialize_romma_import_payload(Json&& payload) {
  if (!payload.is_object()) return err(invalid_type_text(payload, "struct RommaImportPayload"));
  RommaImportPayload p;
  JsonRecordReader r(payload);
  // The chain stops at the first field that fails, and that field's complaint is the one returned.
  const bool ok = r.text("point_id", p.point_id) && r.take_text("content", p.content) &&
                  r.opt_text("file_name", p.file_name) && r.text("role", p.role) &&
                  r.opt_text("station_id", p.station_id) && r.opt_text("label", p.label) &&
                  r.boolean_or_default("force_duplicate", p.force_duplicate);
  if (!ok) return err(r.take_error());
  return p;
}

std::string romma_attribution() {
  return "Données ROMMA (" + std::string(kRommaWebDomain) + ") — réseau d'observation météo du massif alpin";
}

// Checks the point and the role before parsing, so a bad request fails without reading the
// archive. Then come the fingerprint, the duplicate lookup and the insert, in that order: a
// suspected duplicate returns before anything is written.
Result<import::ImportOutcome, AppError> import_romma_archive(store::Db& db, const RommaImportPayload& payload,
                                                             const store::InsertOptions& options) {
  auto point = store::load_point(db, payload.point_id);
  if (!point) return err(store::app_error_of(point.error()));
  auto role = store::parse_series_role(payload.role);
  if (!role) return err(store::app_error_of(role.error()));
  auto archive = parse_romma_archive(payload.content);
  if (!archive) return err(romma_app_error(archive.error()));

  // Exactly one of the two pointers is set, so wherever `in_order` is null, `sorted` can be used
  // without a test.
  const auto* in_order = std::get_if<RommaArchiveInOrder>(&*archive);
  const auto* sorted = std::get_if<RommaArchiveSorted>(&*archive);
  const std::uint64_t n = in_order ? in_order->measurement_count : sorted->rows.size();
  const std::int64_t first = in_order ? in_order->period_start_utc : sorted->rows.front().timestamp_utc;
  const std::int64_t last = in_order ? in_order->period_end_utc : sorted->rows.back().timestamp_utc;

  // The fingerprint starts from the row count and the period, both known only after parsing. Rows
  // are then added in rising time, so the same distinct instants and values give the same input
  // even if one file has its lines shuffled.
  auto fp = import::start_content_fingerprint(n, NaiveDateTime{first, 0}, NaiveDateTime{last, 0});
  if (in_order) {
    for_each_core_row(payload.content, in_order->header,
                      [&](std::int64_t seconds, double temperature, std::optional<double> humidity) {
                        import::add_content_fingerprint_row(fp, seconds, temperature, humidity);
                      });
  } else {
    for (const auto& row : sorted->rows)
      import::add_content_fingerprint_row(fp, row.timestamp_utc, row.temperature_celsius, row.humidity_percent);
  }
  std::string fingerprint = import::finish_content_fingerprint(fp);

  store::LoggerSeries series;
  series.id = new_uuid_v4();
  // A forced import skips the lookup entirely, but its fingerprint is still stored with the
  // series.
  if (!payload.force_duplicate) {
    auto duplicate = import::find_duplicate_import(db, *point, fingerprint, n);
    if (!duplicate) return err(store::app_error_of(duplicate.error()));
    if (*duplicate) return import::ImportOutcome::duplicate_suspected(std::move(**duplicate));
  }

  series.point_id = point->id;
  series.source_type = store::SourceType::RommaImport;
  series.role = *role;
  series.imported_at = UtcInstant{now_utc().time_since_epoch().count(), 0};
  series.raw_file_reference = non_blank(payload.file_name);
  // Epoch seconds name an instant directly, so there is no clock offset to correct.
  series.clock_offset_seconds = 0;
  series.raw_timestamp_was_utc = true;
  series.label = non_blank(payload.label);
  series.sample_interval_seconds =
      in_order ? in_order->sample_interval_seconds : sorted->sample_interval_seconds;
  series.date_order = store::DateOrder::DayFirst;
  series.date_format_uncertain = false;
  series.station_id = non_blank(payload.station_id);
  // A missing or blank station in the payload falls back to the one recorded on the point.
  if (!series.station_id) series.station_id = point->romma_station_id;
  series.content_fingerprint = fingerprint;

  analysis::StatsAccumulator stats;
  std::optional<RommaRowReader> reader;
  // The reader borrows from `payload.content` and `archive`, both of which live until the insert
  // has finished.
  if (in_order) reader.emplace(read_romma_rows(payload.content, *in_order));
  auto inserted = store::insert_series_streamed(
      db, series, n,
      [&](std::size_t i, store::Measurement& m) {
        // The reader ignores `i` and simply advances, so the ordered form needs one call per row
        // with rising `i`. The sorted form looks its row up by index.
        if (reader) {
          auto row = reader->next();
          m = row ? measurement_of(*row) : store::Measurement{};
        } else {
          m = measurement_of(sorted->rows[i]);
        }
        // Statistics are gathered as the rows stream past, which spares another pass; finish()
        // must wait until the insert is over.
        stats.add(m.temperature_celsius, m.timestamp_utc);
      },
      options);
  if (!inserted) return err(store::app_error_of(inserted.error()));

  const auto& warnings = in_order ? in_order->warnings : sorted->warnings;
  const std::uint64_t skipped = in_order ? in_order->skipped_count : sorted->skipped_count;
  import::ImportReport report;
  report.series_id = series.id;
  report.point_id = point->id;
  report.point_name = point->name;
  report.source_type = store::SourceType::RommaImport;
  report.role = *role;
  report.imported_count = *inserted;
  report.skipped_count = skipped;
  report.duplicate_count = in_order ? 0 : sorted->duplicate_count;
  // Every refused line counts as a warning here, even beyond the number held or listed.
  report.warning_count = skipped;
  // The smaller of the two sizes keeps the end iterator within the vector when there are few
  // warnings.
  report.warnings.assign(warnings.begin(),
                         warnings.begin() + static_cast<std::ptrdiff_t>(std::min(warnings.size(), kRommaReportedWarnings)));
  report.stats = stats.finish();
  report.period_start_utc = report.stats.first_utc;
  report.period_end_utc = report.stats.last_utc;
  report.clock_offset_seconds = 0;
  report.raw_timestamp_was_utc = true;
  report.sample_interval_seconds = series.sample_interval_seconds;
  report.date_order.order = store::DateOrder::DayFirst;
  report.date_order.iso_hits = n;
  // Moved only now because the series and the duplicate lookup needed the text earlier.
  report.content_fingerprint = std::move(fingerprint);
  report.forced_duplicate = payload.force_duplicate;
  report.attribution = romma_attribution();
  return import::ImportOutcome::imported(import::box_import_report(std::move(report)));
}

}  // namespace nvs::network
