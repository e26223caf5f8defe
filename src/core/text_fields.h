#pragma once
// Field splitters and the heading normaliser of the weather-network file readers, and the
// calendar-date reader shared with the time window and the monthly crossing.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"

namespace nvs::text {

// Fields of one line cut at every ';' (or ','): trailing CR and LF removed, each field trimmed.
std::vector<std::string> split_semicolon_fields(std::string_view line);
std::vector<std::string> split_comma_fields(std::string_view line);

// A heading trimmed, lower-cased, without any white space, with à/â folded to a and è/é/ê to e.
std::string normalize_romma_header(std::string_view heading);
// The same, or the empty text when the result would hold more than `max_chars` characters (told
// from the cell's characters other than white space, without building it): a long cell is no heading.
std::string normalize_short_romma_header(std::string_view heading, std::size_t max_chars);

// "YYYY-MM-DD" with the date parser's leniency (white space before each number and after the
// day, one or two digits for month and day); the error is the parser's English message.
Result<CivilDate, std::string> parse_naive_date(std::string_view text);

// A date from a JSON string; the error is the reader's complaint.
Result<CivilDate, std::string> deserialize_naive_date_value(const Json& value);

}  // namespace nvs::text
