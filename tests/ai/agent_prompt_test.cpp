// The agent's data blocks: statistics lines, common periods and the aggregate project summary.
#include "ai/agent_prompt.h"

#include <gtest/gtest.h>

namespace nvs::ai {
namespace {

// Builds a point from an id and a name, with fixed coordinates and category. The latitude has one
// decimal more than the block prints, so 45.12346 must come out as 45.1235, and 5.5 as 5.5000.
store::Point point(std::string id, std::string name) {
  store::Point p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.latitude = 45.12346;
  p.longitude = 5.5;
  p.category = store::PointCategory::Col;
  return p;
}

// A point with a known first and last measurement, in UTC seconds. The trailing 1 and 0 are its
// series count and its count of series typed in by hand, so no manual entry warning applies.
AgentPointData with_period(std::string id, std::int64_t first, std::int64_t last) {
  AgentPointData d{point(id, id), {}, 1, 0};
  d.stats.measurement_count = 2;
  d.stats.day_count = 2;
  d.stats.first_utc = UtcInstant{first, 0};
  d.stats.last_utc = UtcInstant{last, 0};
  return d;
}

// Sets only the maximum, so each other figure must show its own placeholder instead of a zero.
TEST(AgentPrompt, StatisticsLineMissingFiguresNotesAndManualSeries) {
  AgentPointData d{point("a", "Lac"), {}, 3, 1};
  // 300 characters of notes are cut to 240, followed by an ellipsis.
  d.point.notes = std::string(300, 'n');
  d.stats.measurement_count = 4;
  d.stats.day_count = 1;
  // Rounds to 0.0 at one decimal, which must still print as a figure and not as a missing one.
  d.stats.extreme_max_c = 0.04;
  const std::string block = build_agent_points_block({d}, "Analyse.");
  EXPECT_NE(block.find("  notes : " + std::string(240, 'n') + "…\n"), std::string::npos);
  EXPECT_NE(block.find("  4 mesures sur 1 jour(s) (3 série(s)), période inconnue ; min n/d le ? ; max 0.0 °C ; moyenne "
                       "n/d ; moyenne des minima quotidiens n/d ; amplitude quotidienne moyenne n/d ; ⚠ dont 1 série(s) "
                       "de saisie manuelle sur site (valeurs relevées à la main sur une plage horaire, pas des mesures "
                       "de logger)\n\nDEMANDE :\nAnalyse."),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("- Lac — catégorie Col (Col)\n  situation : 45.1235/5.5000\n"), std::string::npos) << block;
}

TEST(AgentPrompt, CommonPeriodOnlyForTwoDatedPoints) {
  const std::int64_t d1 = 1704067200;  // 2024-01-01 00:00
  // The first period ends 3600 s after `d1` and the second starts 86400 s after it, so they share
  // no instant.
  const std::string apart =
      build_agent_points_block({with_period("a", d1, d1 + 3600), with_period("b", d1 + 86400, d1 + 90000)}, "x");
  EXPECT_NE(apart.find("\n\nATTENTION : les périodes de mesure de ces points ne se recouvrent pas du tout."),
            std::string::npos);
  // Without dates this point cannot take part in a comparison of periods, which leaves a single
  // dated one.
  AgentPointData empty{point("c", "c"), {}, 0, 0};
  const std::string one_dated = build_agent_points_block({with_period("a", d1, d1 + 3600), empty}, "x");
  EXPECT_EQ(one_dated.find("Période commune"), std::string::npos);
  EXPECT_EQ(one_dated.find("ATTENTION"), std::string::npos);
  EXPECT_NE(one_dated.find("  aucune mesure enregistrée\n"), std::string::npos);
  const std::string single = build_agent_points_block({with_period("a", d1, d1 + 3600)}, "x");
  EXPECT_EQ(single.find("Période commune"), std::string::npos);
}

TEST(AgentPrompt, ProjectBlockAgesAndEmptyProjects) {
  std::vector<store::Point> points;
  // Two of the 20 points then change category, leaving 18 in Col. The expected list starts with
  // category 1 although the Versants point comes first in the vector.
  for (int i = 0; i < 20; ++i) points.push_back(point("p" + std::to_string(i), "P"));
  points[0].category = store::PointCategory::Versants;
  points[1].category = store::PointCategory::Cat1;
  // With no coverage the lines on totals and age are left out, as the comparison of the whole text
  // shows.
  EXPECT_EQ(build_agent_project_block(points, {}, 202603),
            "PROJET DE 20 POINTS — résumé agrégé (les descriptions individuelles ne sont pas jointes, le projet est "
            "trop grand). Mois en UTC.\n\nCatégories — 1 : 1, Col : 18, Versants : 1\nPoints avec notes de terrain : "
            "0\nPoints avec mesures : 0 ; sans aucune mesure : 20\n\nDEMANDE :\nRésume l'état de ce projet à partir de "
            "ces agrégats : couverture des mesures, part des points sans donnée, ancienneté des dernières mesures et ce "
            "qu'il manque pour une comparaison exploitable. Tu n'as pas le détail des points : ne cite aucun site par "
            "son nom.");
  // Id, measurement count, first and last month. Against 202603, p0 ended one month before, p1
  // five months and p2 seven, so each falls in a different age group. p3 has no measurement and
  // joins the 16 points without coverage: 17 in all. The total is 10 + 5 + 7 = 22.
  const std::vector<store::PointCoverage> coverage = {{"p0", 10, 202401, 202602},
                                                      {"p1", 5, 202501, 202510},
                                                      {"p2", 7, 202412, 202508},
                                                      {"p3", 0, std::nullopt, std::nullopt}};
  const std::string block = build_agent_project_block(points, coverage, 202603);
  EXPECT_NE(block.find("Points avec mesures : 3 ; sans aucune mesure : 17\nMesures au total : 22, de 2024-01 à "
                       "2026-02\nDernière mesure ce mois-ci ou le précédent : 1 point(s) ; il y a 2 à 6 mois : 1 ; "
                       "plus ancienne : 1\n\nDEMANDE :\n"),
            std::string::npos)
      << block;
}

TEST(AgentPrompt, SystemPromptNameLine) {
  const std::string plain = build_agent_system_prompt(std::nullopt);
  // A name made of blanks counts as no name at all.
  EXPECT_EQ(build_agent_system_prompt(std::string("  \t ")), plain);
  // Without a name the prompt ends with the format instructions; the name line goes after them.
  EXPECT_EQ(plain.substr(plain.size() - agent_format_instructions().size()), agent_format_instructions());
  EXPECT_EQ(build_agent_system_prompt(std::string(" Léa ")),
            plain + "\n\nL'utilisateur s'appelle Léa. Tu peux t'adresser à lui par son prénom si c'est utile, sans "
                    "jamais ajouter de formule de politesse.");
}

}  // namespace
}  // namespace nvs::ai
