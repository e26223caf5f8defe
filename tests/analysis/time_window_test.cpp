/*
 * Checks how a requested time window is read from JSON, resolved against the first and last
 * instants of the data, and given a granularity that suits its length. Reading comes first and can
 * fail with a complaint; resolving then yields a window only if there is data, and the result is
 * written back as JSON with its label and the original request. The calendar date reader used for
 * custom ranges is tested on its own at the end.
 */
#include <gtest/gtest.h>

#include "analysis/time_window.h"
#include "core/text_fields.h"

namespace nvs::analysis {
namespace {

UtcInstant t(std::string_view text) { return *parse_utc_rfc3339(text); }

TEST(TimeWindow, GranularityFollowsTheSpanAtItsBoundaries) {
  struct Case {
    std::int64_t span;
    Granularity expected;
  };
  // The steps fall at 11 days (950,400 s), 401 days (34,646,400 s) and 1096 days (94,694,400 s).
  // Each limit belongs to the coarser granularity, and one second less keeps the finer one.
  const Case cases[] = {{86'399, Granularity::Hour},     {950'399, Granularity::Hour},
                        {950'400, Granularity::Day},     {34'646'399, Granularity::Day},
                        {34'646'400, Granularity::Week}, {94'694'399, Granularity::Week},
                        {94'694'400, Granularity::Month}};
  for (const auto& c : cases) {
    EXPECT_EQ(granularity_for_span(UtcInstant{1000, 0}, UtcInstant{1000 + c.span, 0}), c.expected) << c.span;
  }
  // A fraction of a second is dropped from the span.
  EXPECT_EQ(granularity_for_span(UtcInstant{0, 500}, UtcInstant{950'400, 0}), Granularity::Hour);
}

TEST(TimeWindow, ResolvesAgainstTheSelectionData) {
  struct Case {
    const char* window;
    const char* first;
    const char* last;
    const char* from;
    const char* to;
    const char* label;
    const char* granularity;
  };
  // Relative windows count back from the last measurement, not from today, and never start before
  // the first one. Thirty days before 2024-03-04T12:00 is 2024-02-03T12:00, while seven days
  // before it would be 2024-02-26T12:00, so the window starts at the first measurement,
  // 2024-03-01. The custom range is given backwards: its ends are swapped, its last day runs to
  // 23:59:59, and it is not cut to the data.
  const Case cases[] = {
      {R"({"kind":"last7_days"})", "2024-03-01T00:00:00Z", "2024-03-04T12:00:00Z", "2024-03-01T00:00:00Z",
       "2024-03-04T12:00:00Z", "7 derniers jours de données", "Hour"},
      {R"({"kind":"last30_days"})", "2023-01-01T00:00:00Z", "2024-03-04T12:00:00Z", "2024-02-03T12:00:00Z",
       "2024-03-04T12:00:00Z", "30 derniers jours de données", "Day"},
      {R"({"kind":"current_year"})", "2024-03-01T00:00:00Z", "2024-03-04T12:00:00Z", "2024-03-01T00:00:00Z",
       "2024-03-04T12:00:00Z", "Année de la dernière mesure", "Hour"},
      {R"({"kind":"current_year"})", "2019-05-10T00:00:00Z", "2024-02-01T08:00:00Z", "2024-01-01T00:00:00Z",
       "2024-02-01T08:00:00Z", "Année de la dernière mesure", "Day"},
      {R"({"kind":"all"})", "2019-05-10T00:00:00Z", "2024-02-01T08:00:00Z", "2019-05-10T00:00:00Z",
       "2024-02-01T08:00:00Z", "Tout l'historique disponible", "Month"},
      {R"({"kind":"custom","from":"2024-02-10","to":"2024-02-01"})", "2024-03-01T00:00:00Z",
       "2024-03-04T12:00:00Z", "2024-02-01T00:00:00Z", "2024-02-10T23:59:59Z", "Plage personnalisée", "Hour"},
  };
  for (const auto& c : cases) {
    auto window = parse_time_window(Json::parse(c.window));
    ASSERT_TRUE(window.ok()) << c.window;
    auto r = resolve_window(*window, t(c.first), t(c.last));
    ASSERT_TRUE(r.has_value());
    Json j = resolved_window_json(*r);
    EXPECT_EQ(j["from_utc"], c.from) << c.window;
    EXPECT_EQ(j["to_utc"], c.to) << c.window;
    EXPECT_EQ(j["label"], c.label) << c.window;
    EXPECT_EQ(j["granularity"], c.granularity) << c.window;
    // The request keeps its own order, so the reversed custom range stays reversed here even
    // though from_utc and to_utc are swapped.
    EXPECT_EQ(j["requested"], Json::parse(c.window)) << "written back as given";
  }
}

TEST(TimeWindow, GranularityLabelsAndFullYearFlag) {
  const std::pair<Granularity, const char*> labels[] = {{Granularity::Hour, "moyennes horaires"},
                                                        {Granularity::Day, "moyennes quotidiennes"},
                                                        {Granularity::Week, "moyennes hebdomadaires"},
                                                        {Granularity::Month, "moyennes mensuelles"}};
  for (const auto& [g, label] : labels) EXPECT_EQ(granularity_label(g), label);

  TimeWindow all{TimeWindow::Kind::All, {}, {}};
  const UtcInstant first = t("2023-01-01T00:00:00Z");
  // A full year is 365 days, 31,536,000 s, and the limit itself counts; one second less does not.
  auto year = resolve_window(all, first, UtcInstant{first.seconds + 31'536'000, 0});
  EXPECT_TRUE(year->covers_a_full_year);
  auto short_of = resolve_window(all, first, UtcInstant{first.seconds + 31'535'999, 0});
  EXPECT_FALSE(short_of->covers_a_full_year);
}

// A custom range carries its own dates, but without a first and last measurement it still resolves
// to nothing.
TEST(TimeWindow, NoDataGivesNoWindowEvenForACustomRange) {
  auto custom = parse_time_window(Json::parse(R"({"kind":"custom","from":"2024-01-01","to":"2024-01-02"})"));
  ASSERT_TRUE(custom.ok());
  EXPECT_FALSE(resolve_window(*custom, std::nullopt, std::nullopt).has_value());
}

TEST(TimeWindow, UnreadableWindowsAreRefusedWithTheReaderComplaint) {
  struct Case {
    const char* json;
    const char* complaint;
  };
  const Case cases[] = {
      {R"({"kind":"Last7Days"})", "unknown variant `Last7Days`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"custom","from":"2024-01-01"})", "missing field `to`"},
      {R"({"kind":"custom","from":"2024-02-30","to":"2024-03-01"})", "input is out of range"},
      {R"({"kind":"custom","from":20240101,"to":"2024-03-01"})", "expected a formatted date string"},
      {R"({"kind":7})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = parse_time_window(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    // Only a part of the error is compared, so the reader may add context around the complaint.
    EXPECT_NE(r.error().find(c.complaint), std::string::npos) << c.json << " -> " << r.error();
  }
  // Other members are ignored.
  EXPECT_TRUE(parse_time_window(Json::parse(R"({"kind":"all","from":3})")).ok());
}

TEST(NaiveDate, ReadsCalendarDatesLikeTheDateParser) {
  struct Case {
    const char* text;
    std::optional<CivilDate> date;
    const char* complaint;
  };
  // Spaces before a number and single-digit months or days are accepted, and a year beyond four
  // digits is read with a plus sign. A date that is well formed but absent from the calendar, such
  // as 2023-02-29, is out of range, which differs from text that stops early or continues after
  // the day.
  const Case cases[] = {
      {"2024-03-31", CivilDate{2024, 3, 31}, ""},
      {" 2024- 3-5 ", CivilDate{2024, 3, 5}, ""},
      {"+12024-01-01", CivilDate{12024, 1, 1}, ""},
      {"2024-02-29", CivilDate{2024, 2, 29}, ""},
      {"2023-02-29", std::nullopt, "input is out of range"},
      {"2024-03", std::nullopt, "premature end of input"},
      {"2024/03/01", std::nullopt, "input contains invalid characters"},
      {"", std::nullopt, "premature end of input"},
      {"2024-03-01T00", std::nullopt, "trailing input"},
  };
  for (const auto& c : cases) {
    auto r = text::parse_naive_date(c.text);
    // The complaint is compared only for rows without a date; here the match must be exact.
    if (c.date) {
      ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error();
      EXPECT_EQ(*r, *c.date) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.complaint) << c.text;
    }
  }
  auto not_text = text::deserialize_naive_date_value(Json(5));
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error(), "invalid type: integer `5`, expected a formatted date string");
}

}  // namespace
}  // namespace nvs::analysis
