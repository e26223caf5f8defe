/*
 * Converts between epoch seconds, calendar fields and text. Formatting splits seconds into a day
 * number and a second of the day, turns the day into a date with civil_from_days, and appends
 * padded numbers. Parsing goes the other way: small readers each cut what they accept off the
 * front of a shared view, days_from_civil gives the day number, and the caller then checks what is
 * left of the view. Day splits go through floor_div, so instants before 1970 follow the same path
 * as later ones.
 */
#include "core/time_format.h"

#include <charconv>

namespace nvs {
namespace {

// C++ division rounds toward zero, so a remainder with unlike signs needs one less: -1 / 86400 is
// 0, corrected to -1, which puts the second before the epoch on the day before it.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The width counts digits and not the sign, and longer numbers aren't cut: -5 with width 4 gives
// "-0005".
void append_padded(std::string& out, std::int64_t value, int width) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value < 0 ? -value : value);
  (void)ec;
  if (value < 0) out.push_back('-');
  for (int n = static_cast<int>(end - buf); n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

// Years outside 0 to 9999 carry a sign, as in "+12345". read_date takes exactly four digits, so it
// doesn't read such a text back.
void append_year(std::string& out, std::int32_t year) {
  if (year >= 0 && year <= 9999) {
    append_padded(out, year, 4);
  } else {
    if (year > 0) out.push_back('+');
    append_padded(out, year, 4);
  }
}

// Takes the shortest of 3, 6 or 9 digits that loses nothing: 1500000 isn't a whole number of
// millions but is one of thousands, so it becomes 1500 in 6 digits, ".001500".
void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  int digits = 9;
  std::uint32_t value = nanos;
  if (nanos % 1000000 == 0) {
    digits = 3;
    value = nanos / 1000000;
  } else if (nanos % 1000 == 0) {
    digits = 6;
    value = nanos / 1000;
  }
  out.push_back('.');
  append_padded(out, value, digits);
}

void append_date_time(std::string& out, std::int64_t seconds, std::uint32_t nanos) {
  std::int64_t days = floor_div(seconds, kSecondsPerDay);
  // Lies between 0 and 86399 even for negative seconds because days was rounded down, so the hour,
  // minute and second below are never negative.
  std::int64_t rest = seconds - days * kSecondsPerDay;
  CivilDate d = civil_from_days(days);
  append_year(out, d.year);
  out.push_back('-');
  append_padded(out, d.month, 2);
  out.push_back('-');
  append_padded(out, d.day, 2);
  out.push_back('T');
  append_padded(out, rest / 3600, 2);
  out.push_back(':');
  append_padded(out, (rest / 60) % 60, 2);
  out.push_back(':');
  append_padded(out, rest % 60, 2);
  append_fraction(out, nanos);
}

// Reads exactly `width` digits.
bool read_digits(std::string_view& s, int width, std::int64_t& value) {
  // On failure the view stays where it was, but `value` may already hold part of the number.
  if (s.size() < static_cast<std::size_t>(width)) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    char c = s[static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  s.remove_prefix(static_cast<std::size_t>(width));
  return true;
}

bool read_char(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

bool read_date(std::string_view& s, CivilDate& date) {
  std::int64_t y = 0, m = 0, d = 0;
  if (!read_digits(s, 4, y) || !read_char(s, '-') || !read_digits(s, 2, m) || !read_char(s, '-') ||
      !read_digits(s, 2, d))
    return false;
  date =
      CivilDate{static_cast<std::int32_t>(y), static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d)};
  // `date` is filled in even when this answers false, so callers must not use it then.
  return is_valid_civil_date(date);
}

// "HH:MM:SS[.fraction]" after a 'T', 't' or space separator.
bool read_time(std::string_view& s, std::int64_t& seconds_of_day, std::uint32_t& nanos) {
  if (s.empty() || (s.front() != 'T' && s.front() != 't' && s.front() != ' ')) return false;
  s.remove_prefix(1);
  std::int64_t h = 0, mi = 0, se = 0;
  if (!read_digits(s, 2, h) || !read_char(s, ':') || !read_digits(s, 2, mi) || !read_char(s, ':') ||
      !read_digits(s, 2, se))
    return false;
  // A second of 60 is refused, so leap seconds can't be read.
  if (h > 23 || mi > 59 || se > 59) return false;
  nanos = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    int count = 0;
    std::uint32_t value = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      // Digits past the ninth are consumed but dropped, which truncates the fraction and keeps
      // `value` within 32 bits.
      if (count < 9) {
        value = value * 10 + static_cast<std::uint32_t>(s.front() - '0');
        ++count;
      }
      s.remove_prefix(1);
    }
    if (count == 0) return false;
    // Scales to nanoseconds: ".5" leaves value 5 and count 1, and eight multiplications give
    // 500000000.
    for (int i = count; i < 9; ++i) value *= 10;
    nanos = value;
  }
  seconds_of_day = h * 3600 + mi * 60 + se;
  return true;
}

}  // namespace

// Counts years from March, so that a leap day comes last and shifts no later month. For
// 1970-01-01, y is 1969, era 4, yoe 369, mp 10, doy 306 and doe 135080; 4 * 146097 + 135080 -
// 719468 is 0.
std::int64_t days_from_civil(CivilDate date) {
  std::int64_t y = static_cast<std::int64_t>(date.year) - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (static_cast<std::int64_t>(date.month) + 9) % 12;
  // The first term is the number of days before the month, counted from March: 0 for March, 31 for
  // April, 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(date.day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Undoes days_from_civil step by step with the same March-based year. The year is narrowed to 32
// bits at the end, so callers need a day number whose year fits.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365, which is 399, where 146000 would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{static_cast<std::int32_t>(y), static_cast<std::uint32_t>(m),
                   static_cast<std::uint32_t>(d)};
}

