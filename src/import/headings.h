#pragma once
// The names a delimited file or a sheet gives its columns around the heading row: a line of names
// standing over it ("Hi" over "Temp"), a units line under it ("", "°F"), and what a joined name says
// (an extreme of the interval, the outdoor air, the scale).

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "import/parsing.h"

namespace nvs::import {

// A cell naming °C or °F ("°F", "(C)", "Fahrenheit").
bool names_scale(std::string_view cell);

// No timestamp heading and no number in it.
bool is_label_line(const std::vector<std::string>& line);

// The units under the headings ("", "%RH", "°C"; "TS", "m/s", "C"): a label line one of whose cells
// names a scale or humidity.
bool is_units_line(const std::vector<std::string>& line);

// A line of names over the heading row, column by column: a label line of two names or more, none
// past the row's last cell and none over its timestamp column (a key and its value are no such line).
bool stands_over(const std::vector<std::string>& above, const std::vector<std::string>& row,
                 std::size_t timestamp_column);

// The non-empty names given, trimmed, joined by one space: "Hi", "Temp" -> "Hi Temp".
std::string join_names(std::span<const std::string_view> names);

// A heading naming an extreme of the interval: "Hi Temp", "Temp. max", "Tmin (°C)", "MaxTemp".
bool names_interval_extreme(std::string_view heading);
// A heading naming the outdoor air: "Temp Out", "Air temperature", "Température extérieure".
bool names_outdoor_air(std::string_view heading);

// The scale of a temperature column by the first of the heading lines given (nearest to the data
// first: a units line, then the heading) whose cell in `column` names one, and that cell; unstated
// and empty when none does.
struct HeadingUnit {
  TemperatureUnit unit = TemperatureUnit::Unstated;
  std::string heading;
};
HeadingUnit heading_unit(std::initializer_list<const std::vector<std::string>*> lines, std::size_t column);

}  // namespace nvs::import
