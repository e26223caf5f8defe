/*
 * Turns the text of an Infoclimat file into one InfoclimatAnswer, from which a preview or an
 * import is made. parse_infoclimat_csv passes JSON on to parse_infoclimat_response; for CSV it
 * walks the lines twice, first to find the header, the stations and the metadata, then to convert
 * the rows of the chosen station. analyze_infoclimat_file renders the answer as JSON and stores
 * nothing, while import_infoclimat_file hands it to store_infoclimat_measurements. Lines and
 * fields are views into the caller's text, which must outlive both walks.
 */
#include "network/infoclimat_import.h"

#include <algorithm>
#include <unordered_set>

#include "core/utf8.h"
#include "import/parsing.h"
#include "network/infoclimat_store.h"
#include "store/errors.h"
#include "store/model.h"
#include "store/queries.h"
#include "store/records.h"

namespace nvs::network {

namespace {

using Kind = InfoclimatError::Kind;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Removes several marks in a row, but only at the front; walk_csv_lines applies it to each line as
// well, so a mark in the middle of the file does not spoil a column name or a "#".
std::string_view strip_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// Changes A to Z only, byte by byte, so the bytes of accented UTF-8 letters stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Calls `visit(number, line)` for each line that holds more than white space, numbered from 1, the
// line without its CR and byte-order marks.
template <class Visit>
void walk_csv_lines(std::string_view text, Visit&& visit) {
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end marks the last line as read. For "a\nb", pos goes 0, 2, 4 and the loop
    // stops; a text ending in a newline gives one more, empty line, dropped below.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Blank lines are counted before they are skipped, so the numbers match those a text editor
    // shows.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = strip_boms(line);
    // is_comment takes the first character of the trimmed line, so a blank line must not reach
    // visit.
    if (utf8::trim(line).empty()) continue;
    visit(number, line);
  }
}

// A line whose first non-blank character is "#".
bool is_comment(std::string_view line) { return utf8::trim(line).front() == '#'; }

// The key and value of a metadata line ("#key: value"), both trimmed and not empty.
std::optional<std::pair<std::string, std::string>> metadata_pair(std::string_view line) {
  if (!is_comment(line)) return std::nullopt;
  const std::string_view rest = utf8::trim(line).substr(1);
  // The first colon separates, so a value that is itself a web address keeps its own colon.
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view k = utf8::trim(rest.substr(0, colon));
  const std::string_view v = utf8::trim(rest.substr(colon + 1));
  if (k.empty() || v.empty()) return std::nullopt;
  return std::pair{std::string(k), std::string(v)};
}

// One split row. The fields point into the file's text and are valid only while it lives.
struct DataLine {
  std::uint64_t number = 0;
  std::vector<std::string_view> fields;
};

// Gives nothing both when the header lacks the column and when the row is too short for it. A
// field that is present but empty comes back as an empty view, which non_empty_cell turns into
// nothing.
std::optional<std::string_view> cell(const DataLine& line, std::optional<std::size_t> column) {
  if (!column || *column >= line.fields.size()) return std::nullopt;
  return line.fields[*column];
}

std::optional<std::string> non_empty_cell(const DataLine& line, std::optional<std::size_t> column) {
  auto c = cell(line, column);
  if (!c || c->empty()) return std::nullopt;
  return std::string(*c);
}

std::string instant_text(NaiveDateTime t) { return format_utc_rfc3339(UtcInstant{t.seconds, t.nanos}); }

}  // namespace

