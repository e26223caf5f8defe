/*
 * Keeps the daily request count in a small JSON file, read again at each load or count. Loading
 * compares the stored date with the local day and restarts the count at zero when they differ;
 * counting loads, adds one, stamps the time and saves. Both hold one mutex throughout, so threads
 * of this process cannot lose each other's increments.
 */
#include "network/infoclimat_quota.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "core/helpers.h"
#include "core/json_strict.h"
#include "platform/files.h"

namespace nvs::network {

namespace {

std::mutex& quota_mutex() {
  static std::mutex m;
  return m;
}

// Accepts only whole numbers from 0 to 4294967295; -1, 3.0, 4294967296 or a missing member give
// nothing, and read_quota then rejects the whole file.
std::optional<std::uint32_t> count_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read as such first, since one above the signed 64-bit maximum would turn
  // negative in the branch below.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<DailyQuotaInfo> read_quota(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = parse_json_strict(buffer.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  DailyQuotaInfo q;
  auto date = j.find("date");
  auto offset = j.find("timezone_offset");
  if (date == j.end() || !date->is_string() || offset == j.end() || !offset->is_string()) return std::nullopt;
  q.date = date->get<std::string>();
  q.timezone_offset = offset->get<std::string>();
  auto today = count_member(j, "requests_today");
  auto max = count_member(j, "max_daily_requests");
  if (!today || !max) return std::nullopt;
  q.requests_today = *today;
  q.max_daily_requests = *max;
  if (auto last = j.find("last_request_utc"); last != j.end() && !last->is_null()) {
    if (!last->is_string()) return std::nullopt;
    q.last_request_utc = last->get<std::string>();
  }
  return q;
}

Result<void, IoError> write_replacing(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  // A bare file name has no parent, hence ".". The error is not examined, because a directory that
  // is still missing makes the write below fail and report it.
  std::filesystem::create_directories(path.parent_path().empty() ? "." : path.parent_path(), ec);
  return platform::write_file_replacing(path, bytes, 0600);
}

// Needs the mutex held by the caller.
DailyQuotaInfo load_locked(const std::filesystem::path& path, const LocalDay& today) {
  auto stored = read_quota(path);
  // A missing or unreadable file gives the defaults without writing them; the next counted request
  // creates the file.
  if (!stored) return default_infoclimat_quota(today);
  if (stored->date == today.date) return *stored;
  // The limit and the time of the last request carry over to the new day.
  stored->date = today.date;
  stored->requests_today = 0;
  stored->timezone_offset = today.offset;
  (void)save_infoclimat_quota(path, *stored);
  return *stored;
}

}  // namespace

LocalDay local_day_at(std::int64_t now_seconds) {
  const std::time_t t = static_cast<std::time_t>(now_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  char zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  std::string z(zone);
  // "%z" gives "+0200"; the colon goes in at index 3, making "+02:00".
  if (z.size() == 5) z.insert(3, ":");
  return {date, z};
}

DailyQuotaInfo default_infoclimat_quota(const LocalDay& today) {
  DailyQuotaInfo q;
  q.date = today.date;
  q.timezone_offset = today.offset;
  return q;
}

std::string write_infoclimat_quota_text(const DailyQuotaInfo& q) {
  std::string out = "{\n  \"date\": ";
  write_json_string(out, q.date);
  out += ",\n  \"requests_today\": " + std::to_string(q.requests_today);
  out += ",\n  \"max_daily_requests\": " + std::to_string(q.max_daily_requests);
  out += ",\n  \"last_request_utc\": ";
  // The null written for an absent time is accepted by read_quota, so a quota survives being saved
  // and loaded.
  if (q.last_request_utc) {
    write_json_string(out, *q.last_request_utc);
  } else {
    out += "null";
  }
  out += ",\n  \"timezone_offset\": ";
  write_json_string(out, q.timezone_offset);
  out += "\n}";
  return out;
}

DailyQuotaInfo load_infoclimat_quota(const std::filesystem::path& path, const LocalDay& today) {
  std::lock_guard lock(quota_mutex());
  return load_locked(path, today);
}

DailyQuotaInfo load_infoclimat_quota(const std::filesystem::path& path) {
  return load_infoclimat_quota(path, local_day_at(now_utc().time_since_epoch().count()));
}

// Does not take the mutex: load_locked and count_infoclimat_request call it with the mutex held,
// and locking again would deadlock.
Result<void, IoError> save_infoclimat_quota(const std::filesystem::path& path, const DailyQuotaInfo& quota) {
  return write_replacing(path, write_infoclimat_quota_text(quota));
}

DailyQuotaInfo count_infoclimat_request(const std::filesystem::path& path, UtcInstant now) {
  std::lock_guard lock(quota_mutex());
  DailyQuotaInfo q = load_locked(path, local_day_at(now.seconds));
  // The limit is not tested here. The returned count includes this request even when saving fails.
  ++q.requests_today;
  q.last_request_utc = format_rfc3339_utc(now);
  (void)save_infoclimat_quota(path, q);
  return q;
}

std::string format_rfc3339_utc(UtcInstant instant) {
  std::string text = format_utc_rfc3339(instant);
  // "2024-05-01T12:00:00Z" becomes "2024-05-01T12:00:00+00:00".
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text + "+00:00";
}

Json to_json(const DailyQuotaInfo& q) {
  Json j = Json::object();
  j["date"] = q.date;
  j["requests_today"] = q.requests_today;
  j["max_daily_requests"] = q.max_daily_requests;
  j["last_request_utc"] = q.last_request_utc ? Json(*q.last_request_utc) : Json(nullptr);
  j["timezone_offset"] = q.timezone_offset;
  return j;
}

}  // namespace nvs::network
