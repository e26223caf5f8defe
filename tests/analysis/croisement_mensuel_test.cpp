/*
 * Checks the monthly cross-analysis at three levels. Day aggregates built by hand go into
 * station_from_days, which shows how days become months, calendar-month normals and a whole
 * period; JSON thresholds go into parse_seuils; and build_croisement_mensuel runs over a real
 * database, its result being read back as JSON. One rule ties the figures together: means and
 * extremes use the observed days, while hot and frost days per month are given from complete
 * months alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/croisement_mensuel.h"
#include "analysis_fixture.h"

namespace nvs::analysis {
namespace {

using store::SeriesDay;

// One day's aggregate: the count, the sum (mean times count), the extremes, and two instants at
// 00:00 and 01:00 UTC. The mean is not tied to t_min and t_max, so a test must pass it when the
// mean matters.
SeriesDay day_row(CivilDate date, double t_min, double t_max, std::int64_t n = 24, double mean = 0) {
  const std::int64_t d = days_from_civil(date);
  return SeriesDay{d, n, mean * static_cast<double>(n), t_min, t_max, UtcInstant{d * kSecondsPerDay, 0},
                   UtcInstant{d * kSecondsPerDay + 3600, 0}};
}

// The first `count` days of a month.
std::vector<SeriesDay> month_days(std::int32_t year, std::uint32_t month, std::uint32_t count) {
  // With thresholds of 25 and 0 these are frost days (minimum 0) and not hot ones (maximum 10).
  std::vector<SeriesDay> rows;
  for (std::uint32_t d = 1; d <= count; ++d) rows.push_back(day_row({year, month, d}, 0, 10, 24, 5));
  return rows;
}

TEST(CroisementMensuel, MonthIsCompleteFromNinetyPercentOfItsDays) {
  struct Case {
    std::int32_t year;
    std::uint32_t month;
    std::uint32_t observed;
    std::uint32_t length;
    bool complete;
  };
  // The limit is 0.9 of the month's length: 27.9 for 31 days needs 28, 26.1 for 29 needs 27, 25.2
  // for 28 needs 26. For 30 days it is exactly 27, which counts as complete.
  const Case cases[] = {{2024, 1, 28, 31, true},  {2024, 1, 27, 31, false}, {2024, 2, 27, 29, true},
                        {2024, 2, 26, 29, false}, {2023, 2, 26, 28, true},  {2023, 2, 25, 28, false},
                        {2024, 4, 27, 30, true},  {2024, 4, 26, 30, false}, {2024, 12, 31, 31, true}};
  for (const auto& c : cases) {
    auto st = station_from_days(month_days(c.year, c.month, c.observed), Seuils{25, 0});
    ASSERT_EQ(st.mois.size(), 1u);
    EXPECT_EQ(st.mois[0].jours_du_mois, c.length) << c.year << "-" << c.month;
    EXPECT_EQ(st.mois[0].complet, c.complete) << c.year << "-" << c.month << " " << c.observed;
  }
}

TEST(CroisementMensuel, ThresholdsCountAtEqualityAndExtremesGoToTheEarliestDay) {
  std::vector<SeriesDay> rows = {
      day_row({2024, 3, 5}, -3.0, 25.0, 10, 1.0),  // hot (equal) and frost
      day_row({2024, 3, 1}, 0.0, 24.9, 30, 2.0),   // frost (equal)
      day_row({2024, 3, 9}, -3.0, 25.0, 10, 3.0),  // same extremes later
      day_row({2024, 3, 3}, 0.1, 20.0, 0, 9.0),    // n = 0: dropped
  };
  auto st = station_from_days(rows, Seuils{25.0, 0.0});
  ASSERT_EQ(st.mois.size(), 1u);
  const auto& m = st.mois[0];
  // Four rows go in, but the one without measurements counts nowhere, not even as an observed day.
  EXPECT_EQ(m.jours_observes, 3u);
  EXPECT_EQ(m.jours_chauds, 2u);
  EXPECT_EQ(m.jours_gel, 3u);
  EXPECT_EQ(m.figures.ext_min_date, (CivilDate{2024, 3, 5}));
  EXPECT_EQ(m.figures.ext_max_date, (CivilDate{2024, 3, 5}));
  // Weighted by measurements for the mean, one weight per day for the min and max means.
  EXPECT_DOUBLE_EQ(*m.figures.moy_c, (10 * 1.0 + 30 * 2.0 + 10 * 3.0) / 50.0);
  // (-3 + 0 - 3) / 3, each day counting once; weighted by measurements it would be -60 / 50 =
  // -1.2.
  EXPECT_DOUBLE_EQ(*m.figures.moy_min_c, -2.0);
  EXPECT_FALSE(m.complet);
  // 3 days of 31 are not a complete month, and without one there is no count per month to give.
  EXPECT_FALSE(st.periode.jours_chauds_par_mois.has_value());
}

TEST(CroisementMensuel, NormalsAcrossYearsAndThePeriod) {
  std::vector<SeriesDay> rows = month_days(2023, 1, 31);          // complete January
  for (auto& r : month_days(2024, 1, 10)) rows.push_back(r);      // incomplete January
  for (auto& r : month_days(2024, 2, 5)) rows.push_back(r);       // February never complete
  rows[0].t_max = 30;                                              // one hot day in January 2023
  auto st = station_from_days(rows, Seuils{25.0, 0.0});
  ASSERT_EQ(st.mois.size(), 3u);
  ASSERT_EQ(st.normales.size(), 12u);
  const auto& jan = st.normales[0];
  EXPECT_EQ(jan.annees, 2u);
  EXPECT_EQ(jan.mois_complets, 1u);
  EXPECT_EQ(jan.jours_observes, 41u);
  // One hot day over the one complete January. The 10 days of January 2024 are among the 41
  // observed but stay out of both per-month figures; otherwise their frost days would change the
  // 31 below.
  EXPECT_EQ(jan.jours_chauds_par_mois, 1.0);
  EXPECT_EQ(jan.jours_gel_par_mois, 31.0);
  const auto& feb = st.normales[1];
  EXPECT_EQ(feb.annees, 1u);
  // Five days are enough for a mean but not for a count per month.
  EXPECT_TRUE(feb.figures.moy_c.has_value());
  EXPECT_FALSE(feb.jours_chauds_par_mois.has_value());
  EXPECT_FALSE(feb.jours_gel_par_mois.has_value());
  // Twelve normals are given even when months lack data, so March has an entry with zero years and
  // empty figures.
  const auto& mar = st.normales[2];
  EXPECT_EQ(mar.annees, 0u);
  EXPECT_FALSE(mar.figures.ext_min_c.has_value());
  EXPECT_EQ(st.periode.jours_observes, 46u);
  EXPECT_EQ(st.periode.mois_observes, 3u);
  EXPECT_EQ(st.periode.mois_complets, 1u);
  EXPECT_EQ(st.periode.jours_chauds_par_mois, 1.0);
}

TEST(CroisementMensuel, WeightedMeanOfDays) {
  EXPECT_FALSE(weighted_mean_of_days({}).has_value());
  // A total weight of 0 gives no mean, which avoids a division by zero.
  EXPECT_FALSE(weighted_mean_of_days({day_row({2024, 1, 1}, 0, 1, 0, 0)}).has_value());
  // (4 * 1 + 0 * 3) / 4 = 1; the plain mean of the two days would be 2.
  EXPECT_DOUBLE_EQ(*weighted_mean_of_days({day_row({2024, 1, 1}, 0, 1, 1, 4), day_row({2024, 1, 2}, 0, 1, 3, 0)}),
                   1.0);
}

TEST(CroisementMensuel, ThresholdsArgument) {
  auto object = parse_seuils(Json::parse(R"({"chaud_c": 25, "gel_c": -0.5, "autre": 1})"));
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->gel_c, -0.5);
  // In the pair form the hot threshold comes first.
  auto pair = parse_seuils(Json::parse("[30, -2]"));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->chaud_c, 30);
  const std::pair<const char*, const char*> refused[] = {
      {R"({"chaud_c": 25})", "missing field `gel_c`"},
      {R"({"chaud_c": "25", "gel_c": 0})", "invalid type: string \"25\", expected f64"},
      {"[1]", "invalid length 1"},
  };
  for (const auto& [json, complaint] : refused) {
    auto r = parse_seuils(Json::parse(json));
    ASSERT_FALSE(r.ok()) << json;
    EXPECT_NE(r.error().find(complaint), std::string::npos) << r.error();
  }
}

class CroisementDb : public testing::AnalysisDb {};

TEST_F(CroisementDb, BuildsStationsFromTheDayAggregates) {
  add_point("a", "Combe", "Cat1", std::nullopt, 850.0);
  add_point("b", "Vide");
  add_series("s", "a");
  // 28 days of January 2024, two measurements a day.
  for (int d = 1; d <= 28; ++d) {
    const std::int64_t base = days_from_civil({2024, 1, static_cast<std::uint32_t>(d)}) * kSecondsPerDay;
    // The minimum falls by one degree a day, so -28 is reached on the 28th, and days 20 to 28 are
    // at or below the frost threshold of -20: nine days. The maximum is 10 each day, which equals
    // the hot threshold and so counts.
    add_measurement("s", base + 3600, -1.0 * d);
    add_measurement("s", base + 13 * 3600, 10.0);
  }
  // Reversed dates are put in order.
  auto r = build_croisement_mensuel(state_->db, {"a", "b", "a"}, {2024, 12, 31}, {2024, 1, 1}, 10.0, -20.0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  Json j = serialize_croisement_mensuel(*r);
  EXPECT_EQ(j["du"], "2024-01-01");
  EXPECT_EQ(j["au"], "2024-12-31");
  EXPECT_EQ(j["couverture_mois_complet"], 0.9);
  ASSERT_EQ(j["stations"].size(), 3u);
  // A point asked for twice is answered twice, in the order of the request.
  EXPECT_EQ(j["stations"][0], j["stations"][2]);
  const Json& jan = j["stations"][0]["mois"][0];
  EXPECT_EQ(jan["jours_observes"], 28);
  EXPECT_EQ(jan["complet"], true);
  EXPECT_EQ(jan["jours_chauds"], 28);
  EXPECT_EQ(jan["jours_gel"], 9);
  EXPECT_EQ(jan["ext_min_c"], -28.0);
  EXPECT_EQ(jan["ext_min_date"], "2024-01-28");
  // The maximum is the same on the 28 days, so the earliest is named.
  EXPECT_EQ(jan["ext_max_date"], "2024-01-01");
  // A point without series still gets a station, with no months, twelve normals and a null mean.
  const Json& empty = j["stations"][1];
  EXPECT_EQ(empty["mois"], Json::array());
  EXPECT_EQ(empty["normales"].size(), 12u);
  EXPECT_TRUE(empty["periode"]["moy_c"].is_null());
  EXPECT_EQ(empty["periode"]["jours_observes"], 0);
  // The order of the keys is checked, not just their presence.
  std::vector<std::string> keys;
  for (auto it = jan.begin(); it != jan.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"annee", "mois", "jours_observes", "jours_du_mois", "complet", "moy_c",
                                            "moy_min_c", "moy_max_c", "ext_min_c", "ext_min_date", "ext_max_c",
                                            "ext_max_date", "jours_chauds", "jours_gel"}));
}

TEST_F(CroisementDb, RefusesNonFiniteThresholdsAndUnknownPoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Comparisons with NaN are false, so a NaN threshold would give counts of 0 that look real.
  for (auto [hot, frost] : {std::pair{nan, 0.0}, std::pair{25.0, -inf}}) {
    auto r = build_croisement_mensuel(state_->db, {}, {2024, 1, 1}, {2024, 1, 2}, hot, frost);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Seuils de température invalides.");
  }
  // Asking for no points is valid and gives no stations, whereas a point that doesn't exist is an
  // error.
  auto empty = build_croisement_mensuel(state_->db, {}, {2024, 1, 1}, {2024, 1, 2}, 25, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(serialize_croisement_mensuel(*empty)["stations"], Json::array());
  auto unknown = build_croisement_mensuel(state_->db, {"zz"}, {2024, 1, 1}, {2024, 1, 2}, 25, 0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().which(), AppErrorCase::NotFound);
}

}  // namespace
}  // namespace nvs::analysis
