/*
 * Pins down the text that the content fingerprint hashes and the way its numbers are written.
 * Fixed digests check the whole path from parsed rows to hex, a table and a sweep check the number
 * writer alone, and a last test compares the start, add, finish sequence with the one-call form.
 */
#include "import/fingerprint.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "import_fixture.h"

namespace nvs::import {
namespace {

using testing::parsed_row;

TEST(ContentFingerprint, CanonicalTextDigests) {
  EXPECT_EQ(fingerprint_rows({}), "e8f587af840c4c303078fffebf5a57eb9b76533adad0f10a9f0cd6d6d0fb793f");
  // "1705300200;-3.5;" with no humidity.
  EXPECT_EQ(fingerprint_rows({parsed_row("2024-01-15T06:30:00", -3.5, 1)}),
            "02f759fea5635002318754d953212ce5f3f106da799f6a60aa1ae9e0ab3e0226");
  // "1705300200;-3.5;87" then "1705303800;21;0.1"; the fraction of a second is dropped.
  const std::vector<ParsedMeasurement> two = {parsed_row("2024-01-15T06:30:00.750", -3.5, 1, 87.0),
                                              parsed_row("2024-01-15T07:30:00", 21.0, 2, 0.1)};
  EXPECT_EQ(fingerprint_rows(two), "0cc6a24f63e39f675b55d59f575a7dbd624b083daa7c9749aa4f7a1964e7bc3c");
  // The same two rows swapped must give another digest, so row order is part of the content.
  EXPECT_NE(fingerprint_rows({two[1], two[0]}), fingerprint_rows(two));
}

TEST(ContentFingerprint, NumberForms) {
  const std::pair<double, const char*> cases[] = {
      {21.0, "21"},
      {21.5, "21.5"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) {
    // The longest fixed form of a double stays under 400 characters, even for the tiniest values.
    char buf[400];
    EXPECT_EQ(std::string(buf, write_fingerprint_number(buf, value)), text);
  }
  // Values of one decimal, and their neighbours that are not, read as the shortest fixed form.
  auto shortest = [](double v) {
    char buf[400];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
  };
  // The division and the multiplication can differ in the last bit: 3 / 10.0 prints 0.3, 3 * 0.1
  // prints 0.30000000000000004.
  for (long long k = -2'000'000; k <= 2'000'000; k += 7) {
    for (const double tenth : {k / 10.0, k * 0.1, 1e6 - k / 10.0}) {
      for (const double v : {tenth, std::nextafter(tenth, 1e9), std::nextafter(tenth, -1e9)}) {
        char buf[400];
        ASSERT_EQ(std::string(buf, write_fingerprint_number(buf, v)), shortest(v)) << k;
      }
    }
  }
}

// Half a second before the epoch is -0.5 s, which floors to -1. Truncation toward zero would give
// 0, the second row's time.
TEST(ContentFingerprint, StreamedEqualsBatchAndNegativeTimesFloor) {
  const std::vector<ParsedMeasurement> rows = {parsed_row("1969-12-31T23:59:59.500", 1, 1),
                                               parsed_row("1970-01-01T00:00:00", 2, 2)};
  ContentFingerprint fp = start_content_fingerprint(2, rows[0].raw_timestamp, rows[1].raw_timestamp);
  add_content_fingerprint_row(fp, -1, 1, std::nullopt);
  add_content_fingerprint_row(fp, 0, 2, std::nullopt);
  EXPECT_EQ(finish_content_fingerprint(fp), fingerprint_rows(rows));
}

}  // namespace
}  // namespace nvs::import
