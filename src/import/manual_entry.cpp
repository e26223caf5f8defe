/*
 * Turns hand-typed daily values into an import with one row per day, placed at the middle of the
 * stated time window. Deserializing checks the shape of the JSON, planning checks its meaning and
 * builds the rows and label without using the database, and the import stores the finished plan.
 * Each stage stops at the first problem, so a partly valid entry never reaches persist_import.
 * Shape problems travel as plain strings, while planning problems are ManualEntryError values that
 * become French messages.
 */
#include "import/manual_entry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "core/helpers.h"
#include "core/utf8.h"
#include "import/parsing.h"
#include "import/persist.h"
#include "core/text_fields.h"
#include "store/model.h"

namespace nvs::import {

namespace {

// Expects less than 100 hours, since each half is written as exactly two digits. 1440 minutes
// gives "24:00".
std::string hh_mm(std::uint32_t minutes) {
  const std::uint32_t h = minutes / 60, m = minutes % 60;
  std::string out;
  out += static_cast<char>('0' + h / 10);
  out += static_cast<char>('0' + h % 10);
  out += ':';
  out += static_cast<char>('0' + m / 10);
  out += static_cast<char>('0' + m % 10);
  return out;
}

// Shortest round-trip digits written in plain decimal form, never with an exponent.
std::string plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // The scientific form is short enough for 64 characters whatever the value, which the fixed form
  // is not. Its digits and exponent are then taken apart and the point is placed by hand.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exponent = 0;
  // from_chars does not accept a leading plus sign, so the one in "1.5e+02" is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  std::string out;
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // The value is 0.digits * 10^(exponent + 1).
  const int point = exponent + 1;
  // The point falls before the first digit. 0.05 arrives as 5e-02, so point is -1 and one zero
  // goes between "0." and "5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // The point falls at or after the last digit, so zeros fill the gap: 150 has digits "15" and
    // point 3, giving "150". Zero itself has one digit and point 1, giving "0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The point falls among the digits: 12.5 has digits "125" and point 2.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string_view kind_word(ManualValueKind k) {
  switch (k) {
    case ManualValueKind::Average:
      return "moyenne";
    case ManualValueKind::Minimum:
      return "minimum";
    case ManualValueKind::Maximum:
      return "maximum";
  }
  return "";
}

std::string missing(const char* key) { return std::string("missing field `") + key + "`"; }

// A null value counts as a wrong type, not as a missing field.
Result<std::string, std::string> read_text(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return err(missing(key));
  if (!it->is_string()) return err(store::invalid_type(*it, "a string"));
  return it->get<std::string>();
}

// Members are read in a fixed order, and the first bad one gives the error. Only types are checked
// here; times, dates and the value kind stay as typed until plan_manual_entry parses them.
Result<ManualEntryInput, std::string> read_entry(const Json& v) {
  if (!v.is_object()) return err(store::invalid_type(v, "struct ManualEntryInput"));
  ManualEntryInput in;
  auto s = read_text(v, "start_time");
  if (!s) return err(s.error());
  in.start_time = std::move(*s);
  auto e = read_text(v, "end_time");
  if (!e) return err(e.error());
  in.end_time = std::move(*e);
  auto k = read_text(v, "value_kind");
  if (!k) return err(k.error());
  in.value_kind = std::move(*k);
  const auto days = v.find("days");
  if (days == v.end()) return err(missing("days"));
  if (!days->is_array()) return err(store::invalid_type(*days, "a sequence"));
  for (const auto& d : *days) {
    if (!d.is_object()) return err(store::invalid_type(d, "struct ManualEntryDay"));
    ManualEntryDay day;
    auto date = read_text(d, "date");
    if (!date) return err(date.error());
    day.date = std::move(*date);
    const auto t = d.find("temperature_celsius");
    // An absent or null temperature is let through, so that planning can report it together with
    // the day it belongs to.
    if (t != d.end() && !t->is_null()) {
      if (!t->is_number()) return err(store::invalid_type(*t, "f64"));
      day.temperature_celsius = t->get<double>();
    }
    in.days.push_back(std::move(day));
  }
  return in;
}

// count and value are left at their defaults; the two kinds whose messages need them set them
// afterwards.
ManualEntryError error_of(ManualEntryError::Kind kind, std::string a = {}, std::string b = {}) {
  ManualEntryError e;
  e.kind = kind;
  e.text_a = std::move(a);
  e.text_b = std::move(b);
  return e;
}

}  // namespace

