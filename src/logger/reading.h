#pragma once
// One kept read of an RC-5's memory, the analysis the page is shown (five rows, a curve of at most
// 1500 buckets, the settings and the clock offset), and the import of a reading as a new series.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"
#include "import/types.h"
#include "logger/memory_read.h"
#include "store/db.h"

namespace nvs::rc5 {

inline constexpr std::size_t kCurveBuckets = 1500;
inline constexpr std::size_t kSampleRows = 5;

struct Rc5Reading {
  Rc5MemoryRead memory;
  std::string reading_id;  // UUID v4
  std::string port_name;
  UtcInstant host_utc_at_read;
};

struct CurveBucket {
  NaiveDateTime raw_timestamp;  // of the bucket's first row
  double average_celsius = 0;
  double min_celsius = 0;
  double max_celsius = 0;
  std::uint64_t count = 0;
};
void to_json(Json& j, const CurveBucket& b);
// Consecutive buckets of max(1, ceil(n / 1500)) rows in memory order.
std::vector<CurveBucket> build_curve(const std::vector<import::ParsedMeasurement>& rows);

// The 27 members of the analysis, in order.
Json build_rc5_analysis(const Rc5Reading& reading);

// A finished read with a fresh identifier and the computer's UTC clock now.
Rc5Reading make_reading(Rc5LoggerRead read);

// The payload of import_rc5: the common import members plus the reading to use.
struct Rc5ImportPayload {
  import::ImportCommon common;
  std::optional<std::string> reading_id;
  std::optional<std::string> port_name;
};
Result<Rc5ImportPayload, std::string> deserialize_rc5_import_payload(const Json& payload);

// "Lecture directe RC-5 — {port}, n° {serial}" or without the serial.
std::string default_import_label(const Rc5Reading& reading);
// The reading stored as an ElitechDirect series through the shared import routine.
Result<import::ImportOutcome, AppError> import_reading(store::Db& db, const import::ImportCommon& common,
                                                       const Rc5Reading& reading);

}  // namespace nvs::rc5