bool is_valid_civil_date(CivilDate date) {
  if (date.year < kMinYear || date.year > kMaxYear) return false;
  // The month must be checked before it indexes kDays.
  if (date.month < 1 || date.month > 12 || date.day < 1) return false;
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint32_t limit = kDays[date.month - 1];
  bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
  if (date.month == 2 && leap) limit = 29;
  return date.day <= limit;
}

std::int64_t min_epoch_seconds() { return days_from_civil({kMinYear, 1, 1}) * kSecondsPerDay; }
// Adds 86399 to reach the last second of the final day, since the upper bound is inclusive.
std::int64_t max_epoch_seconds() { return days_from_civil({kMaxYear, 12, 31}) * kSecondsPerDay + 86399; }

bool epoch_seconds_in_range(std::int64_t seconds) {
  return seconds >= min_epoch_seconds() && seconds <= max_epoch_seconds();
}

std::int64_t day_number(std::int64_t epoch_seconds) { return floor_div(epoch_seconds, kSecondsPerDay); }

std::int64_t month_key(std::int64_t epoch_seconds) {
  CivilDate d = civil_from_days(day_number(epoch_seconds));
  // Keys rise with time but aren't consecutive: 202412 is followed by 202501, so subtracting two
  // keys doesn't count months.
  return static_cast<std::int64_t>(d.year) * 100 + d.month;
}

std::optional<UtcInstant> utc_from_epoch_seconds(std::int64_t seconds) {
  if (!epoch_seconds_in_range(seconds)) return std::nullopt;
  return UtcInstant{seconds, 0};
}

std::optional<NaiveDateTime> naive_from_epoch_seconds(std::int64_t seconds) {
  if (!epoch_seconds_in_range(seconds)) return std::nullopt;
  return NaiveDateTime{seconds, 0};
}

std::string format_utc_rfc3339(UtcInstant instant) {
  std::string out;
  out.reserve(32);
  append_date_time(out, instant.seconds, instant.nanos);
  out.push_back('Z');
  return out;
}

std::string format_naive_datetime(NaiveDateTime value) {
  std::string out;
  out.reserve(32);
  append_date_time(out, value.seconds, value.nanos);
  return out;
}

std::string format_civil_date(CivilDate date) {
  std::string out;
  append_year(out, date.year);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  return out;
}

std::optional<std::string> format_optional_day(const std::optional<CivilDate>& date) {
  if (!date) return std::nullopt;
  return format_civil_date(*date);
}

std::string format_utc_pattern(UtcInstant instant, std::string_view pattern) {
  std::int64_t days = floor_div(instant.seconds, kSecondsPerDay);
  std::int64_t rest = instant.seconds - days * kSecondsPerDay;
  CivilDate d = civil_from_days(days);
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A '%' that ends the pattern has no letter after it and is copied as it is.
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    char f = pattern[++i];
    switch (f) {
      case 'Y':
        append_year(out, d.year);
        break;
      case 'm':
        append_padded(out, d.month, 2);
        break;
      case 'd':
        append_padded(out, d.day, 2);
        break;
      case 'H':
        append_padded(out, rest / 3600, 2);
        break;
      case 'M':
        append_padded(out, (rest / 60) % 60, 2);
        break;
      case 'S':
        append_padded(out, rest % 60, 2);
        break;
      case '%':
        out.push_back('%');
        break;
      // An unknown letter keeps its '%', so "%q" comes out unchanged.
      default:
        out.push_back('%');
        out.push_back(f);
    }
  }
  return out;
}

std::optional<UtcInstant> parse_utc_rfc3339(std::string_view text) {
  std::string_view s = text;
  CivilDate date;
  std::int64_t sod = 0;
  std::uint32_t nanos = 0;
  // Both readers advance the same view, so after them `s` holds just the zone part.
  if (!read_date(s, date) || !read_time(s, sod, nanos)) return std::nullopt;
  std::int64_t offset = 0;
  if (s == "Z" || s == "z") {
    s = {};
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    bool negative = s.front() == '-';
    s.remove_prefix(1);
    std::int64_t oh = 0, om = 0;
    if (!read_digits(s, 2, oh) || !read_char(s, ':') || !read_digits(s, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // An offset says how far local time is ahead of UTC and is therefore subtracted below:
    // 12:00:00+02:00 becomes 10:00:00Z, which may also move the date.
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  std::int64_t seconds = days_from_civil(date) * kSecondsPerDay + sod - offset;
  if (!epoch_seconds_in_range(seconds)) return std::nullopt;
  return UtcInstant{seconds, nanos};
}

std::optional<NaiveDateTime> parse_naive_datetime(std::string_view text) {
  std::string_view s = text;
  CivilDate date;
  std::int64_t sod = 0;
  std::uint32_t nanos = 0;
  // Requiring an empty rest also refuses a text with a zone, such as a final "Z".
  if (!read_date(s, date) || !read_time(s, sod, nanos) || !s.empty()) return std::nullopt;
  return NaiveDateTime{days_from_civil(date) * kSecondsPerDay + sod, nanos};
}

std::optional<CivilDate> parse_civil_date(std::string_view text) {
  std::string_view s = text;
  CivilDate date;
  if (!read_date(s, date) || !s.empty()) return std::nullopt;
  return date;
}

}  // namespace nvs
