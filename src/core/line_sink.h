#pragma once
// Where progress and failure lines go: a caller's sink, else a standard stream.

#include <cstdio>
#include <functional>
#include <string_view>

namespace nvs {

using LineSink = std::function<void(std::string_view line)>;

// Hands `line` to `sink` when it is set; otherwise writes it with a newline to `fallback` and flushes.
void write_line(const LineSink& sink, FILE* fallback, std::string_view line);

}  // namespace nvs