Result<ManualEntryPayload, std::string> deserialize_manual_entry_payload(Json&& value) {
  if (!value.is_object()) return err(store::invalid_type(value, "struct ManualEntryPayload"));
  const auto it = value.find("entry");
  if (it == value.end()) return err(missing("entry"));
  ManualEntryPayload p;
  // The entry has to be read before the common members, because value is moved from below and `it`
  // points into it.
  auto entry = read_entry(*it);
  if (!entry) return err(entry.error());
  p.entry = std::move(*entry);
  auto common = deserialize_import_common(std::move(value));
  if (!common) return err(common.error());
  p.common = std::move(*common);
  return p;
}

std::string ManualEntryError::text() const {
  switch (kind) {
    case Kind::UnknownValueKind:
      return "Type de valeur inconnu : « " + text_a + " » (attendu : moyenne, minimum ou maximum)";
    case Kind::BadTime:
      return "Heure illisible : « " + text_a + " » (format attendu : HH:MM, par exemple 06:00)";
    case Kind::BadDate:
      return "Date illisible : « " + text_a + " » (format attendu : AAAA-MM-JJ)";
    case Kind::EmptyRange:
      return "La plage horaire est vide : " + text_a + " et " + text_b +
             " ne délimitent aucune durée. Indiquez une heure de fin postérieure à l'heure de début.";
    case Kind::NoDays:
      return "Aucun jour n'a été saisi : indiquez au moins une date et sa valeur.";
    case Kind::TooManyDays:
      return to_decimal(count) + " jours demandés, " + to_decimal(manual_entry::MAX_DAYS) +
             " au maximum en une seule saisie. Vérifiez les dates de début et de fin, puis saisissez en plusieurs "
             "fois si la plage est vraiment aussi longue.";
    case Kind::MissingValue:
      return "Le " + text_a +
             " n'a pas de valeur. Chaque jour saisi porte la sienne : recopier la même température sur plusieurs "
             "jours fabriquerait des relevés qui n'ont jamais été faits.";
    case Kind::TemperatureOutOfRange:
      return "Le " + text_a + " porte " + plain_number(value) + " °C, hors des bornes acceptées (" +
             plain_number(manual_entry::MIN_CELSIUS) + " à " + plain_number(manual_entry::MAX_CELSIUS) +
             " °C). S'agit-il d'une faute de frappe ?";
    case Kind::DuplicateDay:
      return "Le " + text_a + " est saisi deux fois. Chaque jour ne peut porter qu'une valeur par saisie.";
  }
  return {};
}

std::string ManualEntryError::debug() const {
  // Indexed by the numeric value of kind, so the names must stay in the order of the enumerators.
  // A new kind needs its name here at the same position.
  static constexpr const char* kNames[] = {"UnknownValueKind", "BadTime",     "BadDate",
                                           "EmptyRange",       "NoDays",      "TooManyDays",
                                           "MissingValue",     "TemperatureOutOfRange", "DuplicateDay"};
  return std::string(kNames[static_cast<int>(kind)]) + "(" + text_a + (text_b.empty() ? "" : ", " + text_b) + ")";
}

AppError manual_entry_app_error(const ManualEntryError& e) {
  return AppError::component(AppErrorCase::ManualEntry, ComponentError{e.text(), e.debug(), nullptr});
}

// Answers minutes since midnight. Hours may stand alone, so "6" and "06:00" both give 360.
// Seconds, when present, must be a number but do not change the result.
std::optional<std::uint32_t> parse_entry_time(std::string_view text) {
  const std::string_view t = trim_ws(text);
  std::string_view parts[3];
  std::size_t n = 0;
  std::size_t start = 0;
  while (n < 3) {
    const std::size_t at = t.find(':', start);
    parts[n++] = t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  const auto h = parse_unsigned_decimal(trim_ws(parts[0]));
  if (!h) return std::nullopt;
  std::uint64_t m = 0;
  if (n >= 2) {
    const auto mv = parse_unsigned_decimal(trim_ws(parts[1]));
    if (!mv) return std::nullopt;
    m = *mv;
  }
  if (n == 3 && !parse_unsigned_decimal(trim_ws(parts[2]))) return std::nullopt;
  // Hours are bounded before the multiplication, so a huge number cannot wrap around into a
  // plausible time.
  if (m > 59 || *h > 24) return std::nullopt;
  const std::uint64_t total = *h * 60 + m;
  // 24:00 is accepted as the end of the day, 1440 minutes; 24:01 gives 1441 and is refused.
  if (total > 1440) return std::nullopt;
  return static_cast<std::uint32_t>(total);
}

// Spellings are compared exactly after trimming, so "min" is recognised but "Min" is not.
std::optional<ManualValueKind> parse_value_kind(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t == "Average" || t == "average" || t == "moyenne") return ManualValueKind::Average;
  if (t == "Minimum" || t == "minimum" || t == "min") return ManualValueKind::Minimum;
  if (t == "Maximum" || t == "maximum" || t == "max") return ManualValueKind::Maximum;
  return std::nullopt;
}

