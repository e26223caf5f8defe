// The share document: reading, writing and its validation limits.

#include <gtest/gtest.h>

#include <functional>

#include "share/document.h"

namespace nvs::share {
namespace {

// Base for the rows of the limits test: it has to pass validation, because each row there makes
// its own change and expects the message for that change. It holds one point and one series, so
// index 0 is the sole valid index in either list. Altitude, notes, size, factors and
// is_open_terrain stay unset, which shows that they are optional.
ShareDocument valid_document() {
  ShareDocument d;
  d.mode = ShareMode::PointsSeries;
  d.source_project = "Combe";
  SharedPoint p;
  p.name = "Doline";
  p.latitude = 45.1;
  p.longitude = 5.5;
  p.category = "Cat1";
  p.origin_id = "0b5c-aa";
  d.points.push_back(p);
  SharedSeries s;
  s.role = "Primary";
  s.source_type = "ElitechImport";
  // The rows are 600 s apart. The second temperature has no fraction, so the write and read test
  // also covers a double that may be printed like an integer.
  s.measurements = {{1'700'000'000, -2.5}, {1'700'000'600, 3}};
  d.series.push_back(s);
  return d;
}

// Folds both outcomes into one string so that a table row can hold either. "valide" cannot be
// mistaken for a refusal, since the refusals expected below start with the "Partage refusé"
// prefix.
std::string failure(const ShareDocument& d) {
  auto v = validate_share_document(d);
  return v ? std::string("valide") : v.error().display();
}

// Expected messages are compared as beginnings, so a row may stop where the rest does not matter:
// "size rule" pins just "points[0] : ". Limits are tried on both sides where it counts: 120 and
// 121 characters, 70 and 70.01 °C, and an offset of 2'592'000 s (30 × 86'400) against one second
// more on the negative side.
TEST(ShareDocument, LimitsGiveTheirTexts) {
  const std::string prefix = "Partage refusé, contenu invalide : ";
  struct Case {
    const char* what;
    std::function<void(ShareDocument&)> change;
    std::string expected;  // "valide" or the message after the prefix
  } cases[] = {
      {"valid", [](ShareDocument&) {}, "valide"},
      {"format", [](ShareDocument& d) { d.format = "nvs-share/1 "; },
       "format « nvs-share/1  » non géré (attendu nvs-share/1)"},
      {"120 chars", [](ShareDocument& d) { d.points[0].name = std::string(120, 'a'); }, "valide"},
      {"121 chars", [](ShareDocument& d) { d.points[0].name = std::string(121, 'a'); },
       "points[0].name : 1 à 120 caractères"},
      {"empty name", [](ShareDocument& d) { d.points[0].name = ""; }, "points[0].name : 1 à 120 caractères"},
      {"name <", [](ShareDocument& d) { d.points[0].name = "a<b"; }, "points[0].name : caractère non autorisé"},
      {"notes", [](ShareDocument& d) { d.points[0].notes = "a<b>\n\tc"; }, "valide"},
      {"factor line", [](ShareDocument& d) { d.points[0].factor_wind = "a\nb"; },
       "points[0].factor_wind : caractère non autorisé"},
      {"bidi", [](ShareDocument& d) { d.points[0].factor_sky = "a\u202Eb"; },
       "points[0].factor_sky : caractère non autorisé"},
      {"edges", [](ShareDocument& d) { d.points[0].latitude = 90, d.points[0].longitude = -180; }, "valide"},
      {"altitude", [](ShareDocument& d) { d.points[0].altitude_m = 9000.5; }, "points[0].altitude_m hors de [-500, 9000]"},
      {"size rule", [](ShareDocument& d) { d.points[0].size = "Gr"; }, "points[0] : "},
      {"origin", [](ShareDocument& d) { d.points[0].origin_id = "a b"; }, "points[0].origin_id invalide"},
      {"points mode", [](ShareDocument& d) { d.mode = ShareMode::Points; },
       "le mode « points » ne transporte aucune série"},
      {"no series", [](ShareDocument& d) { d.series.clear(); }, "1 à 200 séries attendues"},
      {"index", [](ShareDocument& d) { d.series[0].point_index = 1; }, "series[0].point_index hors des points transmis"},
      {"offset ok", [](ShareDocument& d) { d.series[0].clock_offset_seconds = 2'592'000; }, "valide"},
      {"offset", [](ShareDocument& d) { d.series[0].clock_offset_seconds = -2'592'001; },
       "series[0].clock_offset_seconds hors de ±30 jours"},
      {"order trimmed", [](ShareDocument& d) { d.series[0].date_order = " DayFirst "; }, "valide"},
      {"order", [](ShareDocument& d) { d.series[0].date_order = "dayfirst"; }, "series[0].date_order inconnu"},
      {"empty", [](ShareDocument& d) { d.series[0].measurements.clear(); }, "series[0] : aucune mesure"},
      {"time", [](ShareDocument& d) { d.series[0].measurements[0].first = 631'151'999; },
       "series[0].measurements[0] : horodatage 1990-2100 et température [-90, 70] °C attendus"},
      {"70", [](ShareDocument& d) { d.series[0].measurements[1].second = 70; }, "valide"},
      {"70.01", [](ShareDocument& d) { d.series[0].measurements[1].second = 70.01; },
       "series[0].measurements[1] : horodatage 1990-2100 et température [-90, 70] °C attendus"},
      {"total", [](ShareDocument& d) {
         // 300'000 rows in one series stay under the limit of 450'000; the copy brings the sum to
         // 600'000, so it is the sum over the series that is refused. Passing push_back an element
         // of the same vector is allowed even when the vector reallocates.
         d.series[0].measurements.assign(300'000, {1'700'000'000, 1});
         d.series.push_back(d.series[0]);
         d.series[1].measurements[0].second = 500;  // never walked: the total fails first
       }, "plus de 450000 mesures au total"},
  };
  for (const auto& c : cases) {
    // A fresh document for each row: a change kept from an earlier row could fail first and hide
    // the message under test.
    ShareDocument d = valid_document();
    c.change(d);
    const std::string got = failure(d);
    if (c.expected == "valide") {
      EXPECT_EQ(got, "valide") << c.what;
    } else {
      // rfind with position 0 can match only at the start, so a result of 0 means "begins with"
      // and a mismatch gives npos.
      EXPECT_EQ(got.rfind(prefix + c.expected, 0), 0u) << c.what << ": " << got;
    }
  }
}

TEST(ShareDocument, WrittenDocumentReadsBack) {
  const ShareDocument d = valid_document();
  const std::string json = write_share_document(d);
  // Pins the order of the fields and the spelling "points_series" of the mode, which a plain round
  // trip would not notice if writer and reader changed together.
  EXPECT_EQ(json.rfind(R"({"format":"nvs-share/1","mode":"points_series","source_project":"Combe","points":[{"name":"Doline",)", 0), 0u)
      << json;
  auto back = read_share_document(json);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->points[0].name, "Doline");
  EXPECT_EQ(back->points[0].origin_id, "0b5c-aa");
  // valid_document() never sets this field, so it has to come back as absent and not as false.
  EXPECT_FALSE(back->points[0].is_open_terrain.has_value());
  ASSERT_EQ(back->series.size(), 1u);
  // Exact equality on doubles is fair here: -2.5 and 3 have exact binary forms.
  EXPECT_EQ(back->series[0].measurements, d.series[0].measurements);
  EXPECT_TRUE(validate_share_document(*back).ok());
}

