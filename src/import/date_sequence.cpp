/*
 * Checks the voted date order against the succession of the rows, which can also reveal a year
 * written first with two digits. The rows arrive timed day first and grouped in segments of one
 * date. The usual step inside the segments is measured, then the gap at each boundary is computed
 * under every candidate reading, and the reading that alone keeps the step is adopted. Otherwise
 * the vote stands, marked doubtful if the rows break it. Settling comes before retiming, since the
 * gaps are computed from day-first times.
 */
#include "import/date_sequence.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/helpers.h"
#include "import/parsing.h"

namespace nvs::import {

namespace {

constexpr std::array<DateReading, 3> kReadings = {DateReading::DayFirst, DateReading::MonthFirst,
                                                  DateReading::YearFirst};

// The result indexes arrays of three, so the values of the enumerators must stay within 0 to 2.
std::size_t index_of(DateReading r) { return static_cast<std::size_t>(r); }

std::string reading_words(DateReading r) {
  switch (r) {
    case DateReading::DayFirst:
      return "jour en premier (jj/mm)";
    case DateReading::MonthFirst:
      return "mois en premier (mm/jj)";
    case DateReading::YearFirst:
      return "année en premier (aa/mm/jj)";
  }
  return {};
}

std::optional<std::int64_t> day_of(const DateSegment& s, DateReading r) {
  switch (r) {
    case DateReading::DayFirst:
      return s.day_first;
    case DateReading::MonthFirst:
      return s.month_first;
    case DateReading::YearFirst:
      return s.year_first;
  }
  return std::nullopt;
}

// Days to add to the rows of the segment, read day first, to have them under `r`.
std::int64_t shift_of(const DateSegment& s, DateReading r) {
  // A reading with no day for the segment shifts nothing. For 04/05, month first gives 5 April
  // instead of 4 May, a shift of -29 days.
  const auto day = day_of(s, r);
  return day ? *day - s.day_first : 0;
}

// "45 s", "15 min", "2 h 05", "31 jours", "−322 jours".
std::string step_words(std::int64_t seconds) {
  const std::string sign = seconds < 0 ? "\u2212" : "";
  // Negating after the conversion to unsigned keeps the lowest int64 value from overflowing.
  const std::uint64_t a = seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  if (a < 60) return sign + to_decimal(a) + " s";
  if (a < 3600) return sign + to_decimal(a / 60) + " min";
  // Hours run up to two days, and remainders are dropped: 7500 s gives "2 h 05", 172800 s gives "2
  // jours".
  if (a < 2 * 86400) {
    const std::uint64_t minutes = a % 3600 / 60;
    return sign + to_decimal(a / 3600) + " h" + (minutes ? (minutes < 10 ? " 0" : " ") + to_decimal(minutes) : "");
  }
  return sign + to_decimal(a / 86400) + " jours";
}

// The rows with their segments, and the step the record keeps between rows of one date.
struct Sequence {
  // Held by reference: both vectors must outlive the sequence and stay unchanged while it is used.
  const std::vector<ParsedMeasurement>& rows;
  const std::vector<DateSegment>& segments;
  std::array<bool, 3> candidate{};
  std::int64_t step = 0;

  // From the last row of segment k - 1 to the first of segment k, under `r`.
  std::int64_t step_at(std::size_t k, DateReading r) const {
    // k must be at least 1. From 21.04.08 23:45 to 21.04.09 00:00, day first gives 364 days and 15
    // minutes. Year first the dates are one day apart instead of 365, so the shifts differ by -364
    // days and 15 minutes remain.
    const std::size_t i = segments[k].first_row;
    const std::int64_t read = rows[i].raw_timestamp.seconds - rows[i - 1].raw_timestamp.seconds;
    return read + (shift_of(segments[k], r) - shift_of(segments[k - 1], r)) * kSecondsPerDay;
  }
  // Twice the step is accepted so that one absent row does not count as a break: with a step of
  // 900 s, 1800 passes, while 0 and 2700 fail.
  bool keeps_step(std::int64_t s) const { return s > 0 && s <= 2 * step; }

