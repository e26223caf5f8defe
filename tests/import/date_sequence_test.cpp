// The rows' own sequence as evidence of how a file writes its dates, read through a mapping.

#include "import/date_sequence.h"

#include <gtest/gtest.h>

#include "import/manual_import.h"

namespace nvs::import {
namespace {

// Reads small delimited texts through read_with_mapping and checks the date order found, whether
// it stays uncertain and the French sentence that justifies it. The mapping built here puts date
// and time in column 0 and the temperature in column 1, and the table test builds a new one for
// each case. The second test calls two_digit_year_first_days alone and compares its day numbers
// with those of days_from_civil.
ManualMapping date_and_temperature() {
  ManualMapping m;
  m.delimiter = ";";
  m.datetime_column = 0;
  m.temperature_column = 1;
  return m;
}

// In the first case 01/02 23:45 to 02/02 00:00 lasts 15 min day first, but runs from 2 January to
// 2 February month first, 30 days and 15 min. In the second, 13.01 can only be day first, yet
// 01.02 to 01.03 then skips 28 days.
TEST(DateSequence, SettlesQuestionsOrKeepsTheVote) {
  const struct {
    const char* name;
    const char* text;
    store::DateOrder order;
    bool uncertain;
    const char* first;  // the first row as stored
    // Empty when no sentence is expected: a missing sequence and an empty one compare equal below.
    const char* sequence;
  } cases[] = {
      {"dates that prove nothing, the change of day proving day first",
       "01/02/2024 23:30;1\n01/02/2024 23:45;1\n02/02/2024 00:00;1\n02/02/2024 00:15;1\n", store::DateOrder::DayFirst,
       false, "2024-02-01T23:30:00",
       "jour en premier (jj/mm), prouvé par la suite des lignes : entre la ligne 2 (« 01/02/2024 ») et la ligne 3 "
       "(« 02/02/2024 »), il s'écoule 15 min ainsi, mais 30 jours en lisant mois en premier (mm/jj)."},
      {"an order the votes prove and the sequence breaks is to be checked",
       "13.01.24 10:00;1\n13.01.24 10:15;1\n01.02.24 23:30;1\n01.02.24 23:45;1\n01.03.24 00:00;1\n01.03.24 00:15;1\n",
       store::DateOrder::DayFirst, true, "2024-01-13T10:00:00",
       "jour en premier (jj/mm), à vérifier : entre la ligne 4 (« 01.02.24 ») et la ligne 5 (« 01.03.24 »), il "
       "s'écoule 28 jours en lisant ainsi, alors que l'enregistrement avance de 15 min d'une ligne à l'autre."},
      {"daily values: no two rows of one date, the vote stands", "01/02/2024;5\n02/02/2024;6\n03/02/2024;7\n",
       store::DateOrder::DayFirst, true, "2024-02-01T00:00:00", ""},
      {"a gap at the change of day proves nothing",
       "01/02/2024 18:00;1\n01/02/2024 18:15;1\n02/02/2024 06:00;1\n02/02/2024 06:15;1\n", store::DateOrder::DayFirst,
       true, "2024-02-01T18:00:00", ""},
      {"a full year last is never read as a year in front",
       "21/04/2008 23:45;1\n21/04/2008 23:50;1\n22/04/2008 00:00;1\n22/04/2008 00:05;1\n", store::DateOrder::DayFirst,
       false, "2008-04-21T23:45:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_with_mapping(c.text, date_and_temperature());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->date_order.order, c.order);
    EXPECT_EQ(r->date_order.uncertain, c.uncertain);
    // Conflicting stays false even where the sequence contradicts the votes; that doubt shows as
    // uncertain.
    EXPECT_FALSE(r->date_order.conflicting);
    EXPECT_EQ(format_naive_datetime(r->rows[0].raw_timestamp), c.first);
    EXPECT_EQ(r->date_order.sequence.value_or(""), c.sequence);
    EXPECT_TRUE(r->warnings.empty());
  }
}

TEST(DateSequence, TwoDigitYearInFront) {
  EXPECT_EQ(two_digit_year_first_days("21.04.08"), days_from_civil({2021, 4, 8}));
  // Surrounding spaces and dashes are accepted, and 99 falls in 1999 while 21 falls in 2021.
  EXPECT_EQ(two_digit_year_first_days(" 99-12-31 "), days_from_civil({1999, 12, 31}));
  EXPECT_EQ(two_digit_year_first_days("21.02.30"), std::nullopt);    // no such day
  EXPECT_EQ(two_digit_year_first_days("21.04.2008"), std::nullopt);  // a full year last
  EXPECT_EQ(two_digit_year_first_days("2021.04.08"), std::nullopt);
  EXPECT_EQ(two_digit_year_first_days("21.4"), std::nullopt);
}

}  // namespace
}  // namespace nvs::import
