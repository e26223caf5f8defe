/*
 * Checks the in-memory record layer without opening a database: validation of point input, parsing
 * of enum texts, wording of errors, and the JSON form of records. Validation cases start from a
 * valid form, change one or more fields and compare the resulting text with the exact French
 * message. JSON cases compare whole dumped strings, so a change in key order, number format or
 * null handling fails them as surely as a wrong value. The tests share two small helpers and no
 * state, so they can run in any order.
 */
#include "store/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "store/records.h"

namespace nvs::store {
namespace {

// Fills the name and coordinates with acceptable values, so that a failure comes from the category
// and size given, or from a field the caller changes afterwards. Both texts are passed on
// untrimmed, because trimming is part of what is tested.
NewPoint form(std::string category, std::optional<std::string> size) {
  NewPoint p;
  p.project_id = "p1";
  p.name = "Trou";
  p.latitude = 45;
  p.longitude = 5;
  p.category = std::move(category);
  p.size = std::move(size);
  return p;
}

// Folds success and failure into one string so that a table row needs a single expected value. The
// id and creation instant are fixed, since the messages compared here do not depend on them.
std::string failure_text(const NewPoint& input) {
  auto r = validate_point_input("id", UtcInstant{0, 0}, input);
  return r.ok() ? "ok" : r.error().text();
}

TEST(PointValidation, EveryCategoryAndSizePair) {
  struct Case {
    const char* category;
    std::optional<std::string> size;
    std::string expected;
  };
  // These endings follow the dash in the refusal messages. Cat1 has its own wording, while Col and
  // Versants share one.
  const std::string cat1 = "un point Cat1 n'a jamais de taille";
  const std::string colv = "un col ou un versant n'a jamais de taille";
  // Three outcomes are kept apart: a size the category refuses, a size it requires but did not
  // get, and a text that is not recognised at all. For example, Cat3 with "null" counts as having
  // no size and so fails as missing, whereas Cat3 with " pt " fails as unknown and is quoted
  // trimmed.
  const Case cases[] = {
      {"Cat1", std::nullopt, "ok"},
      {"Cat1", "Gr", "Un point Cat1 ne peut pas porter la taille Gr — " + cat1},
      {"Cat1", "Pt", "Un point Cat1 ne peut pas porter la taille Pt — " + cat1},
      {"Cat2", std::nullopt, "ok"},
      {"Cat2", "Gr", "ok"},
      {"Cat2", "Pt",
       "Un point Cat2 ne peut pas porter la taille Pt — un point Cat2 accepte uniquement Gr ou aucune "
       "taille"},
      {"Cat3", std::nullopt, "Un point Cat3 doit obligatoirement porter une taille (Gr ou Pt)"},
      {"Cat3", "Gr", "ok"},
      {" Cat3 ", " Pt ", "ok"},
      {"Cat4", std::nullopt, "Un point Cat4 doit obligatoirement porter une taille (Gr ou Pt)"},
      {"Cat4", "Gr", "ok"},
      {"Cat4", "Pt", "ok"},
      {"Col", std::nullopt, "ok"},
      {"Col", "Gr", "Un point Col ne peut pas porter la taille Gr — " + colv},
      {"Col", "Pt", "Un point Col ne peut pas porter la taille Pt — " + colv},
      {"Versants", std::nullopt, "ok"},
      {"Versants", "Gr", "Un point Versants ne peut pas porter la taille Gr — " + colv},
      {"Versants", "Pt", "Un point Versants ne peut pas porter la taille Pt — " + colv},
      // Texts that mean "no size".
      {"Cat1", "null", "ok"},
      {"Cat1", " None ", "ok"},
      {"Cat1", "  ", "ok"},
      {"Cat3", "null", "Un point Cat3 doit obligatoirement porter une taille (Gr ou Pt)"},
      // Unknown texts.
      {"cat1", std::nullopt,
       "Catégorie inconnue : « cat1 » (attendu : Cat1, Cat2, Cat3, Cat4, Col ou Versants)"},
      {"", std::nullopt, "Catégorie inconnue : «  » (attendu : Cat1, Cat2, Cat3, Cat4, Col ou Versants)"},
      {"Cat3", " pt ", "Taille inconnue : « pt » (attendu : Gr, Pt, ou vide)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.category) + " / " + c.size.value_or("<none>"));
    EXPECT_EQ(failure_text(form(c.category, c.size)), c.expected);
  }
}

TEST(PointValidation, CheckOrderAndBounds) {
  // Three faults at once: a blank name, a latitude of 120 and an unknown category. Only the name
  // is reported, which shows that it is checked first and that validation stops at the first
  // failure.
  NewPoint blank = form("Cat9", std::nullopt);
  blank.name = "   ";
  blank.latitude = 120;
  EXPECT_EQ(failure_text(blank), "Le nom du point ne peut pas être vide");

  struct Case {
    double latitude, longitude;
    std::string expected;
  };
  // Every ordered comparison with NaN is false, so a test written as "below -90 or above 90" would
  // let it through. The row using it requires a refusal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The limits themselves are accepted. Values are printed in their shortest form and without an
  // exponent: -95.5 * 2 appears as -191, and 1e21 as a one followed by 21 zeros.
  const Case cases[] = {
      {90, 180, "ok"},
      {-90, -180, "ok"},
      {90.5, 0, "Latitude hors bornes : 90.5 (attendu entre -90 et 90)"},
      {-91, 0, "Latitude hors bornes : -91 (attendu entre -90 et 90)"},
      {nan, 0, "Latitude hors bornes : NaN (attendu entre -90 et 90)"},
      {0, -95.5 * 2, "Longitude hors bornes : -191 (attendu entre -180 et 180)"},
      {0, 180.25, "Longitude hors bornes : 180.25 (attendu entre -180 et 180)"},
      {0, 1e21, "Longitude hors bornes : 1000000000000000000000 (attendu entre -180 et 180)"},
  };
  for (const auto& c : cases) {
    NewPoint p = form("Cat9", std::nullopt);  // category checked after the bounds
    // With a known category the in-range rows can reach "ok"; left at Cat9, the {90, 180} row
    // would fail on the category instead.
    p.category = "Cat1";
    p.latitude = c.latitude;
    p.longitude = c.longitude;
    EXPECT_EQ(failure_text(p), c.expected);
  }
  // Latitude before category.
  NewPoint both = form("nope", std::nullopt);
  both.latitude = 91;
  EXPECT_EQ(failure_text(both), "Latitude hors bornes : 91 (attendu entre -90 et 90)");
}

// Texts are trimmed, and an optional text with nothing left becomes absent rather than empty: both
// "   " and "" are read back as nullopt.
TEST(PointValidation, NormalisesTexts) {
  NewPoint p = form("Cat2", "Gr");
  p.name = "  Trou du Loup  ";
  p.notes = "   ";
  p.factor_sky = "";
  p.factor_wind = "  Nord  ";
  p.romma_station_id = " 12 ";
  p.altitude_m = -20000;  // no range check on the altitude
  // An explicit false must survive as false, because nullopt is a separate state meaning that
  // nothing was entered.
  p.is_open_terrain = false;
  auto r = validate_point_input("abc", UtcInstant{1714564800, 0}, p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "Trou du Loup");
  EXPECT_EQ(r->notes, std::nullopt);
  EXPECT_EQ(r->factor_sky, std::nullopt);
  EXPECT_EQ(r->factor_wind, "Nord");
  EXPECT_EQ(r->romma_station_id, "12");
  EXPECT_EQ(r->altitude_m, -20000);
  EXPECT_EQ(r->is_open_terrain, false);
  EXPECT_EQ(r->series_count, 0);
  EXPECT_EQ(r->id, "abc");

  // Here the id and instant are generated rather than passed in. The id has the 36-character UUID
  // layout 8-4-4-4-12, so index 14 (8 + 1 + 4 + 1) is the first digit of the third group, the
  // version, expected to be 4. The creation instant is cut to whole seconds.
  auto fresh = new_point_from_input(form("Col", std::nullopt));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->id.size(), 36u);
  EXPECT_EQ(fresh->id[14], '4');
  EXPECT_EQ(fresh->created_at.nanos, 0u);
}

TEST(ModelErrors, TextsOfEveryVariant) {
  auto of = [](ModelError::Kind k) { return ModelError::of(k); };
  ModelError source = of(ModelError::Kind::UnknownSourceType);
  // The factory takes just the kind, so the offending text that the message quotes has to be set
  // by hand.
  source.value_text = "Csv";
  ModelError role = of(ModelError::Kind::UnknownRole);
  role.value_text = "Main";
  EXPECT_EQ(source.text(), "Type de source inconnu : « Csv »");
  EXPECT_EQ(role.text(), "Rôle de série inconnu : « Main » (attendu : Primary ou Backup)");
  EXPECT_EQ(of(ModelError::Kind::EmptyProjectName).text(), "Le nom du projet ne peut pas être vide");
  // This error comes from the validator itself, which fills in the category, size and reason. The
  // debug form shows those fields after the variant's name, while a variant without data prints as
  // its name alone.
  auto size = validate_category_size(PointCategory::Cat1, PointSize::Pt);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().debug(),
            "SizeNotAllowed { category: Cat1, size: Pt, expected: \"un point Cat1 n'a jamais de taille\" }");
  EXPECT_EQ(of(ModelError::Kind::EmptyPointName).debug(), "EmptyPointName");
}

TEST(EnumParsers, TrimThenCompareExactly) {
  EXPECT_EQ(*parse_point_category(" Col"), PointCategory::Col);
  EXPECT_EQ(*parse_point_size(std::string_view("  Pt ")), PointSize::Pt);
  // Two layers are involved: the star unwraps the parse result, and the value inside is itself
  // optional. "null" is therefore a successful parse that yields no size, unlike "pt" below, which
  // is an error.
  EXPECT_EQ(*parse_point_size(std::string_view(" null ")), std::nullopt);
  EXPECT_EQ(*parse_point_size(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_point_size(std::string_view("pt")).error().value_text, "pt");
  // In UTF-8 the non-breaking space takes two bytes, so trimming byte by byte with the ASCII
  // whitespace set would leave it in place and the category would not match.
  EXPECT_EQ(parse_point_category("\u00a0Cat4\t").value(), PointCategory::Cat4);  // non-breaking space too
  // Round trip: each text written by to_text must be read back as the same value, even with spaces
  // around it.
  for (auto s :
       {SourceType::ElitechImport, SourceType::ElitechDirect, SourceType::InfoclimatApi,
        SourceType::DraginoApi, SourceType::RommaImport, SourceType::Manual, SourceType::ManualEntry})
    EXPECT_EQ(*parse_source_type(" " + std::string(to_text(s)) + " "), s);
  EXPECT_EQ(parse_source_type(" manual ").error().text(), "Type de source inconnu : « manual »");
  EXPECT_EQ(*parse_series_role("Backup"), SeriesRole::Backup);
  EXPECT_EQ(parse_series_role("primary").error().kind, ModelError::Kind::UnknownRole);
  // Unlike the parsers above, this one reports an unknown text as nullopt, with no error to
  // inspect.
  EXPECT_EQ(parse_date_order(" MonthFirst"), DateOrder::MonthFirst);
  EXPECT_EQ(parse_date_order("dayfirst"), std::nullopt);
}

TEST(EnumParsers, AllowedSizesOfCategories) {
  std::string all;
  // Joining everything into one string checks the order of the categories as well as their sizes.
  // A null entry means that having no size is allowed, in agreement with the validation table:
  // Cat2 lists null and Gr, Cat3 has no null.
  for (auto c : kAllCategories) all += std::string(to_text(c)) + allowed_sizes_json(c).dump() + " ";
  EXPECT_EQ(all,
            "Cat1[null] Cat2[null,\"Gr\"] Cat3[\"Gr\",\"Pt\"] Cat4[\"Gr\",\"Pt\"] Col[null] Versants[null] ");
}

TEST(NewPointJson, RequiredOptionalAndWrongTypes) {
  // Unknown keys such as "extra" are ignored, a null optional field equals a missing one, and the
  // integer 45 is accepted where a floating-point number is expected.
  auto ok = new_point_from_json(Json::parse(
      R"({"project_id":"p","name":"n","latitude":45,"longitude":5.5,"category":"Cat1","extra":[1],"notes":null})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->altitude_m, std::nullopt);
  EXPECT_EQ(ok->factor_sky, std::nullopt);
  EXPECT_EQ(ok->notes, std::nullopt);
  EXPECT_EQ(ok->latitude, 45.0);

  struct Case {
    const char* json;
    const char* error;
  };
  // Types are not converted: the string "45" is no latitude and the integer 1 is no boolean. The
  // message for a missing field names it, while the one for a wrong type quotes the value
  // received.
  const Case cases[] = {
      {R"({"project_id":"p","name":"n","latitude":45,"longitude":5})", "missing field `category`"},
      {R"({"name":"n","latitude":45,"longitude":5,"category":"Cat1"})", "missing field `project_id`"},
      {R"({"project_id":"p","name":"n","latitude":"45","longitude":5,"category":"Cat1"})",
       "invalid type: string \"45\", expected f64"},
      {R"({"project_id":"p","name":"n","latitude":45,"longitude":5,"category":"Cat1","is_open_terrain":1})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = new_point_from_json(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RecordJson, ProjectAndSummary) {
  // Half a second is written with three decimals, .500, while a whole second has no fraction at
  // all.
  Project p{"p1", "Combe nord", UtcInstant{1714564800, 0}, UtcInstant{1714564801, 500000000}};
  EXPECT_EQ(
      to_json(p).dump(),
      R"({"id":"p1","name":"Combe nord","created_at":"2024-05-01T12:00:00Z","last_opened_at":"2024-05-01T12:00:01.500Z"})");
  // One second before the epoch must give 23:59:59 on the previous day, which fails if negative
  // seconds are divided rounding toward zero.
  ProjectSummary s{"p1", "Combe", UtcInstant{0, 0}, UtcInstant{-1, 0}, 3, true};
  EXPECT_EQ(
      to_json(s).dump(),
      R"({"id":"p1","name":"Combe","created_at":"1970-01-01T00:00:00Z","last_opened_at":"1969-12-31T23:59:59Z","point_count":3,"is_demo":true})");
}

TEST(RecordJson, PointFullAndEmpty) {
  Point p;
  p.id = "pt";
  p.project_id = "p";
  p.name = "Trou";
  p.latitude = 45.1;
  p.longitude = 5.25;
  p.category = PointCategory::Cat2;
  p.created_at = UtcInstant{1714564800, 0};
  // Unset optional fields are written as null rather than left out, so the set of keys stays the
  // same for an empty and a full point.
  EXPECT_EQ(
      to_json(p).dump(),
      R"({"id":"pt","project_id":"p","name":"Trou","latitude":45.1,"longitude":5.25,"altitude_m":null,)"
      R"("category":"Cat2","size":null,"factor_sky":null,"factor_wind":null,"factor_slope":null,)"
      R"("factor_snow_cover":null,"factor_forest_cover":null,"is_open_terrain":null,"notes":null,)"
      R"("infoclimat_station_id":null,"romma_station_id":null,"created_at":"2024-05-01T12:00:00Z","series_count":0})");
  p.altitude_m = 1200;
  p.size = PointSize::Gr;
  p.factor_sky = "dégagé";
  p.factor_wind = "w";
  p.factor_slope = "s";
  p.factor_snow_cover = "n";
  p.factor_forest_cover = "f";
  p.is_open_terrain = true;
  p.notes = "note";
  p.infoclimat_station_id = "IC";
  p.romma_station_id = "RO";
  p.series_count = 2;
  // JSON has no infinity, so a non-finite latitude is written as null although the field is
  // required. The altitude set to 1200 is written 1200.0, keeping it a floating-point number.
  p.latitude = std::numeric_limits<double>::infinity();
  EXPECT_EQ(
      to_json(p).dump(),
      R"({"id":"pt","project_id":"p","name":"Trou","latitude":null,"longitude":5.25,"altitude_m":1200.0,)"
      R"("category":"Cat2","size":"Gr","factor_sky":"dégagé","factor_wind":"w","factor_slope":"s",)"
      R"("factor_snow_cover":"n","factor_forest_cover":"f","is_open_terrain":true,"notes":"note",)"
      R"("infoclimat_station_id":"IC","romma_station_id":"RO","created_at":"2024-05-01T12:00:00Z","series_count":2})");
}

TEST(RecordJson, LoggerSeries) {
  LoggerSeries s;
  s.id = "s1";
  s.point_id = "pt";
  s.source_type = SourceType::RommaImport;
  s.role = SeriesRole::Backup;
  s.imported_at = UtcInstant{1714564800, 0};
  s.clock_offset_seconds = -3600;
  s.date_order = DateOrder::MonthFirst;
  s.measurement_count = 42;
  EXPECT_EQ(
      to_json(s).dump(),
      R"({"id":"s1","point_id":"pt","source_type":"RommaImport","role":"Backup","logger_serial":null,)"
      R"("imported_at":"2024-05-01T12:00:00Z","raw_file_reference":null,"clock_offset_seconds":-3600,)"
      R"("raw_timestamp_was_utc":false,"label":null,"sample_interval_seconds":null,"data_license":null,)"
      R"("last_api_fetch_at":null,"station_id":null,"date_order":"MonthFirst","date_format_uncertain":false,)"
      R"("dates_unambiguous":false,"content_fingerprint":null,"measurement_count":42})");
  s.logger_serial = "EL";
  s.raw_file_reference = "f.txt";
  s.raw_timestamp_was_utc = true;
  s.label = "L";
  s.sample_interval_seconds = 600;
  s.data_license = "CC";
  // 123456000 nanoseconds are written as six decimals, .123456: the fraction grows in groups of
  // three digits as precision requires.
  s.last_api_fetch_at = UtcInstant{1714564800, 123456000};
  s.station_id = "ST";
  s.date_format_uncertain = true;
  s.dates_unambiguous = true;
  s.content_fingerprint = "fp";
  EXPECT_EQ(
      to_json(s).dump(),
      R"({"id":"s1","point_id":"pt","source_type":"RommaImport","role":"Backup","logger_serial":"EL",)"
      R"("imported_at":"2024-05-01T12:00:00Z","raw_file_reference":"f.txt","clock_offset_seconds":-3600,)"
      R"("raw_timestamp_was_utc":true,"label":"L","sample_interval_seconds":600,"data_license":"CC",)"
      R"("last_api_fetch_at":"2024-05-01T12:00:00.123456Z","station_id":"ST","date_order":"MonthFirst",)"
      R"("date_format_uncertain":true,"dates_unambiguous":true,"content_fingerprint":"fp","measurement_count":42})");
}

TEST(RecordJson, Measurement) {
  Measurement m;
  m.id = 7;
  m.series_id = SharedText("s1");
  m.timestamp_utc = UtcInstant{1714564800, 0};
  // One hour after the UTC instant (1714568400 - 1714564800 = 3600), plus a single nanosecond,
  // which forces the full nine decimals.
  m.raw_timestamp = UtcInstant{1714568400, 1};
  m.temperature_celsius = -2.5;
  m.humidity_percent = 81;
  // A NaN reading is written as null, so in the output it looks the same as the readings never
  // set, such as the pressure.
  m.battery = std::numeric_limits<double>::quiet_NaN();
  m.solar_radiation = 0.5;
  EXPECT_EQ(
      to_json(m).dump(),
      R"({"id":7,"series_id":"s1","timestamp_utc":"2024-05-01T12:00:00Z","raw_timestamp":"2024-05-01T13:00:00.000000001Z",)"
      R"("temperature_celsius":-2.5,"humidity_percent":81.0,"rssi_dbm":null,"battery":null,"pressure_hpa":null,)"
      R"("wind_avg_kmh":null,"wind_gust_kmh":null,"wind_direction_degrees":null,"rain_mm":null,"solar_radiation":0.5})");
}

}  // namespace
}  // namespace nvs::store
