#pragma once
// The demonstration project: three example points, each with 42 days of synthetic half-hourly
// temperature and humidity measurements, the same values for every project made within one hour.

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/records.h"

namespace nvs::store {

inline constexpr int kDemoRowsPerSeries = 2016;  // 42 days x 48

// The synthetic rows of example point `k` (0 to 2) from `start` (whole seconds, on the hour).
std::vector<Measurement> demo_measurements(int k, std::int64_t start);

// Creates the project, its `demo_project:` setting, its points and series; answers its summary.
// A failure while storing the points or series deletes the project and its setting again.
Result<ProjectSummary, StoreError> create_demo_project(Db& db, UtcInstant now);

}  // namespace nvs::store
