#pragma once
// Field splitters and the heading normaliser of the weather-network file readers, and the
// calendar-date reader shared with the time window and the monthly crossing.

#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "network/naive_date.h"
#include "app/result.h"
#include "store/time_format.h"

namespace nvs::network {

// Fields of one line cut at every ';' (or ','): trailing CR and LF removed, each field trimmed.
std::vector<std::string> split_semicolon_fields(std::string_view line);
std::vector<std::string> split_comma_fields(std::string_view line);

// A heading trimmed, lower-cased, without any white space, with à/â folded to a and è/é/ê to e.
std::string normalize_romma_header(std::string_view heading);

}  // namespace nvs::network
