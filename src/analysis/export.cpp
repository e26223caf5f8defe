/*
 * Turns a choice of points and a time window into one export document held in memory, as a CSV
 * table, a tab-separated table, a short text summary or an HTML report. build_export_text first
 * runs the cross analysis, which supplies the resolved window, the statistics and the point names.
 * The two table formats then read the measurements again row by row through write_table and
 * visit_export_rows, while the summary and the HTML report are written from the analysis alone.
 * Optional columns appear only when some row needs them, so the heading and the rows have to be
 * produced from the same ExportColumns value.
 */
#include "analysis/export.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <map>

#include <glib.h>

#include "core/helpers.h"
#include "core/utf8.h"
#include "store/queries.h"
#include "store/records.h"

namespace nvs::analysis {

namespace {

// The index in these two arrays is the index in ExportRow::optional and in
// ExportColumns::optional, and it follows the SELECT order in visit_export_rows. Moving one entry
// without the other places would put values under the wrong heading.
constexpr std::string_view kCsvOptionalHeadings[kOptionalExportColumns] = {
    "Pression_hPa", "Vent_moyen_kmh", "Rafale_kmh", "Direction_deg", "Pluie_mm", "Rayonnement_Wm2"};
constexpr std::string_view kTxtOptionalHeadings[kOptionalExportColumns] = {
    "Pression (hPa)", "Vent moyen (km/h)", "Rafale (km/h)", "Direction (°)", "Pluie (mm)", "Rayonnement (W/m²)"};

// Cells come out in the order used by write_export_row: point, role, origin if kept, instant,
// temperature, then the kept optional columns. A change of order here needs the same change there.
std::string heading(const ExportColumns& columns, std::string_view point, std::string_view role,
                    std::string_view instant, std::string_view temperature,
                    const std::string_view (&optional)[kOptionalExportColumns], std::string_view sep,
                    std::string_view eol) {
  std::string h;
  h += point;
  h += sep;
  h += role;
  if (columns.origin) {
    h += sep;
    h += "Origine";
  }
  h += sep;
  h += instant;
  h += sep;
  h += temperature;
  for (std::size_t i = 0; i < kOptionalExportColumns; ++i) {
    if (!columns.optional[i]) continue;
    h += sep;
    h += optional[i];
  }
  h += eol;
  return h;
}

// Pads on the left with zeros up to width and never truncates: 7 with width 2 gives "07", 123 with
// width 2 stays "123". The zeros go before whatever to_chars wrote, so a negative value would get
// them ahead of its sign; callers pass non-negative parts.
void append_digits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  for (int pad = width - static_cast<int>(res.ptr - buf); pad > 0; --pad) out += '0';
  out.append(buf, res.ptr);
}

std::string_view size_word(store::PointSize size) { return size == store::PointSize::Gr ? "Gros" : "Petit"; }

// Visits the rows of the selection's points, each point's rows in time order.
using RowSink = std::function<void(const ExportRow&)>;

// Merges the series of each point by instant, one open statement per series, and finishes a point
// before starting the next in the order of point_ids. The sink runs while the database lock is
// held and receives the same ExportRow object each time, so it has to copy what it wants to keep.
// The first error stops the visit, after rows may already have reached the sink.
Result<void, AppError> visit_export_rows(store::Db& db, const std::vector<std::string>& point_ids,
                                         const std::optional<ResolvedWindow>& window, const RowSink& sink) {
  struct SeriesInfo {
    std::string_view role;
    store::SourceType type;
  };
  for (const auto& id : point_ids) {
    auto point = store::load_point(db, id);
    if (!point) return err(store::app_error_of(point.error()));
    auto series = store::list_point_series(db, id);
    if (!series) return err(store::app_error_of(series.error()));
    // Cursors keep pointers to the values of this map, so it must outlive them and lose no entry
    // while they are in use. Nodes of a std::map do not move, which keeps those pointers valid.
    std::map<std::string, SeriesInfo, std::less<>> by_id;
    for (const auto& s : *series)
      by_id[s.id] = SeriesInfo{s.role == store::SeriesRole::Primary ? "Primary" : "Backup", s.source_type};
    // Each series read in time order through its index, the series merged by instant (on a tie,
    // the series stored first): no sort of the whole selection, which would hold it in memory.
    struct Cursor {
      store::Stmt stmt;
      const SeriesInfo* info = nullptr;
      bool live = false;
      // Instant of the current row, kept here so that the merge can compare cursors without
      // reading the column again. It has a meaning only while live is true.
      std::int64_t ts = 0;
    };
    std::vector<Cursor> cursors;
    auto guard = db.lock();
    // Moves one cursor to its next row. At the end of the series live becomes false and the merge
    // passes over the cursor from then on.
    auto advance = [](Cursor& c) -> Result<void, AppError> {
      auto step = c.stmt.step();
      if (!step) return err(store::app_error_of(step.error()));
      c.live = *step;
      if (c.live) c.ts = sqlite3_column_int64(c.stmt.raw(), 0);
      return {};
    };
    {
      // The rowid order fixes the order of the cursors, and that order settles ties between series
      // in the merge below.
      auto ids = guard->prepare("SELECT id FROM logger_series WHERE point_id = ?1 ORDER BY rowid");
      if (!ids) return err(store::app_error_of(ids.error()));
      if (auto b = ids->bind(1, id); !b) return err(store::app_error_of(b.error()));
      std::string sql =
          "SELECT timestamp_utc, temperature_celsius, pressure_hpa, wind_avg_kmh, wind_gust_kmh, "
          "wind_direction_degrees, rain_mm, solar_radiation FROM measurements WHERE series_id = ?1";
      // Both bounds are included, in whole seconds. Without a window the whole history of the
      // series is read. The text is built once and prepared again for each series, with only the
      // bound id changing.
      if (window) {
        sql += " AND timestamp_utc >= " + to_decimal(window->from_utc.seconds);
        sql += " AND timestamp_utc <= " + to_decimal(window->to_utc.seconds);
      }
      sql += " ORDER BY timestamp_utc";
      for (;;) {
        auto row = ids->step();
        if (!row) return err(store::app_error_of(row.error()));
        if (!*row) break;
        const std::string series_id(ids->text_view(0));
        auto stmt = guard->prepare(sql);
        if (!stmt) return err(store::app_error_of(stmt.error()));
        if (auto b = stmt->bind(1, series_id); !b) return err(store::app_error_of(b.error()));
        auto it = by_id.find(series_id);
        // A series that was not in the list read before the lock gets a null info. Its rows are
        // still exported, with "?" as role and Manual as source type.
        cursors.push_back(Cursor{std::move(*stmt), it == by_id.end() ? nullptr : &it->second, false, 0});
        // Each cursor must stand on its first row before the merge starts. An empty series simply
        // begins with live at false.
        NVS_TRY(advance(cursors.back()));
      }
    }
    ExportRow row;
    row.point_name = point->name;
    for (;;) {
      Cursor* next = nullptr;
      // Picks the live cursor with the smallest instant. The strict comparison keeps the earlier
      // cursor on a tie: with A at 100, 200 and B at 100, 150 the rows come out as A 100, B 100, B
      // 150, A 200. Using <= would reverse the order of equal instants.
      for (auto& c : cursors)
        if (c.live && (!next || c.ts < next->ts)) next = &c;
      if (!next) break;
      const store::Stmt& stmt = next->stmt;
      row.role_word = next->info ? next->info->role : std::string_view("?");
      row.source_type = next->info ? next->info->type : store::SourceType::Manual;
      // An instant that cannot be read fails the whole export instead of dropping the row, so a
      // finished table has no silent gap.
      auto when = store::read_instant(stmt, 0);
      if (!when) return err(store::app_error_of(when.error()));
      row.timestamp_utc = *when;
      auto celsius = stmt.get_real(1);
      if (!celsius) return err(store::app_error_of(celsius.error()));
      row.temperature_c = *celsius;
      // Columns 0 and 1 are the instant and the temperature, hence the offset of 2. Every slot is
      // assigned, empty ones included, because row is reused and would otherwise show values of
      // the previous measurement.
      for (std::size_t c = 0; c < kOptionalExportColumns; ++c) {
        auto value = stmt.get_opt_real(static_cast<int>(c) + 2);
        if (!value) return err(store::app_error_of(value.error()));
        row.optional[c] = *value;
      }
      sink(row);
      // The cursor moves only after the sink has run, since stepping the statement replaces the
      // row being read.
      NVS_TRY(advance(*next));
    }
  }
  return {};
}

// Writes the rows of a table whose optional columns are learned on the way: when a row brings a
// column the heading lacks, the document is written again with it.
Result<std::string, AppError> write_table(store::Db& db, const std::vector<std::string>& point_ids,
                                          const std::optional<ResolvedWindow>& window, std::uint64_t expected_rows,
                                          bool csv) {
  // The first pass assumes no optional column. If row 500 then brings a rain value, the pass goes
  // on to the end to collect the other columns too, its text is dropped and a second pass writes
  // the full heading. With unchanged data two passes are enough. The lock is released between
  // passes, so each pass checks again; flags are only ever added, which bounds the number of
  // repeats.
  ExportColumns columns;
  for (;;) {
    std::string out;
    // About 80 bytes per row plus room for the heading. This is only an estimate to limit
    // reallocations; a wrong row count does not change the result.
    out.reserve(expected_rows * 80 + 256);
    // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding of accented
    // names. It must be the very first bytes, before the heading.
    if (csv) out += "\xEF\xBB\xBF";
    out += csv ? csv_export_heading(columns) : txt_export_heading(columns);
    ExportColumns seen = columns;
    const std::string_view sep = csv ? ";" : "\t";
    const std::string_view eol = csv ? "\r\n" : "\n";
    const CellWriter cell = csv ? write_csv_cell : write_txt_cell;
    // Rows are written with columns, the set the heading was written with, while seen gathers what
    // this pass meets. Writing with seen would change the number of cells halfway through the
    // table.
    NVS_TRY(visit_export_rows(db, point_ids, window, [&](const ExportRow& row) {
      note_export_columns(seen, row);
      write_export_row(out, row, columns, sep, eol, cell);
    }));
    if (seen == columns) return out;
    columns = seen;
  }
}

}  // namespace

