/*
 * Calls the analysis command handlers directly with JSON argument text and checks the text of
 * their answers. The helper call() turns the variant reply into one string, where a leading "!"
 * marks a rejection, so answers and refusals fit the same table. The second test follows the cache
 * of cross-analysis replies kept in the application state, by changing the database between calls
 * with equal arguments.
 */
#include <gtest/gtest.h>

#include "analysis_fixture.h"
#include "app/commands_analysis.h"

namespace nvs::analysis {
namespace {

class AnalysisCommands : public testing::AnalysisDb {
 protected:
  // The JSON answer, or the rejection's text prefixed with "!".
  std::string call(CommandHandler handler, std::string_view name, std::string_view args) {
    CommandContext ctx;
    ctx.state = state_;
    auto parsed = CommandArgs::parse(name, args);
    EXPECT_TRUE(parsed.ok());
    Reply reply = handler(ctx, *parsed);
    if (auto* json = std::get_if<JsonAnswer>(&reply)) return json->text;
    if (auto* rejection = std::get_if<Rejection>(&reply)) return "!" + rejection->value.get<std::string>();
    // JSON answers and rejections are told apart above; another kind of reply ends here as a text
    // that no case expects.
    return "<raw>";
  }
};

TEST_F(AnalysisCommands, ReadTheirArgumentsAndAnswer) {
  add_point("a", "Combe");
  add_series("s", "a");
  add_measurement("s", testing::at("2024-03-01T06:00:00Z"), 1.5);
  struct Case {
    CommandHandler handler;
    const char* name;
    const char* args;
    const char* expected;  // a prefix of the answer
  };
  // The thresholds come as an object or as a pair with the hot one first, and a date such as
  // 2024-3-1 is accepted and written back in full. The object with gel_c given twice is refused,
  // so the repeated field has to survive argument parsing. In the text export 1.5 becomes "1,5".
  const Case cases[] = {
      {&commands::cross_analysis, "cross_analysis", R"({"point_ids":["a"],"window":{"kind":"all"}})",
       R"({"window":{"requested":{"kind":"all"},"label":"Tout l'historique disponible")"},
      {&commands::cross_analysis, "cross_analysis", R"({"point_ids":["a"],"window":{"kind":"Last7Days"}})",
       "!Période : valeur « Last7Days » inconnue."},
      {&commands::cross_monthly, "cross_monthly",
       R"({"point_ids":["a"],"du":"2024-3-1","au":"2024-03-31","seuils":[25, 0]})",
       R"({"du":"2024-03-01","au":"2024-03-31","seuils":{"chaud_c":25.0,"gel_c":0.0},"couverture_mois_complet":0.9)"},
      {&commands::cross_monthly, "cross_monthly",
       R"({"point_ids":[],"du":"2024-03-01","au":"2024-03-31","seuils":{"chaud_c":1,"gel_c":2,"gel_c":3}})",
       "!Seuil de gel : valeur donnée deux fois."},
      {&commands::cross_monthly, "cross_monthly", R"({"point_ids":[],"du":5,"au":"2024-03-31","seuils":[1,2]})",
       "!Début : date AAAA-MM-JJ valide attendue."},
      {&commands::build_export, "build_export",
       R"({"point_ids":["a"],"window":{"kind":"all"},"format":"txt","detail":true})",
       R"({"content":"Point\tSérie\tHorodatage UTC\tTempérature (°C)\nCombe\tPrimary\t2024-03-01T06:00:00Z\t1,5\n","suggested_name":"Combe_tout_)"},
      {&commands::build_export, "build_export",
       R"({"point_ids":[],"window":{"kind":"all"},"format":"csv","detail":false})",
       "!Sélectionnez au moins un point à exporter."},
  };
  for (const auto& c : cases) {
    const std::string answer = call(c.handler, c.name, c.args);
    EXPECT_EQ(answer.substr(0, std::string_view(c.expected).size()), c.expected) << c.args << "\n-> " << answer;
  }
}

// The serialised reply is kept per points and window, and is rebuilt as soon as anything it shows
// changes: a measurement, the point's description, or the points asked for.
TEST_F(AnalysisCommands, CrossAnalysisReplyIsKeptUntilItsDataChanges) {
  add_point("a", "Combe");
  add_point("b", "Versant", "Cat2");
  add_series("s", "a");
  add_series("t", "b");
  add_measurement("s", testing::at("2024-03-01T06:00:00Z"), 1.5);
  add_measurement("t", testing::at("2024-03-01T07:00:00Z"), 4.0);
  const std::string args = R"({"point_ids":["a","b"],"window":{"kind":"all"}})";
  const std::string first = call(&commands::cross_analysis, "cross_analysis", args);
  // A rejection starts with "!", and two equal rejections would pass the next check.
  ASSERT_EQ(first.substr(0, 1), "{");
  EXPECT_EQ(call(&commands::cross_analysis, "cross_analysis", args), first);
  // Equal text would also come from computing the reply twice, so the cache itself is looked at.
  EXPECT_FALSE(state_->cross_cache.replies.empty());

  struct Change {
    const char* what;
    std::string sql;
    const char* expected_in_reply;
  };
  // These changes touch what the reply shows while the arguments stay equal, so a cache keyed by
  // the arguments alone would give the old text.
  const Change changes[] = {
      {"a measurement", "UPDATE measurements SET temperature_celsius = -2.5 WHERE series_id = 's'", "-2.5"},
      {"the point's name", "UPDATE points SET name = 'Combe basse' WHERE id = 'a'", "Combe basse"},
      {"the point's altitude", "UPDATE points SET altitude_m = 1234.5 WHERE id = 'a'", "1234.5"},
  };
  std::string previous = first;
  // The changes add up: each reply is compared with the one just before it.
  for (const auto& c : changes) {
    exec(c.sql);
    const std::string now = call(&commands::cross_analysis, "cross_analysis", args);
    EXPECT_NE(now, previous) << c.what;
    EXPECT_NE(now.find(c.expected_in_reply), std::string::npos) << c.what << "\n" << now;
    previous = now;
  }
  // A change made through another connection, as another process would.
  {
    // The state's own connection makes no write here, so counting its own writes would not be
    // enough to notice the change. The end of the block drops this connection before the next
    // call.
    auto other = store::open_database_file(dir_.path() / "nvs.db");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->exec("UPDATE measurements SET temperature_celsius = 9.75 WHERE series_id = 't'").ok());
  }
  const std::string after_other = call(&commands::cross_analysis, "cross_analysis", args);
  EXPECT_NE(after_other.find("9.75"), std::string::npos) << after_other;
  previous = after_other;
  // Other points, same data: another reply; the first one is still served.
  const std::string only_a = call(&commands::cross_analysis, "cross_analysis", R"({"point_ids":["a"],"window":{"kind":"all"}})");
  // Versant is the name of point b, which was not asked for.
  EXPECT_EQ(only_a.find("Versant"), std::string::npos);
  EXPECT_EQ(call(&commands::cross_analysis, "cross_analysis", args), previous);
}

}  // namespace
}  // namespace nvs::analysis
