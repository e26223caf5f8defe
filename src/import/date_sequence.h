#pragma once
// The rows' own sequence as evidence of how their dates are written: read the wrong way, the
// neighbouring rows of a regular record jump by months or years where the right way keeps the
// record's step. Settles what the vote of the dates could not, or questions what it proved.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/parsed_measurement.h"
#include "import/types.h"

namespace nvs::import {

enum class DateReading { DayFirst, MonthFirst, YearFirst };

// The rows from `first_row` up to the next segment share one date text; the day it names under each
// reading, in days since 1970-01-01.
struct DateSegment {
  std::size_t first_row = 0;
  std::string text;
  std::int64_t day_first = 0;
  std::int64_t month_first = 0;  // the same as `day_first` when the order changes nothing
  std::optional<std::int64_t> year_first;  // none when the text has no two-digit year in front
};

// A date written with a two-digit year in front ("21.04.08" for 2021-04-08), in days since
// 1970-01-01; none for another shape or a day that does not exist.
std::optional<std::int64_t> two_digit_year_first_days(std::string_view date_text);

// The reading of the dates, from the vote in `evidence` and the rows (read day first) with their
// segments. The sequence overrides a vote that proved nothing, or a vote whose proofs were years
// read as days; it marks a proven order uncertain when it contradicts it. `evidence` is rewritten
// accordingly, `sequence` saying why.
DateReading settle_date_reading(DateOrderEvidence& evidence, const std::vector<ParsedMeasurement>& rows,
                                const std::vector<DateSegment>& segments);

// Moves the rows, read day first, to the days `reading` gives their dates.
void retime_rows(std::vector<ParsedMeasurement>& rows, const std::vector<DateSegment>& segments,
                 DateReading reading);

}  // namespace nvs::import
