#pragma once
// Small helpers private to the store.

#include <string>

#include "core/result.h"
#include "core/time_format.h"


namespace nvs::store::detail {

// The current UTC instant from the system clock, sub-second part set to zero.
UtcInstant now_utc();
// Writes one line on the standard output and flushes it.
void print_info_line(std::string_view line);

}  // namespace nvs::store::detail