  // "entre la ligne 4 (« 21.04.08 ») et la ligne 5 (« 21.04.09 »)"
  std::string between(std::size_t k) const {
    const std::size_t i = segments[k].first_row;
    return "entre la ligne " + to_decimal(rows[i - 1].source_line) + " (« " + segments[k - 1].text +
           " ») et la ligne " + to_decimal(rows[i].source_line) + " (« " + segments[k].text + " »)";
  }
};

// The most frequent step between rows of one date, taken at both ends of every segment (where the
// segments meet); ties go to the shorter. None without two rows of one date.
std::optional<std::int64_t> own_step(const std::vector<ParsedMeasurement>& rows,
                                     const std::vector<DateSegment>& segments) {
  std::map<std::int64_t, std::size_t> counts;
  const auto add = [&](std::size_t i) {
    const std::int64_t s = rows[i].raw_timestamp.seconds - rows[i - 1].raw_timestamp.seconds;
    // Equal or backward times tell nothing about the pace and are left out.
    if (s > 0) ++counts[s];
  };
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::size_t first = segments[k].first_row;
    const std::size_t end = k + 1 < segments.size() ? segments[k + 1].first_row : rows.size();
    // Both pairs lie inside the segment, so the date reading cannot alter them. The last pair
    // needs a third row, or a segment of two would count the same pair twice.
    if (end - first >= 2) add(first + 1);
    if (end - first >= 3) add(end - 1);
  }
  std::optional<std::int64_t> best;
  std::size_t best_count = 0;
  for (const auto& [step, count] : counts) {
    // The map runs from the shortest step up, so the strict comparison leaves a tie with the
    // shorter one.
    if (count > best_count) {
      best = step;
      best_count = count;
    }
  }
  return best;
}

struct Judgement {
  // The one reading that keeps the step wherever another breaks it, and breaks it nowhere.
  std::optional<DateReading> settled;
  // Per reading, the first segment at whose start it broke the step while another kept it.
  std::array<std::optional<std::size_t>, 3> first_break{};
};

Judgement judge(const Sequence& seq) {
  std::array<std::size_t, 3> kept{}, broke{};
  Judgement j;
  for (std::size_t k = 1; k < seq.segments.size(); ++k) {
    std::array<bool, 3> keeps{};
    bool any = false, all = true;
    for (const DateReading r : kReadings) {
      if (!seq.candidate[index_of(r)]) continue;
      keeps[index_of(r)] = seq.keeps_step(seq.step_at(k, r));
      any = any || keeps[index_of(r)];
      all = all && keeps[index_of(r)];
    }
    // A boundary where the candidates all keep the step, or all break it, cannot tell them apart.
    // A long pause in the record therefore counts against none of them.
    if (!any || all) continue;
    for (const DateReading r : kReadings) {
      const std::size_t x = index_of(r);
      if (!seq.candidate[x]) continue;
      if (keeps[x]) {
        ++kept[x];
      } else {
        ++broke[x];
        if (!j.first_break[x]) j.first_break[x] = k;
      }
    }
  }
  std::size_t clean = 0;
  for (const DateReading r : kReadings) {
    const std::size_t x = index_of(r);
    if (seq.candidate[x] && broke[x] == 0 && kept[x] > 0) {
      j.settled = r;
      ++clean;
    }
  }
  // Two readings may both be without a break, for instance when only day first fails. Neither is
  // then proven, and nothing is settled.
  if (clean != 1) j.settled.reset();
  return j;
}

// The evidence rewritten for the reading the sequence settled, with the place that shows it.
void adopt(DateOrderEvidence& e, const Sequence& seq, const Judgement& j, DateReading chosen, DateReading voted) {
  // The text contrasts the chosen reading with the voted one. If the vote itself was confirmed it
  // has no break to show, so another reading that broke stands in.
  DateReading other = voted;
  if (!j.first_break[index_of(other)]) {
    for (const DateReading r : kReadings)
      if (j.first_break[index_of(r)]) other = r;
  }
  // Some reading has a break here: the chosen one kept the step at a boundary that counts, which
  // requires another to have broken it there. Boundaries start at 1, so segment k - 1 exists.
  const std::size_t k = *j.first_break[index_of(other)];
  if (chosen == DateReading::YearFirst) {
    // The numbers read as days or months in front were years.
    e.iso_hits += e.day_first_hits + e.month_first_hits + e.ambiguous_hits;
    // Cleared only after the sum above has taken them: 5 day-first and 3 ambiguous hits add 8 to
    // the year-first count.
    e.day_first_hits = e.month_first_hits = e.ambiguous_hits = 0;
    e.order = store::DateOrder::DayFirst;
  } else {
    e.order = chosen == DateReading::MonthFirst ? store::DateOrder::MonthFirst : store::DateOrder::DayFirst;
  }
  e.uncertain = false;
  e.first_conflict_line.reset();
  e.samples = {seq.segments[k - 1].text, seq.segments[k].text};
  e.sequence = reading_words(chosen) + ", prouvé par la suite des lignes : " + seq.between(k) + ", il s'écoule " +
               step_words(seq.step_at(k, chosen)) + " ainsi, mais " + step_words(seq.step_at(k, other)) +
               " en lisant " + reading_words(other) + ".";
}

// The evidence of a proven reading that the sequence breaks, marked to be checked.
void question(DateOrderEvidence& e, const Sequence& seq, std::size_t k, DateReading voted) {
  e.uncertain = true;
  e.sequence = reading_words(voted) + ", à vérifier : " + seq.between(k) + ", il s'écoule " +
               step_words(seq.step_at(k, voted)) + " en lisant ainsi, alors que l'enregistrement avance de " +
               step_words(seq.step) + " d'une ligne à l'autre.";
}

}  // namespace

