/*
 * Reads temperature cells as °C and counts the conversions made on the way. A heading's scale
 * serves as the default for cells that state none, while a unit on the cell itself wins. Reading
 * raises one of two counters per conversion, and the notes are built from them, so they must be
 * asked for after the last cell.
 */
#include "import/celsius_reader.h"

#include <cmath>

#include "core/helpers.h"
#include "core/utf8.h"

namespace nvs::import {

TemperatureUnit unit_named_by(std::string_view label) {
  const std::string lower = utf8::lowercase(trim_ws(label));
  static constexpr std::string_view kFahrenheit[] = {"°f", "ºf", "℉", "fahrenheit", "degf", "deg f", "deg_f", "(f)", "[f]"};
  static constexpr std::string_view kCelsius[] = {"°c", "ºc", "℃", "celsius", "degc", "deg c", "deg_c", "(c)", "[c]"};
  // The bare letter must be the whole label: searched for inside it, "f" would match a word such
  // as "surface".
  const auto names = [&](const auto& marks, std::string_view bare) {
    if (lower == bare) return true;
    for (const auto mark : marks)
      if (lower.find(mark) != std::string::npos) return true;
    return false;
  };
  // Both scales are tested, so "°C / °F" gives two equal flags and stays unstated.
  const bool fahrenheit = names(kFahrenheit, "f");
  const bool celsius = names(kCelsius, "c");
  if (fahrenheit == celsius) return TemperatureUnit::Unstated;
  return fahrenheit ? TemperatureUnit::Fahrenheit : TemperatureUnit::Celsius;
}

// For example, 98.6 gives 37 and 70 gives 21.111.
double celsius_from_fahrenheit(double fahrenheit) { return std::round((fahrenheit - 32) * 5 / 9 * 1000) / 1000; }

CelsiusReader::CelsiusReader(std::uint64_t column, TemperatureUnit heading_unit, std::string heading)
    : column_(column), heading_unit_(heading_unit), heading_(std::move(heading)) {}

std::optional<double> CelsiusReader::read_with_scale(std::string_view cell) {
  TemperatureUnit unit = TemperatureUnit::Unstated;
  const auto value = parse_numeric_value(cell, unit);
  if (!value) return std::nullopt;
  if (unit == TemperatureUnit::Fahrenheit) {
    ++by_suffix_;
    return celsius_from_fahrenheit(*value);
  }
  // A value marked °C under a °F heading fails this test and is returned unconverted.
  if (unit == TemperatureUnit::Unstated && heading_unit_ == TemperatureUnit::Fahrenheit) {
    ++by_heading_;
    return celsius_from_fahrenheit(*value);
  }
  return value;
}

void CelsiusReader::add_notes(std::vector<std::string>& notes) const {
  const std::string column = "colonne " + to_decimal(column_ + 1);
  if (by_heading_ > 0)
    notes.push_back("Températures en °F d'après l'intitulé « " + heading_ + " » de la " + column + " : " +
                    to_decimal(by_heading_) + " valeur(s) converties en °C.");
  if (by_suffix_ > 0)
    notes.push_back("Températures suivies de °F dans la " + column + " : " + to_decimal(by_suffix_) +
                    " valeur(s) converties en °C.");
}

}  // namespace nvs::import
