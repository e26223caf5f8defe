#pragma once
// Small helpers private to the store.

#include <string>

#include "store/time_format.h"

// Evaluates a Result; on failure returns its error from the enclosing function, else moves the value
// into `target`.
#define NVS_TRY_ASSIGN(target, expr)                            \
  do {                                                          \
    auto nvs_try_r_ = (expr);                                   \
    if (!nvs_try_r_) return err(std::move(nvs_try_r_.error())); \
    target = std::move(*nvs_try_r_);                            \
  } while (0)

// Evaluates a Result<void, E>; on failure returns its error from the enclosing function.
#define NVS_TRY(expr)                                           \
  do {                                                          \
    auto nvs_try_r_ = (expr);                                   \
    if (!nvs_try_r_) return err(std::move(nvs_try_r_.error())); \
  } while (0)

namespace nvs::store::detail {

// The current UTC instant from the system clock, sub-second part set to zero.
UtcInstant now_utc();
// A random version-4 UUID, 36-character lower-case hyphenated text.
std::string new_uuid_v4();
// Surrounding ASCII white space removed.
std::string_view trim(std::string_view text);
// Writes one line on the standard output and flushes it.
void print_info_line(std::string_view line);

}  // namespace nvs::store::detail
