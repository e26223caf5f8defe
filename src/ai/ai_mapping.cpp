/*
 * Applies an AI file mapping to a file's text and converts the related records to and from JSON.
 * apply_ai_mapping sends JSON files to a reader that walks an array of records, and other types to
 * one built on the shared row reader; both produce parsed rows and warnings. preview_ai_mapping
 * runs that same full parse and then keeps just the first rows and warnings, so a preview shows
 * what the mapping really yields. preview_parsed adds the mapping and the line count to make the
 * complete reply. No state is kept between calls.
 */
#include "ai/ai_mapping.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/helpers.h"
#include "core/json_events.h"
#include "core/json_read.h"
#include "core/json_strict.h"
#include "core/time_format.h"
#include "import/date_order.h"
#include "import/manual_import.h"
#include "import/parsing.h"
#include "import/row_reader.h"
#include "store/records.h"

namespace nvs::ai {

using import::ImportError;
using import::ParsedImport;
using import::ParsedMeasurement;

namespace {

// A cell, key or path as a reason quotes it: its first characters.
std::string guillemets(std::string_view s) { return "« " + quoted_excerpt(s) + " »"; }

// An absent column is written as null, so its key is present in the reply either way.
Json opt_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Accepts a JSON boolean and nothing else: 0, 1 or "true" in quotes is refused. On failure the
// reason goes to error and out is left untouched.
bool required_bool(const Json& obj, const char* key, bool& out, std::string& error) {
  const auto it = obj.find(key);
  if (it == obj.end()) {
    error = std::string("missing field `") + key + "`";
    return false;
  }
  if (!it->is_boolean()) {
    error = invalid_type_text(*it, "a boolean");
    return false;
  }
  out = it->get<bool>();
  return true;
}

// The time has no zone; it is wrapped as a UTC instant just to use the formatter, and no shift is
// applied.
std::string datetime_text(NaiveDateTime t) { return format_utc_pattern(UtcInstant{t.seconds, 0}, "%Y-%m-%d %H:%M:%S"); }

// The line number is unnamed because this wording doesn't use it, but the parameter has to stay:
// the function's address goes into kMappedWording, as does the one below.
std::string unreadable_timestamp(std::uint64_t, std::string_view cell) { return "date/heure illisible dans " + guillemets(cell); }

std::string unreadable_temperature(std::uint64_t, std::string_view cell) {
  return "température invalide dans " + guillemets(cell);
}

// The assistant's rows keep every temperature and say nothing of contradicting dates.
constexpr import::RowWording kMappedWording{"", &unreadable_timestamp, &unreadable_temperature, false, false};

Result<ParsedImport, ImportError> read_delimited(std::string_view text, const AiFileMapping& m) {
  auto delimiter = import::parse_delimiter_choice(m.delimiter);
  if (!delimiter) return err(ImportError::invalid_mapping(delimiter.error()));
  // A header is one more line to pass: skip_lines 2 with a header starts at index 3. The largest
  // value is kept as it is, because adding 1 would wrap to 0 and read the file from its top.
  const std::uint64_t start = m.has_header ? (m.skip_lines == UINT64_MAX ? UINT64_MAX : m.skip_lines + 1) : m.skip_lines;
  import::RowColumns columns;
  columns.date = m.datetime_column;
  columns.time = m.time_column;
  columns.temperature = m.temperature_column;
  columns.humidity = m.humidity_column;
  import::LinesRead read = import::read_rows_from(text, start, *delimiter, std::move(columns), kMappedWording);
  // Emptiness is tested first, so a file without text is reported as empty and not as one without
  // data rows.
  if (!read.any_text) return err(ImportError::of(ImportError::Kind::EmptyFile));
  // start counts from zero, so with 10 lines a start of 10 already leaves nothing to read.
  if (start >= read.lines) return err(ImportError::no_data_rows(read.lines));
  // The explicit move is needed because a member of a local object isn't moved automatically on
  // return.
  return std::move(read.parsed);
}

// Returns a pointer into the record, valid while the record lives. A key holding null is still
// found; a null pointer means that the key is absent.
const Json* member(const Json& record, std::string_view key) {
  const auto it = record.find(std::string(key));
  return it == record.end() ? nullptr : &*it;
}

// The first of the keys present in the record.
const Json* first_member(const Json& record, std::initializer_list<std::string_view> keys) {
  // The order of the list is the priority, and presence decides, not the value: an earlier key
  // holding null is returned before a later key holding a usable value.
  for (const auto key : keys)
    if (const Json* v = member(record, key)) return v;
  return nullptr;
}

// A JSON number as whole seconds since 1970: the second holding the instant, fractions included.
// None for a value outside the calendar.
std::optional<std::string> epoch_number_text(const Json& v) {
  std::optional<std::int64_t> seconds;
  // Unsigned has to be tested first, since is_number_integer is also true for unsigned numbers. A
  // value beyond the signed range leaves seconds unset and so gives no text.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      seconds = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    seconds = v.get<std::int64_t>();
  } else {
    // floor goes towards minus infinity, so 1.9 becomes 1 and -0.5 becomes -1; a plain cast would
    // turn -0.5 into 0, the second after the instant.
    const double d = std::floor(v.get<double>());
    // The limits lie just inside the signed 64-bit range, about 9.22e18 either way, because
    // casting a double outside that range is undefined.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) seconds = static_cast<std::int64_t>(d);
  }
  if (!seconds) return std::nullopt;
  const auto naive = naive_from_epoch_seconds(*seconds);
  if (!naive) return std::nullopt;
  return datetime_text(*naive);
}

// The result points into root, so the tree must outlive it. A path given by the mapping is
// binding: if it leads nowhere the import fails, with no fallback to the usual places.
Result<const Json*, ImportError> find_records(const Json& root, const AiFileMapping& m) {
  if (m.json_records_path && !import::trim_ws(*m.json_records_path).empty()) {
    const std::string& path = *m.json_records_path;
    const Json* at = &root;
    std::size_t pos = 0;
    // Walks the path one key at a time: "result.items" looks up "result", then "items" inside it.
    // Only objects are entered, so a part can't be an index into an array, and a key that itself
    // contains a dot can't be reached.
    while (true) {
      const std::size_t dot = path.find('.', pos);
      const std::string part = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
      const Json* next = at->is_object() ? member(*at, part) : nullptr;
      if (!next) return err(ImportError::invalid_mapping("Chemin JSON " + guillemets(path) + " introuvable"));
      at = next;
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    if (!at->is_array()) return err(ImportError::invalid_mapping("Le chemin JSON " + guillemets(path) + " n'est pas un tableau"));
    return at;
  }
  if (root.is_array()) return &root;
  if (root.is_object()) {
    // "data" is tried before "records", and an entry that isn't an array doesn't end the search.
    for (const char* key : {"data", "records"})
      if (const Json* v = member(root, key); v && v->is_array()) return v;
  }
  return err(ImportError::invalid_mapping("Aucun tableau d'enregistrements trouvé à la racine du JSON"));
}

// A JSON file's tree in bounded memory (at most json_tree_ceiling of its text: a file of a million
// tiny values is refused, not built), a key given twice in an object refused as strict JSON is.
Result<Json, std::string> read_file_tree(std::string_view text) {
  const std::size_t ceiling = json_tree_ceiling(text.size());
  auto tree = read_json_strict(text, ceiling);
  // A file over the memory ceiling gets its own message with the amount; other failures pass on
  // the reader's text. read_json puts the same prefix before both.
  if (!tree && tree.error().kind == JsonReadFailure::Kind::TooLarge)
    return err("sa lecture demanderait " + json_tree_ceiling_amount(ceiling));
  if (!tree) return err(std::move(tree.error().text));
  return std::move(*tree);
}

// A broken tree or a missing array fails the whole file, while a record that can't be read costs
// one warning and the loop goes on. An empty array gives an empty result, not an error.
Result<ParsedImport, ImportError> read_json(std::string_view text, const AiFileMapping& m) {
  // Read as the previews read it: leading byte-order marks dropped.
  auto root = read_file_tree(text.substr(import::list_head(text, 0).rest));
  if (!root) return err(ImportError::invalid_mapping("JSON invalide : " + root.error()));
  const Json* records = nullptr;
  NVS_TRY_ASSIGN(records, find_records(*root, m));
  // The field named by the mapping is tried first and the usual names after it, so a record that
  // lacks the named field can still be read.
  const std::string time_key = m.json_time_field.value_or("timestamp");
  const std::string temp_key = m.json_temp_field.value_or("temperature");
  ParsedImport out;
  std::uint64_t number = 0;
  for (const Json& record : *records) {
    // Counts every record from 1, rejected ones included, so a warning and a stored source line
    // both give the record's position in the array.
    ++number;
    // Kept as a lambda so that a record is written back to text only for a warning, not for each
    // good row.
    const auto line = [&] { return write_json_exact(record); };  // the record's text, for a warning
    const bool is_object = record.is_object();
    const Json* ts = is_object ? first_member(record, {time_key, "time", "date", "datetime"}) : nullptr;
    if (!ts || !(ts->is_string() || ts->is_number())) {
      import::add_warning(out, [&] { return new_import_warning(number, line(), "champ d'horodatage " + guillemets(time_key) + " manquant"); });
      continue;
    }
    // A number is first turned into date text, 0 becoming "1970-01-01 00:00:00", so that numeric
    // and textual timestamps go through the same parser below.
    std::string ts_text;
    if (ts->is_string()) {
      ts_text = ts->get<std::string>();
    } else if (auto t = epoch_number_text(*ts)) {
      ts_text = std::move(*t);
    } else {
      import::add_warning(out, [&] { return new_import_warning(number, line(), "horodatage illisible : " + guillemets(write_json_exact(*ts))); });
      continue;
    }
    // Day first, as for the reviewed image rows: 03/04/2024 is 3 April.
    const auto when = import::parse_datetime_cell(ts_text, store::DateOrder::DayFirst);
    if (!when) {
      import::add_warning(out, [&] { return new_import_warning(number, line(), "horodatage illisible : " + guillemets(ts_text)); });
      continue;
    }
    const Json* tv = first_member(record, {temp_key, "temp", "temperature_celsius"});
    if (!tv) {
      import::add_warning(out, [&] { return new_import_warning(number, line(), "champ température " + guillemets(temp_key) + " introuvable"); });
      continue;
    }
    double temperature = 0;
    if (tv->is_string()) {
      const auto& s = tv->get_ref<const std::string&>();
      const auto v = import::parse_numeric_value(s);
      if (!v) {
        import::add_warning(out, [&] { return new_import_warning(number, line(), "température non numérique : " + guillemets(s)); });
        continue;
      }
      temperature = *v;
    } else if (tv->is_number()) {
      temperature = tv->get<double>();
    } else {
      import::add_warning(out, [&] { return new_import_warning(number, line(), "température absente ou invalide"); });
      continue;
    }
    // Humidity is a bonus, so it is looked up under the mapping's field alone, and a missing or
    // unreadable value leaves it empty without a warning or the loss of the row.
    std::optional<double> humidity;
    if (m.json_humidity_field) {
      if (const Json* hv = member(record, *m.json_humidity_field)) {
        if (hv->is_string()) humidity = import::parse_numeric_value(hv->get_ref<const std::string&>());
        else if (hv->is_number()) humidity = hv->get<double>();
      }
    }
    out.rows.push_back(ParsedMeasurement{*when, temperature, humidity, number});
  }
  return out;
}

}  // namespace

// The reads are chained with && so that the first bad field stops the chain and its complaint is
// the one returned.
Result<AiFileMapping, std::string> read_ai_file_mapping(const Json& value) {
  if (!value.is_object()) return err(invalid_type_text(value, "struct AiFileMapping"));
  AiFileMapping m;
  JsonRecordReader r(value);
  std::string bool_error;
  bool ok = r.text("file_type", m.file_type) && r.text("delimiter", m.delimiter) &&
            r.count("skip_lines", m.skip_lines);
  // has_header is checked here, with an error text of its own, so that it is reported in its place
  // between skip_lines and datetime_column. The ok test keeps an earlier field's error from being
  // replaced.
  if (ok && !required_bool(value, "has_header", m.has_header, bool_error)) return err(std::move(bool_error));
  ok = ok && r.count("datetime_column", m.datetime_column) && r.opt_count("time_column", m.time_column) &&
       r.count("temperature_column", m.temperature_column) && r.opt_count("humidity_column", m.humidity_column) &&
       r.opt_count("pressure_column", m.pressure_column) && r.opt_count("wind_speed_column", m.wind_speed_column) &&
       r.opt_count("rain_column", m.rain_column) && r.opt_text("json_records_path", m.json_records_path) &&
       r.opt_text("json_time_field", m.json_time_field) && r.opt_text("json_temp_field", m.json_temp_field) &&
       r.opt_text("json_humidity_field", m.json_humidity_field) && r.text("explanation", m.explanation) &&
       r.real("confidence", m.confidence);
  if (!ok) return err(r.take_error());
  return m;
}

// The keys are the ones read_ai_file_mapping looks up, so a mapping sent to the page can come back
// with the import. Renaming one means changing both functions.
Json write_ai_file_mapping(const AiFileMapping& m) {
  Json j = Json::object();
  j["file_type"] = m.file_type;
  j["delimiter"] = m.delimiter;
  j["skip_lines"] = m.skip_lines;
  j["has_header"] = m.has_header;
  j["datetime_column"] = m.datetime_column;
  j["time_column"] = opt_json(m.time_column);
  j["temperature_column"] = m.temperature_column;
  j["humidity_column"] = opt_json(m.humidity_column);
  j["pressure_column"] = opt_json(m.pressure_column);
  j["wind_speed_column"] = opt_json(m.wind_speed_column);
  j["rain_column"] = opt_json(m.rain_column);
  j["json_records_path"] = store::json_text(m.json_records_path);
  j["json_time_field"] = store::json_text(m.json_time_field);
  j["json_temp_field"] = store::json_text(m.json_temp_field);
  j["json_humidity_field"] = store::json_text(m.json_humidity_field);
  j["explanation"] = m.explanation;
  j["confidence"] = store::json_number(m.confidence);
  return j;
}

Result<AiPreviewRow, std::string> read_ai_preview_row(const Json& value) {
  if (!value.is_object()) return err(invalid_type_text(value, "struct AiPreviewRow"));
  AiPreviewRow row;
  JsonRecordReader r(value);
  if (!r.count("source_line", row.source_line) || !r.text("raw_timestamp", row.raw_timestamp))
    return err(r.take_error());
  // The value is optional but the key is not: a page that forgets it is refused, rather than
  // having its rows taken for rows without a temperature.
  if (value.find("temperature") == value.end()) return err(std::string("missing field `temperature`"));
  const bool ok = r.opt_real("temperature", row.temperature) && r.opt_real("humidity", row.humidity) &&
                  r.opt_real("pressure", row.pressure) && r.opt_real("wind_speed", row.wind_speed) &&
                  r.opt_real("rain", row.rain);
  if (!ok) return err(r.take_error());
  return row;
}

Json write_ai_preview_row(const AiPreviewRow& row) {
  Json j = Json::object();
  j["source_line"] = row.source_line;
  j["raw_timestamp"] = row.raw_timestamp;
  j["temperature"] = store::json_number(row.temperature);
  j["humidity"] = store::json_number(row.humidity);
  j["pressure"] = store::json_number(row.pressure);
  j["wind_speed"] = store::json_number(row.wind_speed);
  j["rain"] = store::json_number(row.rain);
  return j;
}

// The comparison is exact, and any type other than "json", an unknown one included, is read as
// delimited text.
Result<ParsedImport, ImportError> apply_ai_mapping(std::string_view text, const AiFileMapping& mapping) {
  if (mapping.file_type == "json") return read_json(text, mapping);
  return read_delimited(text, mapping);
}

// The whole text is parsed whatever row_limit is, because the warning count covers the complete
// file and not just the rows shown.
Result<AiMappingPreview, AppError> preview_ai_mapping(std::string_view text, const AiFileMapping& mapping,
                                                      std::size_t row_limit) {
  auto parsed = apply_ai_mapping(text, mapping);
  if (!parsed) return err(import::import_app_error(parsed.error()));
  AiMappingPreview out;
  // The total must be taken before the list is shortened on the next line, or it would count just
  // the warnings that are kept.
  out.warning_count = import::warning_total(*parsed);
  import::take_first_warnings(parsed->warnings, import::kReportedWarnings);
  out.warnings.reserve(parsed->warnings.size());
  for (const auto& w : parsed->warnings) out.warnings.push_back("Ligne " + to_decimal(w.line_number) + " : " + w.reason);
  const std::size_t n = std::min(row_limit, parsed->rows.size());
  out.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = parsed->rows[i];
    AiPreviewRow p;
    p.source_line = row.source_line;
    // Shows the date as it was understood, not the original cell, so the user can notice a day and
    // month read the wrong way round. Pressure, wind and rain stay unset here even when the
    // mapping names their columns.
    p.raw_timestamp = datetime_text(row.raw_timestamp);
    p.temperature = row.temperature_celsius;
    p.humidity = row.humidity_percent;
    out.rows.push_back(std::move(p));
  }
  return out;
}

