#pragma once
// The local count of Infoclimat requests of the day, kept in "infoclimat_quota.json" beside the
// API key files. One process-wide lock spans load, change and save; the file is replaced whole
// through a temporary file, so no count is lost and no reader sees half a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/io_error.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"

namespace nvs::network {

inline constexpr const char* kInfoclimatQuotaFile = "infoclimat_quota.json";

struct DailyQuotaInfo {
  std::string date;  // local calendar day, "%Y-%m-%d"
  std::uint32_t requests_today = 0;
  std::uint32_t max_daily_requests = 5000;
  std::optional<std::string> last_request_utc;
  std::string timezone_offset;  // "+01:00"
};

// Local today and offset from one reading of the clock at `now` (seconds since the epoch).
struct LocalDay {
  std::string date;
  std::string offset;
};
LocalDay local_day_at(std::int64_t now_seconds);

DailyQuotaInfo default_infoclimat_quota(const LocalDay& today);

// The file's exact text: two-space indent, members in order, no final line feed.
std::string write_infoclimat_quota_text(const DailyQuotaInfo& quota);

// Today's record (rolled over and saved when the stored day differs); never fails.
DailyQuotaInfo load_infoclimat_quota(const std::filesystem::path& path);
DailyQuotaInfo load_infoclimat_quota(const std::filesystem::path& path, const LocalDay& today);
Result<void, IoError> save_infoclimat_quota(const std::filesystem::path& path, const DailyQuotaInfo& quota);

// Load, add one request at `now`, save, all under the lock; a failure to save is ignored.
DailyQuotaInfo count_infoclimat_request(const std::filesystem::path& path, UtcInstant now);

// "2025-01-31T10:20:30.123456700+00:00": fraction only when not zero, 3, 6 or 9 digits.
std::string format_rfc3339_utc(UtcInstant instant);

Json to_json(const DailyQuotaInfo& quota);

}  // namespace nvs::network
