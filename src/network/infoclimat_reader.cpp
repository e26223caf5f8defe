/*
 * Turns the text of an Infoclimat answer into typed hourly records in time order, or into one
 * error that says why it could not. parse_infoclimat_response drives the rest: it sets aside text
 * that is not JSON and errors told by the service, settles on one station, reads its elements as
 * raw records, then converts, sorts and measures them. A member of the wrong JSON type fails the
 * whole answer, while an unreadable value costs at most its own record. An InfoclimatConversion
 * gathers records, warnings and the count of unreadable complements across records. The interval
 * is taken after the sort, because it compares neighbours.
 */
#include "network/infoclimat_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/json_strict.h"
#include "core/utf8.h"

namespace nvs::network {

namespace {

using Kind = InfoclimatError::Kind;

constexpr std::string_view kNoDhUtc = "enregistrement sans champ dh_utc";
constexpr std::string_view kBadDhUtc = "horodatage dh_utc illisible (attendu « AAAA-MM-JJ HH:MM:SS »)";
constexpr std::string_view kNoTemperature = "aucune température exploitable sur cet enregistrement";

// Booleans, arrays and objects are refused. Null passes here, but both callers have already dealt
// with null members before asking.
bool is_scalar(const Json& v) { return v.is_null() || v.is_number() || v.is_string(); }

// The text of a member that must be a text or null; an error message otherwise.
Result<std::optional<std::string>, std::string> text_member(const Json& object, const char* name) {
  // A missing member and an explicit null give the same empty value; the error is kept for a
  // member of another type.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return err("invalid type for field `" + std::string(name) + "`, expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Checks the type but keeps the JSON value as it came, so 12.5 and "12,5" both pass and are turned
// into numbers later. A text that is no number passes too and ends as an absent value, not as an
// error.
Result<std::optional<Json>, std::string> scalar_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<Json>();
  if (!is_scalar(*it)) return err("invalid type for field `" + std::string(name) + "`, expected a number or a string");
  return std::optional<Json>(*it);
}

// Empty means either "not sent" or "sent but unreadable"; callers cannot tell the two apart.
std::optional<double> opt_number(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  return infoclimat_number(*v);
}

// Members may all be missing: an empty object reads as an empty raw record, which
// convert_infoclimat_record later turns into a warning. Only a wrong type is an error here.
Result<RawInfoclimatRecord, std::string> read_raw_record(const Json& element) {
  if (!element.is_object()) return err(std::string("invalid type: expected a record object"));
  RawInfoclimatRecord raw;
  NVS_TRY_ASSIGN(raw.dh_utc, text_member(element, "dh_utc"));
  NVS_TRY_ASSIGN(raw.temperature, scalar_member(element, "temperature"));
  NVS_TRY_ASSIGN(raw.humidite, scalar_member(element, "humidite"));
  NVS_TRY_ASSIGN(raw.complements, text_member(element, "complements"));
  NVS_TRY_ASSIGN(raw.source, text_member(element, "source"));
  return raw;
}

Result<InfoclimatStationInfo, std::string> read_station(const Json& element) {
  if (!element.is_object()) return err(std::string("invalid type: expected a station object"));
  InfoclimatStationInfo info;
  std::optional<std::string> id;
  NVS_TRY_ASSIGN(id, text_member(element, "id"));
  // A station without an id is kept with an empty one instead of failing the answer; the id serves
  // to match the chosen station at the end of the parse.
  info.id = id.value_or("");
  NVS_TRY_ASSIGN(info.name, text_member(element, "name"));
  std::optional<Json> lat, lon, elev;
  NVS_TRY_ASSIGN(lat, scalar_member(element, "latitude"));
  info.latitude = opt_number(lat);
  NVS_TRY_ASSIGN(lon, scalar_member(element, "longitude"));
  info.longitude = opt_number(lon);
  NVS_TRY_ASSIGN(elev, scalar_member(element, "elevation"));
  info.elevation = opt_number(elev);
  // The licence is a nested object: its own "license" member holds the name and "url" the address.
  // Absent or null leaves both fields empty.
  auto lic = element.find("license");
  if (lic != element.end() && !lic->is_null()) {
    if (!lic->is_object()) return err(std::string("invalid type for field `license`, expected an object"));
    NVS_TRY_ASSIGN(info.license, text_member(*lic, "license"));
    NVS_TRY_ASSIGN(info.license_url, text_member(*lic, "url"));
  }
  return info;
}

struct Complements {
  std::optional<double> rssi, batt, lat, lon;
};

// Fails as a whole when the text is not a JSON object or when one of the four members is not a
// scalar. A scalar that is no number only leaves its field empty: {"rssi":"-71","batt":"x"} gives
// rssi -71, no batt, and still counts as readable.
std::optional<Complements> read_complements(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Complements c;
  for (auto [name, slot] : {std::pair{"rssi", &c.rssi}, {"batt", &c.batt}, {"lat", &c.lat}, {"lon", &c.lon}}) {
    auto it = parsed->find(name);
    if (it == parsed->end() || it->is_null()) continue;
    if (!is_scalar(*it)) return std::nullopt;
    *slot = infoclimat_number(*it);
  }
  return c;
}

// Looks at the instant alone, so records of the same instant are equivalent and a stable sort
// leaves them in the order received.
bool less_instant(const InfoclimatRecord& a, const InfoclimatRecord& b) { return a.timestamp_utc < b.timestamp_utc; }

}  // namespace

InfoclimatConversion new_infoclimat_conversion(std::size_t capacity) {
  InfoclimatConversion c;
  c.records.reserve(capacity);
  return c;
}

// Only finite values: "nan", "inf" and numbers too large for a double are no value.
std::optional<double> infoclimat_number(const Json& scalar) {
  if (scalar.is_number()) {
    const double v = scalar.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (!scalar.is_string()) return std::nullopt;
  // Works on a copy because commas are replaced in place. "12,5" becomes "12.5", while "1,234.5"
  // becomes "1.234.5" and is refused below for its unread tail.
  std::string text(utf8::trim(scalar.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  std::replace(text.begin(), text.end(), ',', '.');
  double value = 0;
  const char* first = text.data();
  // std::from_chars takes a leading minus but not a leading plus, so the plus is stepped over
  // first.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  // The whole text must be consumed: "12.5 C" stops at the space and is no value. The finite test
  // is needed because std::from_chars accepts "nan" and "inf".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<NaiveDateTime> parse_infoclimat_datetime(std::string_view text) {
  std::string s(utf8::trim(text));
  while (!s.empty() && s.back() == 'Z') s.pop_back();
  std::replace(s.begin(), s.end(), 'T', ' ');
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, n = 0;
  // %n stores how many characters were read, and comparing it with the length rejects any tail.
  // "2024-03-01 06:00:00+01:00" fills six fields but stops at 19 of 25 characters, so it fails
  // here and in the shorter pattern too.
  const bool with_seconds =
      std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) == 6 &&
      static_cast<std::size_t>(n) == s.size();
  if (!with_seconds) {
    // The short form has no seconds, so it means the start of the minute; both variables restart
    // from zero whatever the first scan left in them.
    sec = 0;
    n = 0;
    if (!(std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d%n", &y, &mo, &d, &h, &mi, &n) == 5 &&
          static_cast<std::size_t>(n) == s.size()))
      return std::nullopt;
  }
  // sscanf accepts signs and spaces inside fields; the exact shape is checked on the digits.
  for (char c : s)
    if (!(c >= '0' && c <= '9') && c != '-' && c != ':' && c != ' ') return std::nullopt;
  // Sixteen characters is the length of "2024-03-01 06:00". With the dash and the space at fixed
  // places, unpadded dates such as "2024-3-1 06:00:00" are refused.
  if (s.size() < 16 || s[4] != '-' || s[10] != ' ') return std::nullopt;
  const CivilDate date{y, static_cast<std::uint32_t>(mo), static_cast<std::uint32_t>(d)};
  // The date is checked before days_from_civil uses it. A leap second, written 60, is refused like
  // other values out of range.
  if (!is_valid_civil_date(date) || h > 23 || mi > 59 || sec > 59 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  // 06:30:15 adds 21600 + 1800 + 15 = 23415 seconds to the start of its day.
  return NaiveDateTime{days_from_civil(date) * kSecondsPerDay + h * 3600 + mi * 60 + sec, 0};
}

void convert_infoclimat_record(InfoclimatConversion& state, const RawInfoclimatRecord& raw,
                               std::uint64_t line_number) {
  // The checks run in a fixed order and the first that fails gives the record's single warning.
  // With no date to quote, "?" takes its place.
  if (!raw.dh_utc) {
    state.warnings.push_back(new_import_warning_static(line_number, "?", kNoDhUtc));
    return;
  }
  auto when = parse_infoclimat_datetime(*raw.dh_utc);
  if (!when) {
    state.warnings.push_back(new_import_warning_static(line_number, *raw.dh_utc, kBadDhUtc));
    return;
  }
  // Temperature is the one measured value a record must have; humidity, signal and battery may be
  // absent without a warning.
  auto temperature = opt_number(raw.temperature);
  if (!temperature) {
    state.warnings.push_back(new_import_warning_static(line_number, *raw.dh_utc, kNoTemperature));
    return;
  }
  InfoclimatRecord r;
  r.timestamp_utc = *when;
  r.temperature = *temperature;
  r.humidity = opt_number(raw.humidite);
  if (raw.complements) {
    const std::string_view c = utf8::trim(*raw.complements);
    // Blank complements count as absent, not as unreadable.
    if (!c.empty()) {
      if (auto parsed = read_complements(c)) {
        r.rssi = parsed->rssi;
        r.battery = parsed->batt;
      } else {
        // The record itself is still kept, without signal or battery.
        ++state.unreadable_complements;
      }
    }
  }
  r.source = raw.source;
  state.records.push_back(std::move(r));
}

std::optional<std::pair<double, double>> infoclimat_complement_position(std::string_view complements) {
  auto c = read_complements(utf8::trim(complements));
  if (!c || !c->lat || !c->lon) return std::nullopt;
  return std::pair{*c->lat, *c->lon};
}

std::uint64_t sort_dedup_infoclimat_records(std::vector<InfoclimatRecord>& records) {
  if (records.size() < 2) return 0;
  // A file in time order, the usual case, is not sorted again (nor given a sort's buffer).
  if (!std::is_sorted(records.begin(), records.end(), less_instant))
    std::stable_sort(records.begin(), records.end(), less_instant);
  const std::size_t before = records.size();
  // std::unique compares neighbours only, so it depends on the sort above, and it keeps the first
  // of each run. Records A at 06:00, B at 07:00 and C at 06:00 sort to A, C, B; C is dropped and
  // the result is 1.
  auto last = std::unique(records.begin(), records.end(),
                          [](const InfoclimatRecord& a, const InfoclimatRecord& b) {
                            return a.timestamp_utc == b.timestamp_utc;
                          });
  records.erase(last, records.end());
  return before - records.size();
}

// Expects records already sorted and without repeated instants. Fewer than two records give no
// interval.
std::optional<std::int64_t> infoclimat_sample_interval(const std::vector<InfoclimatRecord>& records) {
  std::map<std::int64_t, std::uint64_t> gaps;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const std::int64_t gap = records[i].timestamp_utc.seconds - records[i - 1].timestamp_utc.seconds;
    if (gap > 0) ++gaps[gap];
  }
  std::optional<std::int64_t> best;
  std::uint64_t best_count = 0;
  // The map goes through gaps in ascending order and only a strictly greater count replaces the
  // best, so three gaps of 600 and three of 3600 give 600.
  for (const auto& [gap, count] : gaps)
    if (count > best_count) {
      best = gap;
      best_count = count;
    }
  return best;
}

std::string infoclimat_value_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return std::string(utf8::trim(value.get_ref<const std::string&>()));
  // Nested arrays are flattened by the recursion: ["a", null, ["b"]] gives "a ; b".
  if (value.is_array()) {
    std::string out;
    for (const auto& element : value) {
      std::string t = infoclimat_value_text(element);
      if (t.empty()) continue;
      if (!out.empty()) out += " ; ";
      out += t;
    }
    return out;
  }
  return write_json_exact(value);
}

Result<InfoclimatAnswer, InfoclimatError> parse_infoclimat_response(std::string_view text,
                                                                    std::optional<std::string_view> station) {
  const std::string_view body = utf8::trim(text);
  if (body.empty()) return err(InfoclimatError::of(Kind::Json, "réponse vide"));
  // A key refusal may arrive as plain text, so it is looked for before the text is reported as not
  // being JSON.
  if (body.front() != '{') {
    if (relay::is_infoclimat_key_refusal(body)) return err(relay::infoclimat_key_refused_error(body));
    return err(InfoclimatError::of(Kind::Json, "le contenu ne commence pas par « { » — ce n'est pas du JSON "
                                               "Infoclimat. Début reçu : « " +
                                                   relay::excerpt_one_line(body, 120) + " »"));
  }
  // Syntax and shape errors get a hint that the file may be cut short. The too-large failure below
  // goes without it, since size is not a sign of missing text.
  auto incomplete = [](std::string message) {
    return InfoclimatError::of(Kind::Json, std::move(message) + " (le fichier est-il complet ?)");
  };
  auto parsed = read_json_strict(body, json_records_ceiling(body.size()));
  if (!parsed && parsed.error().kind == JsonReadFailure::Kind::TooLarge)
    return err(InfoclimatError::of(Kind::Json, std::move(parsed.error().text)));
  if (!parsed) return err(incomplete(std::move(parsed.error().text)));
  const Json& root = *parsed;
  if (!root.is_object()) return err(incomplete("invalid type: expected an object"));

  auto status = text_member(root, "status");
  if (!status) return err(incomplete(status.error()));
  auto message = text_member(root, "message");
  if (!message) return err(incomplete(message.error()));
  std::string e;
  // An empty array gives an empty text, so "errors": [] does not count as an error.
  if (auto it = root.find("errors"); it != root.end()) e = infoclimat_value_text(*it);
  std::optional<std::string> error_text;
  // An absent or null status counts as ok, and letter case is ignored.
  const bool status_ok = !*status || utf8::lowercase(**status) == "ok";
  if (!status_ok) {
    // The most specific text wins: errors first, then message, then the bare status. The last
    // branch can read the status because a missing one was taken as ok.
    if (!e.empty()) {
      error_text = e;
    } else if (*message) {
      error_text = **message;
    } else {
      error_text = "statut « " + **status + " »";
    }
  } else if (!e.empty()) {
    // Reported errors fail the answer even when the status says ok.
    error_text = e;
  }
  if (error_text) {
    if (relay::is_infoclimat_key_refusal(*error_text)) return err(relay::infoclimat_key_refused_error(*error_text));
    return err(InfoclimatError::of(Kind::Api, *error_text));
  }

  std::vector<InfoclimatStationInfo> stations;
  if (auto it = root.find("stations"); it != root.end()) {
    if (!it->is_array()) return err(incomplete("invalid type for field `stations`, expected a sequence"));
    // Every station is read, not just the chosen one, so a malformed entry for another station
    // also fails the answer.
    for (const auto& element : *it) {
      auto info = read_station(element);
      if (!info) return err(incomplete(info.error()));
      stations.push_back(std::move(*info));
    }
  }
  // Points into the parsed document, which must outlive each use of it; null stands for an absent
  // or null map.
  const Json* hourly = nullptr;
  if (auto it = root.find("hourly"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return err(incomplete("invalid type for field `hourly`, expected a map"));
    hourly = &*it;
  }

  InfoclimatAnswer answer;
  // Keys that begin with an underscore are not offered as stations: "_x" and "A1" leave only "A1",
  // which can then be chosen without asking.
  if (hourly)
    for (auto it = hourly->begin(); it != hourly->end(); ++it)
      if (!it.key().starts_with("_")) answer.station_ids.push_back(it.key());
  std::sort(answer.station_ids.begin(), answer.station_ids.end());

  std::string chosen;
  // A blank request is treated as no request. A named station is taken as given and only looked up
  // further down.
  const std::string_view requested = station ? utf8::trim(*station) : std::string_view();
  if (!requested.empty()) {
    chosen = std::string(requested);
  } else if (answer.station_ids.empty()) {
    return err(InfoclimatError::of(Kind::Api, "la réponse ne contient aucune station. La période demandée est "
                                              "peut-être hors de la plage diffusée par la station."));
  } else if (answer.station_ids.size() == 1) {
    chosen = answer.station_ids.front();
  } else {
    std::string list;
    for (const auto& id : answer.station_ids) list += (list.empty() ? "" : ", ") + id;
    return err(InfoclimatError::of(
        Kind::Api, "la réponse contient " + std::to_string(answer.station_ids.size()) + " stations (" + list +
                       "). Précisez laquelle rattacher à ce point : la deviner risquerait d'attribuer des mesures "
                       "au mauvais site."));
  }
  // The null test must come first, because a station can be requested while there is no hourly map
  // at all.
  if (!hourly || !hourly->contains(chosen)) return err(InfoclimatError::of(Kind::StationAbsente, chosen));
  const Json& list = (*hourly)[chosen];
  std::vector<RawInfoclimatRecord> raws;
  {
    if (!list.is_array())
      return err(InfoclimatError::of(Kind::Json, "enregistrements de " + chosen +
                                                     " : invalid type: expected a sequence"));
    raws.reserve(list.size());
    // One element of the wrong shape rejects the whole list, unlike an unreadable value, which
    // only yields a warning.
    for (const auto& element : list) {
      auto raw = read_raw_record(element);
      if (!raw) return err(InfoclimatError::of(Kind::Json, "enregistrements de " + chosen + " : " + raw.error()));
      raws.push_back(std::move(*raw));
    }
  }
  // Without a matching entry the answer keeps no station details, and so no licence.
  for (const auto& info : stations)
    if (info.id == chosen) {
      answer.station = info;
      break;
    }
  auto conversion = new_infoclimat_conversion(raws.size());
  // Warnings carry the element's position in the received list, counted from 1 and fixed before
  // sorting, so they can be traced back to the source.
  for (std::size_t i = 0; i < raws.size(); ++i) convert_infoclimat_record(conversion, raws[i], i + 1);
  answer.duplicates_removed = sort_dedup_infoclimat_records(conversion.records);
  answer.sample_interval_seconds = infoclimat_sample_interval(conversion.records);
  answer.station_id = std::move(chosen);
  answer.records = std::move(conversion.records);
  answer.warnings = std::move(conversion.warnings);
  answer.unreadable_complements = conversion.unreadable_complements;
  answer.from_csv = false;
  return answer;
}

}  // namespace nvs::network