std::optional<std::int64_t> two_digit_year_first_days(std::string_view date_text) {
  const std::string_view t = trim_ws(date_text);
  const char sep = date_separator(t);
  if (sep == 0) return std::nullopt;
  std::string_view parts[3];
  if (split_parts(t, sep, parts, 3) != 3) return std::nullopt;
  std::int64_t v[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view p = trim_ws(parts[i]);
    if (p.empty() || p.size() > 2) return std::nullopt;
    for (const char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v[i] = v[i] * 10 + (c - '0');
    }
  }
  // Years 0 to 69 fall in the 2000s and 70 to 99 in the 1900s: "21.04.08" is 8 April 2021, and
  // "70.04.08" is in 1970.
  const CivilDate date{static_cast<std::int32_t>(v[0] + (v[0] <= 69 ? 2000 : 1900)), static_cast<std::uint32_t>(v[1]),
                       static_cast<std::uint32_t>(v[2])};
  if (!is_valid_civil_date(date)) return std::nullopt;
  return days_from_civil(date);
}

DateReading settle_date_reading(DateOrderEvidence& evidence, const std::vector<ParsedMeasurement>& rows,
                                const std::vector<DateSegment>& segments) {
  const DateReading voted =
      evidence.order == store::DateOrder::MonthFirst ? DateReading::MonthFirst : DateReading::DayFirst;
  if (evidence.conflicting || segments.size() < 2) return voted;
  Sequence seq{rows, segments};
  seq.candidate[index_of(DateReading::DayFirst)] = true;
  seq.candidate[index_of(DateReading::MonthFirst)] =
      std::any_of(segments.begin(), segments.end(), [](const DateSegment& s) { return s.month_first != s.day_first; });
  // Year first needs a valid date in every segment, as one impossible date rules it out. That test
  // comes first because the second one dereferences the value. A reading equal to day first
  // throughout is no candidate either.
  seq.candidate[index_of(DateReading::YearFirst)] =
      std::all_of(segments.begin(), segments.end(), [](const DateSegment& s) { return s.year_first.has_value(); }) &&
      std::any_of(segments.begin(), segments.end(), [](const DateSegment& s) { return *s.year_first != s.day_first; });
  if (!seq.candidate[index_of(DateReading::MonthFirst)] && !seq.candidate[index_of(DateReading::YearFirst)])
    return voted;
  const auto step = own_step(rows, segments);
  if (!step) return voted;
  seq.step = *step;

  const Judgement j = judge(seq);
  // A number above 12 rules out the opposite order but not a leading year: "21.04.08" votes day
  // first because of its 21. Proven votes therefore yield to year first alone.
  const bool proven = !evidence.uncertain && (evidence.day_first_hits > 0 || evidence.month_first_hits > 0);
  if (j.settled && (!proven || *j.settled == DateReading::YearFirst)) {
    adopt(evidence, seq, j, *j.settled, voted);
    return *j.settled;
  }
  // Reached when nothing was settled or a proven vote forbids the change. The order is kept, and
  // doubt is noted only where another reading kept the step.
  if (const auto k = j.first_break[index_of(voted)]) question(evidence, seq, *k, voted);
  return voted;
}

void retime_rows(std::vector<ParsedMeasurement>& rows, const std::vector<DateSegment>& segments,
                 DateReading reading) {
  // The rows already carry day-first times. For another reading the shifts are added in place, so
  // a second call would move the rows again.
  if (reading == DateReading::DayFirst) return;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::int64_t shift = shift_of(segments[k], reading) * kSecondsPerDay;
    if (shift == 0) continue;
    const std::size_t end = k + 1 < segments.size() ? segments[k + 1].first_row : rows.size();
    for (std::size_t i = segments[k].first_row; i < end; ++i) rows[i].raw_timestamp.seconds += shift;
  }
}

}  // namespace nvs::import