Json export_document_json(const ExportDocument& doc) {
  Json j = Json::object();
  j["content"] = doc.content;
  j["suggested_name"] = doc.suggested_name;
  return j;
}

// Flags are only set, never cleared, so one row is enough to keep a column for the whole table.
// The origin column is called for by a manual entry alone, but once present it is filled for every
// row. An optional value of 0 counts as present; only an absent one does not.
void note_export_columns(ExportColumns& columns, const ExportRow& row) {
  if (row.source_type == store::SourceType::ManualEntry) columns.origin = true;
  for (std::size_t i = 0; i < kOptionalExportColumns; ++i)
    if (row.optional[i]) columns.optional[i] = true;
}

ExportColumns export_optional_columns(const std::vector<ExportRow>& rows) {
  ExportColumns columns;
  for (const auto& row : rows) note_export_columns(columns, row);
  return columns;
}

// Quotes the cell when it holds a semicolon, a quote or a line break, and doubles the inner
// quotes. A leading character that a spreadsheet would take as the start of a formula gets an
// apostrophe, placed inside the quotes: =A;"b" becomes "'=A;""b""". Only text cells pass here, so
// negative temperatures keep their plain minus sign.
void write_csv_cell(std::string& out, std::string_view text) {
  // The test for empty text comes first because front() on an empty view is undefined.
  const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
  const bool quoted = text.find_first_of(";\"\n\r") != std::string_view::npos;
  if (quoted) out += '"';
  if (formula) out += '\'';
  if (!quoted) {
    out += text;
    return;
  }
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Tab-separated text has no quoting, so each tab or line break becomes one space; a CR LF pair
// gives two. The original characters cannot be recovered from the export.
void write_txt_cell(std::string& out, std::string_view text) {
  for (char c : text) out += c == '\t' || c == '\r' || c == '\n' ? ' ' : c;
}

// A kept column without a value still gets its separator and stays blank, which holds the later
// cells under their headings. Only the words go through cell; instants and numbers are written
// directly.
void write_export_row(std::string& out, const ExportRow& row, const ExportColumns& columns, std::string_view sep,
                      std::string_view eol, CellWriter cell) {
  cell(out, row.point_name);
  out += sep;
  cell(out, row.role_word);
  if (columns.origin) {
    out += sep;
    cell(out, origin_label(row.source_type));
  }
  out += sep;
  append_export_utc(out, row.timestamp_utc);
  out += sep;
  format_export_number(out, row.temperature_c);
  for (std::size_t i = 0; i < kOptionalExportColumns; ++i) {
    if (!columns.optional[i]) continue;
    out += sep;
    if (row.optional[i]) format_export_number(out, *row.optional[i]);
  }
  out += eol;
}

void write_export_rows(std::string& out, const std::vector<ExportRow>& rows, const ExportColumns& columns,
                       std::string_view sep, std::string_view eol, CellWriter cell) {
  for (const auto& row : rows) write_export_row(out, row, columns, sep, eol, cell);
}

std::string csv_export_heading(const ExportColumns& columns) {
  return heading(columns, "Point", "Serie", "Horodatage_UTC", "Temperature_C", kCsvOptionalHeadings, ";", "\r\n");
}

std::string txt_export_heading(const ExportColumns& columns) {
  return heading(columns, "Point", "Série", "Horodatage UTC", "Température (°C)", kTxtOptionalHeadings, "\t", "\n");
}

// Works on rows already in memory, so the columns are known before the heading is written and one
// pass is enough. Byte order mark, separator and line end match those of write_table and should be
// changed together.
std::string write_csv_export(const std::vector<ExportRow>& rows) {
  const ExportColumns columns = export_optional_columns(rows);
  std::string out;
  out.reserve(rows.size() * 80 + 256);
  out += "\xEF\xBB\xBF";
  out += csv_export_heading(columns);
  write_export_rows(out, rows, columns, ";", "\r\n", write_csv_cell);
  return out;
}

std::string write_txt_export_table(const std::vector<ExportRow>& rows) {
  const ExportColumns columns = export_optional_columns(rows);
  std::string out;
  out.reserve(rows.size() * 80 + 256);
  out += txt_export_heading(columns);
  write_export_rows(out, rows, columns, "\t", "\n", write_txt_cell);
  return out;
}

// Labels for the origin column. A value outside the listed cases gives an empty label, hence a
// blank cell.
std::string_view origin_label(store::SourceType type) {
  switch (type) {
    case store::SourceType::ElitechImport: return "Fichier Elitech";
    case store::SourceType::ElitechDirect: return "Elitech (USB direct)";
    case store::SourceType::InfoclimatApi: return "API Infoclimat";
    case store::SourceType::DraginoApi: return "Orange Live Objects (réservé)";
    case store::SourceType::RommaImport: return "Fichier ROMMA (archives)";
    case store::SourceType::Manual: return "Fichier à colonnes mappées";
    case store::SourceType::ManualEntry: return "Saisie manuelle sur site";
  }
  return "";
}

// Splits the instant into a day and the seconds within it, then writes the digits directly to
// avoid a general formatter on every row. With 90061 seconds, day 1 leaves 3661 seconds, written
// as 01:01:01. Fractions of a second are dropped.
void append_export_utc(std::string& out, UtcInstant instant) {
  const std::int64_t day = day_number(instant.seconds);
  const std::int64_t secs = instant.seconds - day * kSecondsPerDay;
  const CivilDate d = civil_from_days(day);
  // The four-digit year below holds only for 0 to 9999; other years go through the general
  // formatter.
  if (d.year < 0 || d.year > 9999) {
    out += format_utc_pattern(UtcInstant{instant.seconds, 0}, "%Y-%m-%dT%H:%M:%SZ");
    return;
  }
  append_digits(out, d.year, 4);
  out += '-';
  append_digits(out, d.month, 2);
  out += '-';
  append_digits(out, d.day, 2);
  out += 'T';
  append_digits(out, secs / 3600, 2);
  out += ':';
  append_digits(out, secs / 60 % 60, 2);
  out += ':';
  append_digits(out, secs % 60, 2);
  out += 'Z';
}

std::string format_export_utc(UtcInstant instant) {
  std::string out;
  append_export_utc(out, instant);
  return out;
}

// One decimal with a comma, whatever the process locale: -12.34 gives "-12,3". In CSV this relies
// on the semicolon as separator, as a comma there would split the number. The buffer has room for
// the largest double in fixed notation, which needs a little over 300 characters.
void format_export_number(std::string& out, double value) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  const std::size_t start = out.size();
  out.append(buf, res.ptr);
  // The search begins at the text just added, so that a dot earlier in out, for example in a point
  // name, is left alone.
  const auto dot = out.find('.', start);
  if (dot != std::string::npos) out[dot] = ',';
}

