/*
 * Works out whether the dates of a file put the day or the month first. Each observed cell is cut
 * to its date part, classed by its numbers and added to a shared tally, which also keeps a few
 * samples and the first line seen for either order. Once the cells are in, the tally is turned
 * into a verdict by majority, and a contradiction can then be made into a warning on the line that
 * shows it.
 */
#include "import/date_order.h"

#include <limits>

#include "core/helpers.h"
#include "core/utf8.h"
#include "import/parsing.h"

namespace nvs::import {

namespace {

std::optional<std::uint64_t> u32_value(std::string_view s) {
  const auto v = parse_unsigned_decimal(s);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return v;
}

std::string_view order_words(store::DateOrder order) {
  return order == store::DateOrder::DayFirst ? "jour d'abord (jj/mm)" : "mois d'abord (mm/jj)";
}

}  // namespace

std::string_view date_part_of_cell(std::string_view cell) {
  std::string_view t = trim_ws(cell);
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i] == 'T' || t[i] == ' ') return trim_ws(t.substr(0, i));
  return t;
}

void record_date_sample(DateOrderTally& tally, std::string_view cell) {
  if (tally.samples.size() >= kMaxDateSamples) return;
  const std::string_view d = date_part_of_cell(cell);
  for (const auto& s : tally.samples)
    if (s == d) return;
  tally.samples.emplace_back(d);
}

namespace {

// The tally stores a vote as an int and uses -1 for "no previous cell", so no enumerator may take
// that value.
enum Vote { kNoVote, kYearFirst, kDayFirst, kMonthFirst, kAmbiguous };

Vote vote_of(std::string_view d) {
  const char sep = date_separator(d);
  if (sep == 0) return kNoVote;
  std::string_view raw[3];
  if (split_parts(d, sep, raw, 3) != 3) return kNoVote;
  const std::string_view p0 = trim_ws(raw[0]), p1 = trim_ws(raw[1]), p2 = trim_ws(raw[2]);
  // The year is counted in characters, and the byte bounds spare longer or shorter parts the
  // count: four UTF-8 characters take 4 to 16 bytes.
  if (p0.size() >= 4 && p0.size() <= 16 && utf8::char_count(p0) == 4) {
    const auto y = parse_signed_decimal(p0);
    if (y && *y >= std::numeric_limits<std::int32_t>::min() && *y <= std::numeric_limits<std::int32_t>::max() &&
        u32_value(p1) && u32_value(p2))
      return kYearFirst;
    return kNoVote;
  }
  const auto a = u32_value(p0);
  const auto b = u32_value(p1);
  if (!a || !b || !parse_signed_decimal(p2)) return kNoVote;
  // Only a number above 12 proves an order: 25/12/2021 is day first, 12/25/2021 month first,
  // 04/08/2021 ambiguous, and 13/13/2021 gives no vote.
  if (*a > 12 && *b <= 12) return kDayFirst;
  if (*a <= 12 && *b > 12) return kMonthFirst;
  if (*a <= 12 && *b <= 12) return kAmbiguous;
  return kNoVote;
}

}  // namespace

void observe_date_order(DateOrderTally& tally, std::uint64_t line_number, std::string_view cell) {
  const std::string_view d = date_part_of_cell(cell);
  Vote vote;
  // A repeated date reuses the parsed vote but is still counted below, so every cell weighs the
  // same.
  if (tally.last_vote >= 0 && d == tally.last_part) {
    vote = static_cast<Vote>(tally.last_vote);
  } else {
    vote = vote_of(d);
    tally.last_part.assign(d);
    tally.last_vote = vote;
  }
  switch (vote) {
    case kNoVote:
      break;
    case kYearFirst:
      ++tally.year_first;
      break;
    case kDayFirst:
      ++tally.day_first;
      if (!tally.first_day_first_line) tally.first_day_first_line = line_number;
      record_date_sample(tally, cell);
      break;
    case kMonthFirst:
      ++tally.month_first;
      if (!tally.first_month_first_line) tally.first_month_first_line = line_number;
      record_date_sample(tally, cell);
      break;
    case kAmbiguous:
      ++tally.ambiguous;
      break;
  }
}

DateOrderVerdict decide_date_order(const DateOrderTally& tally) {
  DateOrderVerdict v;
  auto& e = v.evidence;
  const auto d = tally.day_first, m = tally.month_first;
  e.day_first_hits = d;
  e.month_first_hits = m;
  e.ambiguous_hits = tally.ambiguous;
  e.iso_hits = tally.year_first;
  e.samples = tally.samples;
  e.conflicting = d > 0 && m > 0;
  // The majority wins and a tie goes to day first. The conflict line comes from the losing side:
  // with 3 day-first votes and 1 month-first, the order is day first, uncertain, and the line is
  // that of the month-first vote.
  if (m > d) {
    e.order = store::DateOrder::MonthFirst;
    e.uncertain = d > 0;
    if (d > 0) e.first_conflict_line = tally.first_day_first_line;
  } else {
    e.order = store::DateOrder::DayFirst;
    if (m > 0) {
      e.uncertain = true;
      e.first_conflict_line = tally.first_month_first_line;
    } else {
      // Without proof on either side, day first is a mere default, uncertain only if some date was
      // ambiguous.
      e.uncertain = d == 0 && tally.ambiguous > 0;
    }
  }
  if (e.conflicting) {
    v.conflict_reason = "dates contradictoires : " + to_decimal(d) + " preuve(s) « jour d'abord » et " + to_decimal(m) +
                        " preuve(s) « mois d'abord » dans le même fichier. L'ordre majoritaire (" +
                        std::string(order_words(e.order)) + ") a été appliqué et la série est marquée à vérifier.";
  }
  return v;
}

std::optional<ImportWarning> conflict_warning(const DateOrderVerdict& verdict, const std::vector<std::string_view>& lines) {
  if (!verdict.conflict_reason || !verdict.evidence.first_conflict_line) return std::nullopt;
  const std::uint64_t line = *verdict.evidence.first_conflict_line;
  const std::string_view text = line >= 1 && line <= lines.size() ? lines[line - 1] : std::string_view();
  return new_import_warning(line, text, *verdict.conflict_reason);
}

}  // namespace nvs::import
