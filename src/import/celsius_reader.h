#pragma once
// Temperatures in °C from the cells of one column, whatever scale the file wrote them in: a °F
// suffix on a value, or else a heading that names °F, has it converted; the reader counts what it
// converted and says so in the import's notes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/parsing.h"

namespace nvs::import {

// The scale a heading or a units cell names ("Temp, °F (…)", "(°C)", "F", "Fahrenheit"); unstated
// when it names none, or both.
TemperatureUnit unit_named_by(std::string_view label);

// To the thousandth of a degree.
double celsius_from_fahrenheit(double fahrenheit);

class CelsiusReader {
 public:
  // `column` counted from 0; `heading` the text that gives `heading_unit`.
  CelsiusReader(std::uint64_t column, TemperatureUnit heading_unit, std::string heading);
  // The cell's temperature in °C; none when it holds no number.
  std::optional<double> read(std::string_view cell) {
    // A cell ending with a digit has no unit suffix: under a heading not in °F, it is in °C.
    if (heading_unit_ != TemperatureUnit::Fahrenheit && !cell.empty() && cell.back() >= '0' && cell.back() <= '9')
      return parse_numeric_value(cell);
    return read_with_scale(cell);
  }
  // A cell that holds a number rather than a text: as `read` takes the number written out.
  double read_number(double value) {
    if (heading_unit_ != TemperatureUnit::Fahrenheit) return value;
    ++by_heading_;
    return celsius_from_fahrenheit(value);
  }
  // One note per way values were converted.
  void add_notes(std::vector<std::string>& notes) const;

 private:
  std::optional<double> read_with_scale(std::string_view cell);

  std::uint64_t column_;
  TemperatureUnit heading_unit_;
  std::string heading_;
  std::uint64_t by_heading_ = 0;
  std::uint64_t by_suffix_ = 0;
};

}  // namespace nvs::import
