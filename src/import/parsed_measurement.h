#pragma once
// One row read from an import source, before any clock correction.

#include <cstdint>
#include <optional>

#include "core/time_format.h"

namespace nvs::import {

struct ParsedMeasurement {
  NaiveDateTime raw_timestamp;  // as written in the source
  double temperature_celsius = 0;
  std::optional<double> humidity_percent;
  std::uint64_t source_line = 0;  // counted from 1
};

}  // namespace nvs::import