Result<ManualEntryPlan, ManualEntryError> plan_manual_entry(const ManualEntryInput& entry) {
  using K = ManualEntryError::Kind;
  const auto start = parse_entry_time(entry.start_time);
  if (!start) return err(error_of(K::BadTime, std::string(trim_ws(entry.start_time))));
  const auto end = parse_entry_time(entry.end_time);
  if (!end) return err(error_of(K::BadTime, std::string(trim_ws(entry.end_time))));
  // The window must lie within one day: 22:00 to 06:00 compares 1320 with 360 and is refused, as
  // are equal times.
  if (*start >= *end) return err(error_of(K::EmptyRange, hh_mm(*start), hh_mm(*end)));
  const auto kind = parse_value_kind(entry.value_kind);
  if (!kind) return err(error_of(K::UnknownValueKind, std::string(trim_ws(entry.value_kind))));
  if (entry.days.empty()) return err(error_of(K::NoDays));
  // Tested before the loop, so an oversized request costs no date parsing.
  if (entry.days.size() > manual_entry::MAX_DAYS) {
    auto e = error_of(K::TooManyDays);
    e.count = entry.days.size();
    return err(e);
  }
  std::vector<std::pair<CivilDate, double>> pairs;
  std::set<CivilDate> seen;
  for (const auto& day : entry.days) {
    const auto date = text::parse_naive_date(trim_ws(day.date));
    if (!date) return err(error_of(K::BadDate, day.date));
    const std::string written = format_civil_date(*date);
    // The parsed date is what is compared, not its text. This test comes before the value is
    // looked at, so a repeated day is reported as a duplicate even if it has no temperature.
    if (!seen.insert(*date).second) return err(error_of(K::DuplicateDay, written));
    if (!day.temperature_celsius) return err(error_of(K::MissingValue, written));
    const double v = *day.temperature_celsius;
    // NaN compares false with both bounds and would pass without the isfinite test. The bounds
    // themselves are accepted.
    if (!std::isfinite(v) || v < manual_entry::MIN_CELSIUS || v > manual_entry::MAX_CELSIUS) {
      auto e = error_of(K::TemperatureOutOfRange, written);
      e.value = v;
      return err(e);
    }
    pairs.emplace_back(*date, v);
  }
  // Puts the rows in time order however the days were typed. Dates are unique by now, so no two
  // entries tie.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // 06:00 to 09:15 gives (360 + 555) / 2 = 457, or 07:37, the half minute being dropped. As start
  // is below end and end is at most 1440, the middle is at most 1439, a valid time of the same
  // day.
  const std::uint32_t middle = (*start + *end) / 2;
  ManualEntryPlan plan;
  // The length of the window, 11700 s for 06:00 to 09:15. It is later passed to persist_import in
  // the place where the workbook import gives its sample interval.
  plan.window_seconds = static_cast<std::int64_t>(*end - *start) * 60;
  plan.parsed.rows.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto when = naive_at(pairs[i].first, TimeOfDay{middle / 60, middle % 60, 0});
    if (!when) return err(error_of(K::BadDate, format_civil_date(pairs[i].first)));
    // The source line is the row's position in date order, counted from 1, not its position in the
    // request.
    plan.parsed.rows.push_back(ParsedMeasurement{*when, pairs[i].second, std::nullopt, i + 1});
  }
  const std::size_t n = pairs.size();
  // The value kind appears only here: the rows are the same for an average, a minimum or a
  // maximum. Three averages read "Saisie manuelle — moyenne sur 06:00–09:00 (3 jours)".
  plan.label = "Saisie manuelle — " + std::string(kind_word(*kind)) + " sur " + hh_mm(*start) + "–" + hh_mm(*end) +
               " (" + to_decimal(n) + " jour" + (n >= 2 ? "s" : "") + ")";
  return plan;
}

Result<ImportOutcome, AppError> import_manual_entry(store::Db& db, const ManualEntryPayload& payload) {
  auto plan = plan_manual_entry(payload.entry);
  if (!plan) return err(manual_entry_app_error(plan.error()));
  // A copy, because the payload is const and the defaults below have to be filled in. A name or
  // label made only of white space counts as absent.
  ImportCommon common = payload.common;
  if (!common.file_name || trim_ws(*common.file_name).empty()) common.file_name = plan->label;
  if (!common.label || trim_ws(*common.label).empty()) common.label = plan->label;
  // A hand-typed series belongs to no logger, so a serial sent with the request is dropped here
  // and none is passed below.
  common.logger_serial.reset();
  return persist_import(db, common, store::SourceType::ManualEntry, std::move(plan->parsed), std::nullopt,
                        plan->window_seconds, std::nullopt);
}

}  // namespace nvs::import
