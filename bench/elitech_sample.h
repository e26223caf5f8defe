#pragma once
// A logger text export as the Elitech software writes it, one row a minute from 2024-01-01.

#include <charconv>
#include <cstdint>
#include <string>

#include "core/time_format.h"

namespace nvs::bench {

constexpr std::int64_t kElitechStart = 1'704'067'200;  // 2024-01-01T00:00:00

// Row i's temperature: a daily triangle from -30.0 up to 42.0 °C.
inline double elitech_temperature_at(std::size_t i) {
  return static_cast<double>(static_cast<long>(i % 1440 < 720 ? i % 1440 : 1440 - i % 1440) - 300) / 10.0;
}

// Information lines, a header, then `rows` lines "n;dd/mm/yyyy hh:mm:ss;t,t;h".
inline std::string elitech_export_text(std::size_t rows) {
  std::string text =
      "Elitech RC-5\r\nSerial Number;EL0001\r\nLog Interval;1 min\r\n\r\nNo.;Time;Temperature(°C);Humidity(%RH)\r\n";
  text.reserve(rows * 36 + text.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t ts = kElitechStart + static_cast<std::int64_t>(i) * 60;
    char buf[96];
    char* p = std::to_chars(buf, buf + sizeof buf, i + 1).ptr;
    *p++ = ';';
    const std::string when = nvs::format_utc_pattern(nvs::UtcInstant{ts, 0}, "%d/%m/%Y %H:%M:%S");
    for (char c : when) *p++ = c;
    *p++ = ';';
    char* num = p;
    p = std::to_chars(p, buf + sizeof buf, elitech_temperature_at(i), std::chars_format::fixed, 1).ptr;
    for (char* q = num; q < p; ++q)
      if (*q == '.') *q = ',';
    *p++ = ';';
    p = std::to_chars(p, buf + sizeof buf, 60 + i % 35).ptr;
    *p++ = '\r';
    *p++ = '\n';
    text.append(buf, p);
  }
  return text;
}

}  // namespace nvs::bench