// Unlike format_export_number this keeps the decimal point and adds the unit. A missing value
// gives a dash, which keeps it distinct from 0.0.
std::string format_report_temperature(const std::optional<double>& value) {
  if (!value) return "—";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, *value, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr) + " °C";
}

// The apostrophe is left as it is, so the result suits element text and attributes in double
// quotes, not attributes in single quotes.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Keeps letters and numbers of any script and turns each other character, or invalid sequence,
// into one underscore. Underscores are trimmed at both ends but runs inside remain: "Col (nord)"
// becomes "Col__nord". A name with nothing left gives "point", so the stem is never empty.
std::string sanitize_file_stem(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const utf8::Char c = utf8::decode_at(name, i);
    const auto u = static_cast<gunichar>(c.code);
    const GUnicodeType type = g_unichar_type(u);
    const bool numeric = type == G_UNICODE_DECIMAL_NUMBER || type == G_UNICODE_LETTER_NUMBER ||
                         type == G_UNICODE_OTHER_NUMBER;
    if (c.valid && (g_unichar_isalpha(u) || numeric)) out.append(name.substr(i, c.length));
    else out += '_';
    i += c.length;
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "point";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// Joins the points, the period and the day of export with underscores. The period comes from the
// window as requested, not from the resolved one, so it is available even when the analysis found
// no window. From three points on, only their count is given, which keeps the name short.
std::string suggested_export_name(const CrossAnalysis& analysis, const TimeWindow& window, CivilDate today,
                                  std::string_view extension) {
  std::string stem;
  const auto& points = analysis.points;
  if (points.empty()) stem = "export";
  else if (points.size() == 1) stem = sanitize_file_stem(points[0].name);
  else if (points.size() == 2) stem = sanitize_file_stem(points[0].name) + "-" + sanitize_file_stem(points[1].name);
  else stem = to_decimal(points.size()) + "_stations";
  std::string code;
  switch (window.kind) {
    case TimeWindow::Kind::Last7Days: code = "7j"; break;
    case TimeWindow::Kind::Last30Days: code = "30j"; break;
    case TimeWindow::Kind::CurrentYear: code = "annee"; break;
    case TimeWindow::Kind::All: code = "tout"; break;
    case TimeWindow::Kind::Custom: code = format_civil_date(window.from) + "_au_" + format_civil_date(window.to); break;
  }
  return stem + "_" + code + "_" + format_civil_date(today) + "." + std::string(extension);
}

std::string build_export_summary(const CrossAnalysis& a) {
  std::string out = "Résumé statistique — Nivaloe\r\n" + std::string(45, '=') + "\r\n\r\n";
  // Everything below reads a.window, so the case without one has to end here.
  if (!a.window) {
    out += "Aucune mesure sur la sélection : rien à résumer.\r\n\r\n";
    return out;
  }
  out += "Période : " + a.window->label + " (" + format_export_utc(a.window->from_utc) + " UTC → " +
         format_export_utc(a.window->to_utc) + " UTC)\r\n\r\n";
  for (const auto& p : a.points) {
    // The cell writer is used for its replacement of line breaks, which keeps the name on a single
    // line of the summary.
    write_txt_cell(out, p.name);
    out += " — " + std::string(category_label(p.category));
    if (p.size) out += " " + std::string(size_word(*p.size));
    out += "\r\n";
    out += "  Mesures sur la période : " + to_decimal(p.stats.measurement_count) + "\r\n";
    if (p.manual_entry_series > 0)
      out += "  /!\\ " + to_decimal(p.manual_entry_series) +
             " série(s) de saisie manuelle sur site : les statistiques ci-dessous mêlent des mesures de logger et "
             "des valeurs relevées à la main sur une plage horaire.\r\n";
    out += "  Minimum extrême        : " + format_report_temperature(p.stats.extreme_min_c) + "\r\n";
    out += std::string("  Moyenne des minimums") + (a.window->covers_a_full_year ? " (annuelle)" : "") + " : " +
           format_report_temperature(p.stats.mean_daily_min_c) + "\r\n";
    out += "  Amplitude moyenne      : " + format_report_temperature(p.stats.mean_amplitude_c) + "\r\n";
    out += "  Amplitude maximale     : " + format_report_temperature(p.stats.max_amplitude_c) + "\r\n";
    // This figure covers the whole history of the point, while the ones above are limited to the
    // window. It can therefore be colder than the extreme minimum shown.
    out += "  Record de froid (historique complet) : " + format_report_temperature(p.history.record_min_c) + "\r\n";
    out += "\r\n";
  }
  return out;
}

// Builds a page that needs no other file, with its style sheet inline. Point names, category words
// and the window label are escaped as they are added, so title, period and rows already hold HTML
// and must not be escaped again.
std::string build_export_html(const CrossAnalysis& a) {
  std::string title;
  for (const auto& p : a.points) {
    if (!title.empty()) title += ", ";
    title += escape_html(p.name);
  }
  if (a.points.empty()) title = "Export";
  const std::string period = a.window ? escape_html(a.window->label) + " (" + format_export_utc(a.window->from_utc) +
                                            " UTC → " + format_export_utc(a.window->to_utc) + " UTC)"
                                      : std::string("Aucune mesure sur la sélection");
  const bool full_year = a.window && a.window->covers_a_full_year;
  std::string rows;
  for (const auto& p : a.points) {
    rows += "      <tr><td>" + escape_html(p.name);
    if (p.manual_entry_series > 0)
      rows += " <span class=\"manual\" title=\"" + to_decimal(p.manual_entry_series) +
              " série(s) de saisie manuelle sur site : valeurs relevées à la main sur une plage horaire, et non "
              "mesurées par un logger\">saisie manuelle</span>";
    rows += "</td><td>" + escape_html(category_label(p.category));
    if (p.size) rows += " (" + escape_html(size_word(*p.size)) + ")";
    rows += "</td><td class=\"num\">" + to_decimal(p.stats.measurement_count) + "</td>";
    // The order of these four statistics has to follow the last four column headings written
    // further down.
    for (const auto* v : {&p.stats.extreme_min_c, &p.stats.mean_daily_min_c, &p.stats.mean_amplitude_c,
                          &p.stats.max_amplitude_c})
      rows += "<td class=\"num\">" + format_report_temperature(*v) + "</td>";
    rows += "</tr>\n";
  }
  std::string out;
  out += "<!DOCTYPE html>\n";
  out += "<html lang=\"fr\">\n";
  out += "<head>\n";
  out += "  <meta charset=\"utf-8\">\n";
  out += "  <title>Rapport — " + title + "</title>\n";
  out += "  <style>\n";
  out += "    :root { --bleu: #0072b2; --gris-fonce: #2b3640; --gris: #5b6b7a; --gris-clair: #eef1f5; --bordure: #d7dee6; }\n";
  out += "    body { font-family: Inter, \"Segoe UI\", system-ui, sans-serif; color: var(--gris-fonce); background: #fff; margin: 0; padding: 2.5rem 3rem; }\n";
  out += "    h1 { color: var(--bleu); margin: 0 0 .25rem; font-size: 1.5rem; }\n";
  out += "    .sous-titre { color: var(--gris); margin: 0 0 2rem; font-size: .95rem; }\n";
  out += "    table { border-collapse: collapse; width: 100%; font-size: .9rem; }\n";
  out += "    th, td { padding: .5rem .75rem; border-bottom: 1px solid var(--bordure); text-align: left; }\n";
  out += "    th { background: var(--gris-clair); color: var(--gris-fonce); font-weight: 600; }\n";
  out += "    .num { text-align: right; font-variant-numeric: tabular-nums; }\n";
  out += "    .manual { display: inline-block; margin-left: .4rem; padding: .05rem .4rem; border: 1px solid var(--bordure); border-radius: 999px; font-size: .7rem; color: var(--gris-fonce); vertical-align: middle; }\n";
  out += "    .note { color: var(--gris); font-size: .85rem; margin-top: 1.5rem; }\n";
  out += "    footer { color: var(--gris); font-size: .8rem; margin-top: 3rem; border-top: 1px solid var(--bordure); padding-top: 1rem; }\n";
  out += "  </style>\n";
  out += "</head>\n";
  out += "<body>\n";
  out += "  <h1>Rapport de mesures — " + title + "</h1>\n";
  out += "  <p class=\"sous-titre\">Période : " + period + "</p>\n";
  out += "  <table>\n";
  out += "    <thead>\n";
  out += "      <tr>\n";
  out += "        <th>Point</th><th>Catégorie</th>\n";
  out += "        <th class=\"num\">Mesures</th>\n";
  out += "        <th class=\"num\">Min. extrême (°C)</th>\n";
  out += std::string("        <th class=\"num\">Moy. min") + (full_year ? " ann." : "") + " (°C)</th>\n";
  out += "        <th class=\"num\">Amplitude moy. (°C)</th>\n";
  out += "        <th class=\"num\">Amplitude max. (°C)</th>\n";
  out += "      </tr>\n";
  out += "    </thead>\n";
  out += "    <tbody>\n";
  out += rows;
  out += "    </tbody>\n";
  out += "  </table>\n";
  out += "  <p class=\"note\">Le détail complet des mesures (une ligne par relevé) est disponible en export CSV,\n";
  out += "  sur la même sélection et la même période.</p>\n";
  out += "  <footer>Généré par Nivaloe.</footer>\n";
  out += "</body>\n";
  out += "</html>\n";
  return out;
}

// The analysis runs before the format is looked at, because every format takes its file name from
// it and the tables also need its resolved window. An unknown point is thus reported ahead of an
// unknown format. The detail flag matters for txt only, where it chooses between the table and the
// summary.
Result<ExportDocument, AppError> build_export_text(store::Db& db, CrossCache& cache, const std::vector<std::string>& point_ids,
                                                   const TimeWindow& window, std::string_view format, bool detail,
                                                   CivilDate today) {
  if (point_ids.empty()) return err(AppError::other("Sélectionnez au moins un point à exporter."));
  CrossAnalysis analysis;
  NVS_TRY_ASSIGN(analysis, build(db, cache, point_ids, window));
  std::uint64_t expected_rows = 0;
  // The row count only sizes the buffer of the table; the rows themselves come from a separate
  // read of the store.
  for (const auto& p : analysis.points) expected_rows += p.stats.measurement_count;
  ExportDocument doc;
  std::string_view extension;
  if (format == "csv") {
    NVS_TRY_ASSIGN(doc.content, write_table(db, point_ids, analysis.window, expected_rows, true));
    extension = "csv";
  } else if (format == "txt" && detail) {
    NVS_TRY_ASSIGN(doc.content, write_table(db, point_ids, analysis.window, expected_rows, false));
    extension = "txt";
  } else if (format == "txt") {
    doc.content = build_export_summary(analysis);
    extension = "txt";
  } else if (format == "html") {
    doc.content = build_export_html(analysis);
    extension = "html";
  } else {
    return err(AppError::other("Format d'export inconnu : « " + std::string(format) + " »."));
  }
  doc.suggested_name = suggested_export_name(analysis, window, today, extension);
  return doc;
}

Result<ExportDocument, AppError> build_export_text(store::Db& db, CrossCache& cache, const std::vector<std::string>& point_ids,
                                                   const TimeWindow& window, std::string_view format, bool detail) {
  // The day in the file name is the UTC day, which can differ from the local date around midnight.
  // Callers that need a fixed date use the other overload.
  const auto now = now_utc().time_since_epoch().count();
  return build_export_text(db, cache, point_ids, window, format, detail, civil_from_days(day_number(now)));
}

}  // namespace nvs::analysis
