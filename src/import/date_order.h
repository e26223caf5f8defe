#pragma once
// Day-first or month-first: every date cell of a file votes, and the verdict gives the order used
// for its ambiguous dates, with the evidence shown to the user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/helpers.h"
#include "import/types.h"

namespace nvs::import {

struct DateOrderTally {
  std::uint64_t day_first = 0;
  std::uint64_t month_first = 0;
  std::uint64_t ambiguous = 0;
  std::uint64_t year_first = 0;
  std::optional<std::uint64_t> first_day_first_line;
  std::optional<std::uint64_t> first_month_first_line;
  std::vector<std::string> samples;  // at most 3
  // The date part of the previous cell and its vote, reused when the next cell has the same date.
  std::string last_part;
  int last_vote = -1;
};

inline constexpr std::size_t kMaxDateSamples = 3;

// The cell trimmed, cut before its first 'T' or space, trimmed again.
std::string_view date_part_of_cell(std::string_view cell);

void observe_date_order(DateOrderTally& tally, std::uint64_t line_number, std::string_view cell);
void record_date_sample(DateOrderTally& tally, std::string_view cell);

struct DateOrderVerdict {
  DateOrderEvidence evidence;
  // Set when the evidence conflicts: the line number and the reason of the warning to put first.
  std::optional<std::string> conflict_reason;
};
DateOrderVerdict decide_date_order(const DateOrderTally& tally);

// The conflict warning on its line of `lines` (an empty raw line when the line does not exist).
std::optional<ImportWarning> conflict_warning(const DateOrderVerdict& verdict,
                                              const std::vector<std::string_view>& lines);

}  // namespace nvs::import
