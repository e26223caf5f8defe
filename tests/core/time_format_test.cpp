/*
 * Pins the conversions between epoch seconds and text. One table writes each instant as RFC 3339
 * and parses it back, and single checks then cover naive texts, calendar dates and patterns. The
 * second test holds the integer side: day and month numbers on both sides of 1970, and the two
 * ends of the accepted range. The tests share no state.
 */
#include "core/time_format.h"

#include <gtest/gtest.h>

namespace nvs {
namespace {

TEST(TimeFormat, Rfc3339AndNaiveTexts) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* utc;
  };
  // Fractions take three, six or nine digits, the fewest that lose nothing: 120000 ns gives
  // .000120.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1714564800, 0, "2024-05-01T12:00:00Z"},
      {1714564800, 500000000, "2024-05-01T12:00:00.500Z"},
      {1714564800, 120000, "2024-05-01T12:00:00.000120Z"},
      {1714564800, 7, "2024-05-01T12:00:00.000000007Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {253402300800, 0, "+10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc_rfc3339({c.seconds, c.nanos}), c.utc);
    auto back = parse_utc_rfc3339(c.utc);
    // The year 10000 is checked in writing only; what the parser answers for it is left open.
    if (c.seconds < 253402300800) {
      ASSERT_TRUE(back.has_value()) << c.utc;
      EXPECT_EQ(back->seconds, c.seconds);
      EXPECT_EQ(back->nanos, c.nanos);
    }
  }
  EXPECT_EQ(format_naive_datetime({1711848600, 0}), "2024-03-31T01:30:00");
  EXPECT_EQ(parse_naive_datetime("2024-03-31 01:30:00")->seconds, 1711848600);
  EXPECT_EQ(parse_utc_rfc3339("2024-05-01T14:00:00+02:00")->seconds, 1714564800);
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-05-01T12:00:00", "2024-05-01T24:00:00Z",
                          "2024-5-1T12:00:00Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00Zx"})
    EXPECT_FALSE(parse_utc_rfc3339(bad).has_value()) << bad;
  EXPECT_EQ(format_civil_date(*parse_civil_date("2024-02-29")), "2024-02-29");
  EXPECT_FALSE(parse_civil_date("2023-02-29").has_value());
  EXPECT_EQ(format_optional_day(std::nullopt), std::nullopt);
  EXPECT_EQ(format_utc_pattern({1714564800, 0}, "%d/%m/%Y à %H:%M UTC"), "01/05/2024 à 12:00 UTC");
}

TEST(TimeFormat, DaysMonthsAndRange) {
  // Days round down, not toward zero: -1 / 86400 is 0 in C++, yet that second belongs to day -1.
  EXPECT_EQ(day_number(86399), 0);
  EXPECT_EQ(day_number(86400), 1);
  EXPECT_EQ(day_number(-1), -1);
  EXPECT_EQ(day_number(-86400), -1);
  EXPECT_EQ(day_number(-86401), -2);
  EXPECT_EQ(month_key(1714564800), 202405);
  EXPECT_EQ(month_key(-1), 196912);
  for (std::int64_t d : {-800000, -719468, -1, 0, 1, 11016, 2932896, 95000000})
    EXPECT_EQ(days_from_civil(civil_from_days(d)), d);
  EXPECT_TRUE(utc_from_epoch_seconds(max_epoch_seconds()).has_value());
  // Both limits are inclusive, and one second beyond either gives an empty result.
  EXPECT_FALSE(utc_from_epoch_seconds(max_epoch_seconds() + 1).has_value());
  EXPECT_FALSE(utc_from_epoch_seconds(min_epoch_seconds() - 1).has_value());
  EXPECT_FALSE(utc_from_epoch_seconds(INT64_MAX).has_value());
  EXPECT_EQ(format_utc_rfc3339({min_epoch_seconds(), 0}), "-262144-01-01T00:00:00Z");
}

}  // namespace
}  // namespace nvs
