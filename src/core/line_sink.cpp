/*
 * Routes one line of text to the caller's sink or, without one, to a stdio stream.
 */
#include "core/line_sink.h"

#include <string>

namespace nvs {

void write_line(const LineSink& sink, FILE* fallback, std::string_view line) {
  if (sink) {
    sink(line);
    return;
  }
  std::string text(line);
  text += '\n';
  std::fputs(text.c_str(), fallback);
  std::fflush(fallback);
}

}  // namespace nvs