std::vector<std::string_view> split_semicolon_fields(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // The limit bounds the memory a line of semicolons can take; fields beyond it are dropped. Below
  // it, "a; b ;" gives "a", "b" and an empty third field.
  while (fields.size() < import::kMaxLineFields) {
    const std::size_t semi = line.find(';', start);
    fields.push_back(utf8::trim(line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return fields;
}

Result<InfoclimatAnswer, InfoclimatError> parse_infoclimat_csv(std::string_view text,
                                                               std::optional<std::string_view> station) {
  const std::string_view unmarked = strip_boms(text);
  const std::string_view trimmed = utf8::trim(unmarked);
  if (trimmed.empty()) return err(InfoclimatError::of(Kind::Json, "réponse vide"));
  if (trimmed.front() == '{') return parse_infoclimat_response(unmarked, station);
  // A refusal saved as a file is reported as a key error here; further on it would only fail for
  // want of a header.
  if (relay::is_infoclimat_key_refusal(trimmed)) return err(relay::infoclimat_key_refused_error(trimmed));

  // Two walks over the lines, none of them kept: the header, the station list and what the metadata
  // lines tell first, then the rows of the chosen station and its name.
  std::optional<std::uint64_t> header;  // its line number
  // The line number of a row of units right under the header, if there is one; the second walk
  // skips it by this number.
  std::optional<std::uint64_t> units_line;
  std::optional<std::size_t> col_station, col_dh, col_t, col_h, col_c, col_s;
  std::optional<std::string> station_key;
  std::optional<std::pair<std::string, std::string>> licence;
  std::vector<std::string> stations;
  // Tells quickly whether a station was seen before, while the vector keeps them in file order for
  // messages and the preview.
  std::unordered_set<std::string> station_set;
  std::size_t data_lines = 0;
  walk_csv_lines(unmarked, [&](std::uint64_t number, std::string_view line) {
    if (auto pair = metadata_pair(line)) {
      const std::string& k = pair->first;
      // The key itself, not its value, is kept as the identifier: "#STATIC0001: Somewhere" gives
      // STATIC0001 here, and the second walk takes "Somewhere" as the name.
      if (!station_key && (ascii_upper(k).starts_with("STATIC") || ascii_upper(k).starts_with("STATION"))) station_key = k;
      const std::string low = utf8::lowercase(k);
      if (!licence && (low.find("licence") != std::string::npos || low.find("license") != std::string::npos))
        licence = std::move(*pair);
      return;
    }
    if (is_comment(line)) return;
    DataLine dl{number, split_semicolon_fields(line)};
    if (!header) {
      const auto& fields = dl.fields;
      // The header is the first line with a dh_utc field, in any letter case. Lines before it are
      // passed over, whatever they hold.
      for (std::size_t i = 0; i < fields.size() && !header; ++i)
        if (ascii_lower(fields[i]) == "dh_utc") header = number;
      if (header) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          const std::string name = ascii_lower(fields[i]);
          auto set = [&](std::optional<std::size_t>& col, const char* want) {
            // The first of two columns with the same name wins.
            if (name == want && !col) col = i;
          };
          set(col_station, "station_id");
          set(col_dh, "dh_utc");
          set(col_t, "temperature");
          set(col_h, "humidite");
          set(col_c, "complements");
          set(col_s, "source");
        }
      }
      return;
    }
    // Only the first line after the header can be the units row, recognised by a date that does
    // not parse. Later rows with a bad date count as data and go on to the conversion.
    if (!units_line && data_lines == 0) {
      auto dh = cell(dl, col_dh);
      if (!dh || !parse_infoclimat_datetime(*dh)) {
        units_line = number;
        return;
      }
    }
    ++data_lines;
    if (auto c = cell(dl, col_station); c && !c->empty() && station_set.emplace(*c).second) stations.emplace_back(*c);
  });
  if (!header)
    return err(InfoclimatError::of(
        Kind::Json, "aucune ligne d'intitulés reconnue : un export CSV d'Infoclimat contient une ligne "
                    "« station_id;dh_utc;temperature;… ». S'il s'agit d'un autre format tabulaire, utilisez "
                    "l'import manuel (colonnes mappées)."));

  // The station is the one requested, else the only one in the station column, else the one named
  // by a metadata key. Several stations without a request are an error that lists them.
  std::string chosen;
  const std::string_view requested = station ? utf8::trim(*station) : std::string_view();
  if (!requested.empty()) {
    chosen = std::string(requested);
    // A requested station is checked only if the rows name stations; otherwise the caller's
    // identifier is taken as it is.
    if (!stations.empty() && std::find(stations.begin(), stations.end(), chosen) == stations.end())
      return err(InfoclimatError::of(Kind::StationAbsente, chosen));
  } else if (stations.size() == 1) {
    chosen = stations.front();
  } else if (stations.size() > 1) {
    std::string list;
    for (const auto& s : stations) list += (list.empty() ? "" : ", ") + s;
    return err(InfoclimatError::of(
        Kind::Api, "le fichier contient " + std::to_string(stations.size()) + " stations (" + list +
                       "). Précisez laquelle rattacher à ce point : la deviner risquerait d'attribuer des mesures "
                       "au mauvais site."));
  } else {
    if (station_key) chosen = *station_key;
    if (chosen.empty())
      return err(InfoclimatError::of(Kind::Api, "le fichier ne nomme aucune station, ni en colonne `station_id` ni "
                                                "dans ses lignes de métadonnées. Indiquez l'identifiant à la main."));
  }

  // When no row names a station, all rows belong to the chosen one. When some do, a row with an
  // empty station cell is left out, as it equals no identifier.
  const bool filter = col_station && !stations.empty();
  auto conversion = new_infoclimat_conversion(data_lines);
  std::optional<std::pair<double, double>> position;
  std::optional<std::string> name;
  std::size_t used = 0;
  const std::string chosen_lower = ascii_lower(chosen);
  walk_csv_lines(unmarked, [&](std::uint64_t number, std::string_view line) {
    if (auto pair = metadata_pair(line)) {
      // Letter case is ignored between the metadata key and the station, and the first match gives
      // the name, even if it stands below the rows.
      if (!name && ascii_lower(pair->first) == chosen_lower) name = std::move(pair->second);
      return;
    }
    // The header is known to be set here. An empty units_line equals no number, so without a units
    // row nothing more is skipped.
    if (is_comment(line) || number <= *header || number == units_line) return;
    const DataLine dl{number, split_semicolon_fields(line)};
    if (filter) {
      auto c = cell(dl, col_station);
      if (!c || *c != chosen) return;
    }
    // Counted before conversion: rows that then prove unusable still show that the station is in
    // the file, so the answer may hold warnings and no record.
    ++used;
    RawInfoclimatRecord raw;
    // An empty date cell is passed on as an empty string, whereas empty measurement cells are left
    // unset.
    if (auto dh = cell(dl, col_dh)) raw.dh_utc = std::string(*dh);
    // The cell's text goes in as a JSON string, unparsed; reading the number is left to
    // convert_infoclimat_record.
    if (auto t = non_empty_cell(dl, col_t)) raw.temperature = Json(*t);
    if (auto h = non_empty_cell(dl, col_h)) raw.humidite = Json(*h);
    raw.complements = non_empty_cell(dl, col_c);
    raw.source = non_empty_cell(dl, col_s);
    // The first complement that yields a position sets it for the station; later ones are not
    // searched.
    if (!position && raw.complements) position = infoclimat_complement_position(*raw.complements);
    convert_infoclimat_record(conversion, raw, dl.number);
  });
  if (used == 0) return err(InfoclimatError::of(Kind::StationAbsente, chosen));

  InfoclimatAnswer answer;
  // Sorting must come before the interval is worked out and the records are moved; the preview
  // also relies on it to read the period from the first and last records.
  answer.duplicates_removed = sort_dedup_infoclimat_records(conversion.records);
  answer.sample_interval_seconds = infoclimat_sample_interval(conversion.records);
  // A name or a position is needed to describe the station; a licence line alone does not create a
  // description.
  if (name || position) {
    InfoclimatStationInfo info;
    info.id = chosen;
    info.name = name;
    if (position) {
      info.latitude = position->first;
      info.longitude = position->second;
    }
    if (licence) {
      // The metadata key serves as the licence's name and its value as the address.
      info.license = licence->first;
      info.license_url = licence->second;
    }
    answer.station = std::move(info);
  }
  // Moved only after its copy into the station description.
  answer.station_id = std::move(chosen);
  answer.records = std::move(conversion.records);
  answer.warnings = std::move(conversion.warnings);
  answer.station_ids = std::move(stations);
  answer.unreadable_complements = conversion.unreadable_complements;
  answer.from_csv = true;
  return answer;
}

Result<Json, AppError> analyze_infoclimat_file(std::string_view content, std::optional<std::string_view> station) {
  auto answer = parse_infoclimat_csv(content, station);
  if (!answer) return err(relay::infoclimat_app_error(answer.error()));
  const auto& a = *answer;
  Json j = Json::object();
  j["station_id"] = a.station_id;
  if (a.station) {
    Json s = Json::object();
    s["id"] = a.station->id;
    s["name"] = store::json_text(a.station->name);
    s["latitude"] = store::json_number(a.station->latitude);
    s["longitude"] = store::json_number(a.station->longitude);
    s["elevation_m"] = store::json_number(a.station->elevation);
    s["license"] = store::json_text(a.station->license);
    s["license_url"] = store::json_text(a.station->license_url);
    j["station"] = std::move(s);
  } else {
    j["station"] = nullptr;
  }
  j["available_stations"] = a.station_ids;
  j["measurement_count"] = a.records.size();
  j["warning_count"] = a.warnings.size();
  Json warnings = Json::array();
  // At most 100 warnings are listed; warning_count still gives their full number.
  for (std::size_t i = 0; i < a.warnings.size() && i < 100; ++i) warnings.push_back(a.warnings[i]);
  j["warnings"] = std::move(warnings);
  j["duplicate_count"] = a.duplicates_removed;
  j["unreadable_complements"] = a.unreadable_complements;
  j["sample_interval_seconds"] = a.sample_interval_seconds ? Json(*a.sample_interval_seconds) : Json(nullptr);
  j["period_start_utc"] = a.records.empty() ? Json(nullptr) : Json(instant_text(a.records.front().timestamp_utc));
  j["period_end_utc"] = a.records.empty() ? Json(nullptr) : Json(instant_text(a.records.back().timestamp_utc));
  j["data_license"] = a.station ? store::json_text(a.station->license) : Json(nullptr);
  j["attribution"] = infoclimat_attribution();
  Json sample = Json::array();
  std::uint64_t with_rssi = 0, with_battery = 0;
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const auto& r = a.records[i];
    if (r.rssi) ++with_rssi;
    if (r.battery) ++with_battery;
    // Only the first five records go into the sample, but the loop runs on because the RSSI and
    // battery counts cover all of them.
    if (i >= 5) continue;
    Json e = Json::object();
    e["timestamp_utc"] = instant_text(r.timestamp_utc);
    e["temperature_celsius"] = r.temperature;
    e["humidity_percent"] = store::json_number(r.humidity);
    e["rssi_dbm"] = store::json_number(r.rssi);
    e["battery"] = store::json_number(r.battery);
    e["source"] = store::json_text(r.source);
    sample.push_back(std::move(e));
  }
  j["sample"] = std::move(sample);
  j["with_rssi"] = with_rssi;
  j["with_battery"] = with_battery;
  return j;
}

