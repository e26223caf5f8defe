/*
 * Gives the store a whole-second clock reading and a console line that is flushed at once.
 */
#include "store/internal.h"

#include <cstdio>

#include "core/helpers.h"

namespace nvs::store::detail {

UtcInstant now_utc() { return UtcInstant{nvs::now_utc().time_since_epoch().count(), 0}; }

void print_info_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace nvs::store::detail
