#pragma once
// Calendar arithmetic and the text forms of instants: epoch seconds <-> RFC 3339 UTC texts,
// zone-less date-times and year-month-day dates. No time zone other than UTC is involved.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nvs {

inline constexpr std::int64_t kSecondsPerDay = 86400;

// A proleptic Gregorian calendar day.
struct CivilDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// An instant in UTC: whole seconds since 1970-01-01T00:00:00Z plus nanoseconds.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// A wall-clock date-time without zone, counted in seconds as if it were UTC.
struct NaiveDateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const NaiveDateTime&, const NaiveDateTime&) = default;
};

// Representable years: -262144 to 262143.
inline constexpr std::int32_t kMinYear = -262144;
inline constexpr std::int32_t kMaxYear = 262143;
std::int64_t min_epoch_seconds();
std::int64_t max_epoch_seconds();
bool epoch_seconds_in_range(std::int64_t seconds);

// Days since 1970-01-01 of a calendar day, and back.
std::int64_t days_from_civil(CivilDate date);
CivilDate civil_from_days(std::int64_t days);
bool is_valid_civil_date(CivilDate date);

// floor(seconds / 86400): the UTC day of an instant, also for negative instants.
std::int64_t day_number(std::int64_t epoch_seconds);
// UTC year * 100 + month of an instant (202405).
std::int64_t month_key(std::int64_t epoch_seconds);

// Range-checked conversions from stored epoch seconds.
std::optional<UtcInstant> utc_from_epoch_seconds(std::int64_t seconds);
std::optional<NaiveDateTime> naive_from_epoch_seconds(std::int64_t seconds);

// "2024-05-01T12:00:00Z"; a fraction only when non-zero, as 3, 6 or 9 digits.
std::string format_utc_rfc3339(UtcInstant instant);
// "2024-05-01T12:00:00", fraction as above.
std::string format_naive_datetime(NaiveDateTime value);
// "2024-05-01".
std::string format_civil_date(CivilDate date);
std::optional<std::string> format_optional_day(const std::optional<CivilDate>& date);
// A small strftime subset over a UTC instant: %Y %m %d %H %M %S %%; other text is copied.
std::string format_utc_pattern(UtcInstant instant, std::string_view pattern);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", 'T' also as 't' or a space, 'Z' also as 'z'.
std::optional<UtcInstant> parse_utc_rfc3339(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.fraction]", 'T' also as a space.
std::optional<NaiveDateTime> parse_naive_datetime(std::string_view text);
// "YYYY-MM-DD".
std::optional<CivilDate> parse_civil_date(std::string_view text);

}  // namespace nvs