// Checks the point and the role before parsing, so a bad payload fails before the costly step.
// Nothing is handed to the store until the file has given at least one record.
Result<import::ImportOutcome, AppError> import_infoclimat_file(store::Db& db, InfoclimatImportPayload payload) {
  auto point = store::load_point(db, payload.point_id);
  if (!point) return err(store::app_error_of(point.error()));
  auto role = store::parse_series_role(payload.role);
  if (!role) return err(store::app_error_of(role.error()));
  std::optional<std::string_view> station;
  // This view points into the payload, whose station_id must stay unchanged until the parse is
  // done.
  if (payload.station_id) station = *payload.station_id;
  auto answer = parse_infoclimat_csv(payload.content, station);
  if (!answer) return err(relay::infoclimat_app_error(answer.error()));
  // Swapping releases the buffer, which clear() need not do. The answer must therefore hold no
  // view into the text.
  std::string().swap(payload.content);  // the records are what the rest needs
  // Rows found for the station may all have been rejected, which the parser does not treat as an
  // error.
  if (answer->records.empty())
    return err(AppError::other("Aucune mesure exploitable dans ce fichier : rien n'a été enregistré."));
  std::optional<store::LoggerSeries> existing;
  // A failed lookup ends the import rather than falling back to a new series. Without the append
  // flag, existing stays empty.
  if (payload.append_to_existing) {
    auto found = find_infoclimat_series(db, point->id, answer->station_id);
    if (!found) return err(store::app_error_of(found.error()));
    existing = std::move(*found);
  }
  // A blank file name or label counts as absent; any other is passed on untrimmed.
  auto non_blank = [](const std::optional<std::string>& s) -> std::optional<std::string> {
    if (!s || utf8::trim(*s).empty()) return std::nullopt;
    return s;
  };
  return store_infoclimat_measurements(db, *point, *role, *answer, existing, non_blank(payload.file_name),
                                       non_blank(payload.label), std::nullopt, payload.force_duplicate);
}

}  // namespace nvs::network
