// The date-order vote and its verdict.

#include "import/date_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nvs::import {
namespace {

using store::DateOrder;

// One cell and the line it came from; the line is what a conflict later reports.
struct Vote {
  std::uint64_t line;
  const char* cell;
};

// Feeds the votes in list order into a fresh tally, then decides. The order matters: it sets which
// samples are kept and in what sequence.
DateOrderVerdict verdict_of(const std::vector<Vote>& votes) {
  DateOrderTally t;
  for (const auto& v : votes) observe_date_order(t, v.line, v.cell);
  return decide_date_order(t);
}

// The cell is trimmed and the time dropped, whether a T or a space separates it; a blank cell
// gives an empty text.
TEST(DateOrderVote, DatePartOfCell) {
  EXPECT_EQ(date_part_of_cell(" 2024-01-15T06:30:00 "), "2024-01-15");
  EXPECT_EQ(date_part_of_cell("15/01/2024 06:30"), "15/01/2024");
  EXPECT_EQ(date_part_of_cell("  "), "");
}

// A first number above 12 votes day-first and a second above 12 month-first; two numbers up to 12
// are ambiguous, and 13/14 does not vote. Ties and files without a vote fall back to day-first.
// Ambiguous dates alone make the verdict uncertain, but one clear vote settles them. Samples hold
// date parts of the clear votes, so "13/01/2024 10:00" repeats "13/01/2024" and is not kept twice,
// though it still counts as a hit.
TEST(DateOrderVote, VerdictTable) {
  const struct {
    const char* name;
    std::vector<Vote> votes;
    DateOrder order;
    std::uint64_t d, m, a, iso;
    bool uncertain, conflicting;
    std::optional<std::uint64_t> conflict_line;
    std::vector<std::string> samples;
  } cases[] = {
      {"one day-first, one ambiguous", {{1, "25/12/2023"}, {2, "03/01/2024"}}, DateOrder::DayFirst, 1, 0, 1, 0,
       false, false, {}, {"25/12/2023"}},
      {"only ambiguous", {{1, "03/04/2024"}, {2, "05/06/2024"}}, DateOrder::DayFirst, 0, 0, 2, 0, true, false, {}, {}},
      {"tie", {{5, "13/01/2024"}, {9, "01/13/2024"}}, DateOrder::DayFirst, 1, 1, 0, 0, true, true, 9,
       {"13/01/2024", "01/13/2024"}},
      {"month-first majority", {{2, "01/13/2024"}, {3, "13/01/2024"}, {4, "01/14/2024"}}, DateOrder::MonthFirst, 1, 2,
       0, 0, true, true, 3, {"01/13/2024", "13/01/2024", "01/14/2024"}},
      {"month-first only", {{2, "01/13/2024"}}, DateOrder::MonthFirst, 0, 1, 0, 0, false, false, {}, {"01/13/2024"}},
      {"year first", {{1, "2024-01-15"}, {2, "2024-01-16 10:00"}}, DateOrder::DayFirst, 0, 0, 0, 2, false, false, {},
       {}},
      {"date parts only", {{1, "2024-01-15T06:30:00"}, {2, "15/01/2024 06:30"}}, DateOrder::DayFirst, 1, 0, 0, 1,
       false, false, {}, {"15/01/2024"}},
      {"no vote", {{1, "15 janvier 2024"}, {2, "1/2"}, {3, "13/14/2024"}, {4, ""}, {5, "x/1/2024"}},
       DateOrder::DayFirst, 0, 0, 0, 0, false, false, {}, {}},
      {"impossible date still votes", {{1, "00/13/2024"}}, DateOrder::MonthFirst, 0, 1, 0, 0, false, false, {},
       {"00/13/2024"}},
      {"samples: three, no repeat",
       {{1, "13/01/2024"}, {2, "13/01/2024 10:00"}, {3, "14/01/2024"}, {4, "15/01/2024"}, {5, "16/01/2024"}},
       DateOrder::DayFirst, 5, 0, 0, 0, false, false, {}, {"13/01/2024", "14/01/2024", "15/01/2024"}},
  };
  for (const auto& c : cases) {
    // The expectations below do not stop the loop, so the case name is needed to tell which row
    // failed.
    SCOPED_TRACE(c.name);
    const auto v = verdict_of(c.votes);
    EXPECT_EQ(v.evidence.order, c.order);
    EXPECT_EQ(v.evidence.day_first_hits, c.d);
    EXPECT_EQ(v.evidence.month_first_hits, c.m);
    EXPECT_EQ(v.evidence.ambiguous_hits, c.a);
    EXPECT_EQ(v.evidence.iso_hits, c.iso);
    EXPECT_EQ(v.evidence.uncertain, c.uncertain);
    EXPECT_EQ(v.evidence.conflicting, c.conflicting);
    EXPECT_EQ(v.evidence.first_conflict_line, c.conflict_line);
    EXPECT_EQ(v.evidence.samples, c.samples);
    // The reason is present exactly when the votes conflict; uncertainty alone gives none.
    EXPECT_EQ(v.conflict_reason.has_value(), c.conflicting);
  }
}

// The warning points at the first line that voted against the applied order, and its text gives
// the counts of both sides and that order.
TEST(DateOrderVote, ConflictWarningNamesTheAppliedOrder) {
  const std::vector<std::string_view> lines = {"h", "13/01/2024;1", "01/13/2024;2", "01/14/2024;3"};
  auto tie = verdict_of({{2, "13/01/2024"}, {3, "01/13/2024"}});
  auto w = conflict_warning(tie, lines);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->line_number, 3u);
  EXPECT_EQ(w->raw_line, "01/13/2024;2");
  EXPECT_EQ(w->reason,
            "dates contradictoires : 1 preuve(s) « jour d'abord » et 1 preuve(s) « mois d'abord » dans le même "
            "fichier. L'ordre majoritaire (jour d'abord (jj/mm)) a été appliqué et la série est marquée à vérifier.");
  auto month = verdict_of({{2, "13/01/2024"}, {3, "01/13/2024"}, {4, "01/14/2024"}});
  w = conflict_warning(month, lines);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->line_number, 2u);
  EXPECT_NE(w->reason.find("2 preuve(s) « mois d'abord »"), std::string::npos);
  EXPECT_NE(w->reason.find("(mois d'abord (mm/jj))"), std::string::npos);
  // A line out of the text gives an empty raw line.
  w = conflict_warning(month, {});
  // The warning is still given without the text, because its line number and reason come from the
  // verdict.
  ASSERT_TRUE(w);
  EXPECT_EQ(w->raw_line, "");
  // Votes that all agree give no warning.
  EXPECT_FALSE(conflict_warning(verdict_of({{1, "13/01/2024"}}), lines));
}

}  // namespace
}  // namespace nvs::import
