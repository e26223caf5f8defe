#pragma once
// Calendar dates written "YYYY-MM-DD", as the network files and the date arguments carry them.

#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "store/time_format.h"

namespace nvs::network {

// Year, month and day separated by "-"; white space allowed before each number and after the day.
// Failures carry the date reader's English message ("premature end of input",
// "input contains invalid characters", "input is out of range", "trailing input").
Result<CivilDate, std::string> parse_naive_date(std::string_view text);

// A JSON string read by parse_naive_date; anything else fails with the reader's "invalid type" text.
Result<CivilDate, std::string> deserialize_naive_date_value(const Json& value);

}  // namespace nvs::network