Json write_ai_file_analysis(const AiFileAnalysis& a) {
  Json j = Json::object();
  j["mapping"] = write_ai_file_mapping(a.mapping);
  Json rows = Json::array();
  for (const auto& r : a.preview_rows) rows.push_back(write_ai_preview_row(r));
  j["preview_rows"] = std::move(rows);
  j["total_lines"] = a.total_lines;
  j["warnings"] = a.warnings;
  // Can be larger than the number of texts in warnings, since the preview keeps only the first
  // ones.
  j["warning_count"] = a.warning_count;
  return j;
}

// The mapping is tried first, so one that can't be applied returns its error before the lines are
// counted.
Result<AiFileAnalysis, AppError> preview_parsed(std::string_view content, const AiFileMapping& mapping) {
  AiMappingPreview preview;
  NVS_TRY_ASSIGN(preview, preview_ai_mapping(content, mapping, kPreviewParsedRows));
  return file_analysis(mapping, import::count_lines(content, import::list_head(content, 0)), std::move(preview));
}

// Takes its arguments by value and moves them into the result, so a caller that is done with them
// can move them in. preview_parsed has just a const mapping and therefore passes a copy.
AiFileAnalysis file_analysis(AiFileMapping mapping, std::uint64_t total_lines, AiMappingPreview preview) {
  AiFileAnalysis out;
  out.mapping = std::move(mapping);
  out.preview_rows = std::move(preview.rows);
  out.total_lines = total_lines;
  out.warnings = std::move(preview.warnings);
  out.warning_count = preview.warning_count;
  return out;
}

}  // namespace nvs::ai