// These are refusals of the reader itself, before any call to validate_share_document. Unknown and
// repeated fields are errors and are not skipped. The row with a one-element measurement also has
// point_index 0 and no points, yet the error is about the length: the shape of the JSON is judged
// before the links between its parts.
TEST(ShareDocument, ReaderRefusesWhatTheFormatDoesNotHold) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"format":"nvs-share/1","mode":"points","points":[],"extra":1})", "unknown field `extra`"},
      {R"({"format":"nvs-share/1","mode":"points","points":[{"latitude":1,"longitude":2,"category":"Cat1"}]})",
       "missing field `name`"},
      {R"({"format":"nvs-share/1","mode":"points","mode":"points","points":[]})", "duplicate field `mode`"},
      {R"({"format":"nvs-share/1","mode":"all","points":[]})", "unknown variant `all`"},
      {R"({"format":"nvs-share/1","mode":"points_series","points":[],"series":[{"point_index":0,"role":"Primary",)"
       R"("source_type":"Manual","measurements":[[1700000000]]}]})",
       "invalid length 1"},
      {R"({"format":"nvs-share/1","mode":"points_series","points":[],"series":[{"point_index":-1,"role":"Primary",)"
       R"("source_type":"Manual","measurements":[]}]})",
       "invalid type"},
  };
  for (const auto& [json, message] : cases) {
    auto d = read_share_document(json);
    ASSERT_FALSE(d.ok()) << json;
    const std::string text = d.error().display();
    EXPECT_EQ(text.rfind("Partage refusé, contenu invalide : JSON non conforme (", 0), 0u) << text;
    // The reader's detail sits between the parentheses and may carry more text, such as a
    // position, so it is searched for and not compared whole.
    EXPECT_NE(text.find(message), std::string::npos) << text;
    EXPECT_EQ(text.back(), ')');
  }
}

}  // namespace
}  // namespace nvs::share
