/*
 * Turns a JSON window request into a value, and resolves that value against the first and last
 * instants of the data into UTC bounds, a French label and a curve granularity. Reading, writing
 * and labelling share one table, so a kind is spelled the same in both directions. Relative
 * windows count back from the last measurement, not from the clock. Granularity and the full-year
 * flag are derived last, from the final bounds.
 */
#include "analysis/time_window.h"

#include "core/json_read.h"
#include "core/text_fields.h"

namespace nvs::analysis {

namespace {

struct KindName {
  TimeWindow::Kind kind;
  std::string_view text;
  std::string_view label;
};

// Row order matters, because kind_name falls back by index. A new kind also has to be added to the
// list spelled out in parse_time_window's error text.
constexpr KindName kKinds[] = {
    {TimeWindow::Kind::Last7Days, "last7_days", "7 derniers jours de données"},
    {TimeWindow::Kind::Last30Days, "last30_days", "30 derniers jours de données"},
    {TimeWindow::Kind::CurrentYear, "current_year", "Année de la dernière mesure"},
    {TimeWindow::Kind::All, "all", "Tout l'historique disponible"},
    {TimeWindow::Kind::Custom, "custom", "Plage personnalisée"},
};

const KindName& kind_name(TimeWindow::Kind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  // Index 3 is the `all` row; a row inserted above it would change the fallback.
  return kKinds[3];
}

Result<CivilDate, std::string> read_date_member(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end()) return err("missing field `" + std::string(key) + "`");
  return text::deserialize_naive_date_value(*it);
}

}  // namespace

Result<TimeWindow, std::string> parse_time_window(const Json& value) {
  // The checks run from the outside in: the object before its tag, then the tag's type, since
  // get_ref below needs a string.
  if (!value.is_object()) return err(invalid_type_text(value, "internally tagged enum TimeWindow"));
  auto tag = value.find("kind");
  if (tag == value.end()) return err(std::string("missing field `kind`"));
  if (!tag->is_string()) return err(invalid_type_text(*tag, "variant identifier"));
  const auto& text = tag->get_ref<const std::string&>();
  TimeWindow window;
  bool known = false;
  for (const auto& k : kKinds) {
    if (k.text == text) {
      window.kind = k.kind;
      known = true;
    }
  }
  if (!known)
    return err("unknown variant `" + text +
               "`, expected one of `last7_days`, `last30_days`, `current_year`, `all`, `custom`");
  // Dates are read for a custom window only, so stray `from` or `to` members of other kinds are
  // ignored, even malformed ones. Their order is not checked here: resolve_window sorts them.
  if (window.kind == TimeWindow::Kind::Custom) {
    NVS_TRY_ASSIGN(window.from, read_date_member(value, "from"));
    NVS_TRY_ASSIGN(window.to, read_date_member(value, "to"));
  }
  return window;
}

Json time_window_json(const TimeWindow& window) {
  Json j = Json::object();
  j["kind"] = std::string(kind_name(window.kind).text);
  if (window.kind == TimeWindow::Kind::Custom) {
    j["from"] = format_civil_date(window.from);
    j["to"] = format_civil_date(window.to);
  }
  return j;
}

std::string_view time_window_label(TimeWindow::Kind kind) { return kind_name(kind).label; }

std::string_view granularity_text(Granularity g) {
  switch (g) {
    case Granularity::Hour: return "Hour";
    case Granularity::Day: return "Day";
    case Granularity::Week: return "Week";
    case Granularity::Month: return "Month";
  }
  return "Hour";
}

std::string_view granularity_label(Granularity g) {
  switch (g) {
    case Granularity::Hour: return "moyennes horaires";
    case Granularity::Day: return "moyennes quotidiennes";
    case Granularity::Week: return "moyennes hebdomadaires";
    case Granularity::Month: return "moyennes mensuelles";
  }
  return "moyennes horaires";
}

// Rounds down by borrowing a second when the nanoseconds run backwards. From 10.9 s to 12.1 s the
// seconds differ by 2, but 100,000,000 ns is less than 900,000,000 ns, so the result is 1.
std::int64_t span_seconds(UtcInstant from, UtcInstant to) {
  std::int64_t span = to.seconds - from.seconds;
  if (to.nanos < from.nanos) --span;
  return span;
}

// The limits are exclusive. Seven days (604,800 s) give Hour and thirty days (2,592,000 s) give
// Day; a span of exactly 950,400 s is already Day.
Granularity granularity_for_span(UtcInstant from, UtcInstant to) {
  const std::int64_t span = span_seconds(from, to);
  if (span < kHourSpanLimit) return Granularity::Hour;
  if (span < kDaySpanLimit) return Granularity::Day;
  if (span < kWeekSpanLimit) return Granularity::Week;
  return Granularity::Month;
}

std::optional<ResolvedWindow> resolve_window(const TimeWindow& window, std::optional<UtcInstant> first,
                                             std::optional<UtcInstant> last) {
  // Both instants are required even for a custom range, whose bounds do not depend on them.
  if (!first || !last) return std::nullopt;
  ResolvedWindow r;
  r.requested = window;
  r.label = std::string(time_window_label(window.kind));
  if (window.kind == TimeWindow::Kind::Custom) {
    // Dates given in reverse still make a valid range; `requested` keeps them as they were sent.
    const CivilDate lo = std::min(window.from, window.to);
    const CivilDate hi = std::max(window.from, window.to);
    r.from_utc = UtcInstant{days_from_civil(lo) * kSecondsPerDay, 0};
    // The last day is included up to 23:59:59. Eleven calendar days therefore span 950,399 s and
    // stay just under the hourly limit.
    r.to_utc = UtcInstant{days_from_civil(hi) * kSecondsPerDay + kSecondsPerDay - 1, 0};
  } else {
    r.to_utc = *last;
    UtcInstant start = *first;
    switch (window.kind) {
      case TimeWindow::Kind::Last7Days: start = UtcInstant{last->seconds - 7 * kSecondsPerDay, last->nanos}; break;
      case TimeWindow::Kind::Last30Days: start = UtcInstant{last->seconds - 30 * kSecondsPerDay, last->nanos}; break;
      // The year is that of the last measurement in UTC: data ending in March 2023 starts at
      // 2023-01-01T00:00:00Z.
      case TimeWindow::Kind::CurrentYear: {
        const CivilDate jan1{civil_from_days(day_number(last->seconds)).year, 1, 1};
        start = UtcInstant{days_from_civil(jan1) * kSecondsPerDay, 0};
        break;
      }
      default: break;
    }
    // The start never precedes the first measurement, so three days of data under `last7_days`
    // resolve to those three days.
    r.from_utc = start < *first ? *first : start;
  }
  // Uses the clamped bounds: `last30_days` over five days of data spans 432,000 s and gets hourly
  // means.
  r.granularity = granularity_for_span(r.from_utc, r.to_utc);
  r.covers_a_full_year = span_seconds(r.from_utc, r.to_utc) >= kFullYearSpan;
  return r;
}

Json resolved_window_json(const ResolvedWindow& w) {
  Json j = Json::object();
  j["requested"] = time_window_json(w.requested);
  j["label"] = w.label;
  j["from_utc"] = format_utc_rfc3339(w.from_utc);
  j["to_utc"] = format_utc_rfc3339(w.to_utc);
  j["granularity"] = std::string(granularity_text(w.granularity));
  j["granularity_label"] = std::string(granularity_label(w.granularity));
  j["covers_a_full_year"] = w.covers_a_full_year;
  return j;
}

}  // namespace nvs::analysis
