/*
 * Checks the JSON text that carries projects, points and series during a sync, with the keys and
 * hashes that go with it. The first tests compare written text byte for byte and feed the readers
 * malformed input. The store tests follow the whole path: parse, apply to the database, load the
 * row, serialize again. Hashes are taken over the text itself, so key order and number format
 * matter as much as the values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cloud/documents.h"
#include "cloud/record_keys.h"
#include "cloud/synced_hashes.h"
#include "cloud_test_util.h"
#include "store/queries.h"

namespace nvs::cloud {
namespace {

using testing::StoreFixture;

TEST(RecordKeys, KindsLabelsAndPathCheck) {
  EXPECT_EQ(record_kind_label("project:a"), "Projet");
  EXPECT_EQ(record_kind_label("point:a"), "Station");
  EXPECT_EQ(record_kind_label("series:a:b"), "Série de mesures");
  EXPECT_EQ(record_kind_label("other:a"), "Élément");
  EXPECT_EQ(record_kind_label("nocolon"), "Élément");
  // The key is cut at its first colon, so an identifier may itself contain one: the second part is
  // "a:b", not "b".
  auto parts = split_record_key("series:a:b");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->second, "a:b");

  for (const char* ok : {"project:0b9c-AF_1", "point:x", "series:9fb1bb09-c2bf-22e3-09f4-2bc09412eab5"})
    EXPECT_TRUE(is_valid_record_key(ok)) << ok;
  // The 36-character identifier above passes and this 65-character one fails, so the length limit
  // lies between them.
  const std::string too_long = "point:" + std::string(65, 'a');
  // Besides an empty identifier, an unknown kind and a missing colon, the refused keys hold
  // characters such as a slash or a question mark, which would change the meaning of a path built
  // from the key.
  for (const std::string& bad : {std::string("series:"), std::string("other:x"), std::string("point:../x"),
                                std::string("point:a/b"), std::string("point:a?b"), std::string("point:é"),
                                std::string("point:a b"), too_long, std::string("nocolon")})
    EXPECT_FALSE(is_valid_record_key(bad)) << bad;
}

TEST(Documents, PointWrittenWithEveryKeyInOrder) {
  SyncedPoint p;
  p.id = "pt1";
  p.project_id = "p1";
  p.name = "Doline \"nord\"\n\x01";
  p.latitude = 45;
  p.longitude = 5.25;
  p.category = "Cat1";
  p.is_open_terrain = false;
  p.created_at = 1700000000;
  // The whole latitude 45 must come out as 45.0 while the integer created_at gets no fraction.
  // Unset optional fields are written as null, not left out.
  EXPECT_EQ(*serialize_synced_point(p),
            R"({"id":"pt1","project_id":"p1","name":"Doline \"nord\"\n\u0001","latitude":45.0,"longitude":5.25,)"
            R"("altitude_m":null,"category":"Cat1","size":null,"factor_sky":null,"factor_wind":null,)"
            R"("factor_slope":null,"factor_snow_cover":null,"factor_forest_cover":null,"is_open_terrain":false,)"
            R"("notes":null,"infoclimat_station_id":null,"romma_station_id":null,"created_at":1700000000})");

  // JSON has no NaN, so the writer puts null. Latitude is required, hence the reader refuses that
  // text: such a point can be written but not read back.
  p.latitude = std::numeric_limits<double>::quiet_NaN();
  auto bytes = serialize_synced_point(p);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"latitude\":null"), std::string::npos);
  EXPECT_FALSE(parse_synced_point(*bytes).ok());
}

TEST(Documents, SeriesMeasurementsOmitAbsentKeys) {
  SyncedSeries s;
  s.id = "s1";
  s.point_id = "pt1";
  s.source_type = "Manual";
  s.role = "Primary";
  s.date_order = "DayFirst";
  SyncedMeasurement only_t{100, 200, 1.5, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  SyncedMeasurement with_h = only_t;
  with_h.h = 80;
  // An infinite value is present but has no JSON form, so its key stays with null, whereas an
  // unset field loses its key. Reading null gives an unset field, so the two cases become one
  // after a round trip.
  with_h.sol = std::numeric_limits<double>::infinity();
  s.measurements = {only_t, with_h};
  const auto bytes = serialize_synced_series(s);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find(R"("measurements":[{"ts":100,"raw":200,"t":1.5},{"ts":100,"raw":200,"t":1.5,"h":80.0,"sol":null}])"),
            std::string::npos)
      << *bytes;
  auto back = parse_synced_series(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->measurements.size(), 2u);
  EXPECT_FALSE(back->measurements[1].sol.has_value());
}

TEST(Documents, ReaderIsStrictAboutKeysAndTypes) {
  // The refusals cover a missing key, a repeated key, a fraction in an integer field and text
  // after the closing brace. Key order is free, and an unknown key is skipped even when it holds
  // an array.
  EXPECT_EQ(parse_synced_project(R"({"id":"p","name":"n","created_at":1})").error(), "missing field `last_opened_at`");
  EXPECT_FALSE(parse_synced_project(R"({"id":"p","id":"q","name":"n","created_at":1,"last_opened_at":2})").ok());
  EXPECT_FALSE(parse_synced_project(R"({"id":"p","name":"n","created_at":1.5,"last_opened_at":2})").ok());
  EXPECT_FALSE(parse_synced_project(R"({"id":"p","name":"n","created_at":1,"last_opened_at":2} x)").ok());
  auto extra = parse_synced_project(R"({"last_opened_at":2,"extra":[1],"created_at":1,"name":"n","id":"p"})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->last_opened_at, 2);
}

TEST(Documents, HashIsSha256Hex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class DocumentsStore : public StoreFixture {};

TEST_F(DocumentsStore, AppliedThenRebuiltGivesTheSameBytes) {
  add_project("p1");
  const std::string point_doc =
      R"({"id":"pt9","project_id":"p1","name":"Creux","latitude":45.0,"longitude":5.5,"altitude_m":1234.5,)"
      R"("category":"Cat2","size":"Gr","factor_sky":"ouvert","factor_wind":null,"factor_slope":null,)"
      R"("factor_snow_cover":null,"factor_forest_cover":null,"is_open_terrain":true,"notes":"n","infoclimat_station_id":null,)"
      R"("romma_station_id":null,"created_at":1700000000})";
  auto p = parse_synced_point(point_doc);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE(apply_synced_point(*db_, *p).ok());
  auto stored = store::load_point(*db_, "pt9");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(serialize_synced_point(synced_point_of(*stored)), point_doc);

  // The source, role and date order here differ from the fallbacks Manual, Primary and DayFirst,
  // so a name lost on the way to the store would show in the rebuilt text.
  const std::string series_doc =
      R"({"id":"s9","point_id":"pt9","source_type":"ElitechImport","role":"Backup","logger_serial":"RC5-1",)"
      R"("imported_at":1700000500,"raw_file_reference":null,"clock_offset_seconds":-3600,"raw_timestamp_was_utc":false,)"
      R"("label":"haut","sample_interval_seconds":600,"date_order":"MonthFirst","date_format_uncertain":true,)"
      R"("data_license":null,"station_id":null,"last_api_fetch_at":1700000600,"content_fingerprint":"abc","measurements":[]})";
  auto s = parse_synced_series(series_doc);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(apply_synced_series(*db_, *s).ok());
  auto series = store::load_series(*db_, "s9");
  ASSERT_TRUE(series.ok());
  EXPECT_EQ(serialize_synced_series(synced_series_of(*series)), series_doc);

  auto projects = store::load_project_summaries(*db_);
  ASSERT_TRUE(projects.ok());
  EXPECT_EQ(serialize_synced_project(synced_project_of(projects->at(0))),
            R"({"id":"p1","name":"Combe","created_at":1700000000,"last_opened_at":1700000100})");
}

TEST_F(DocumentsStore, UnknownNamesFallBackAndOutOfRangeInstantsBecomeEpoch) {
  add_project("p1");
  ASSERT_TRUE(store::upsert_point(*db_, point("pt1", "p1")).ok());
  SyncedSeries s;
  s.id = "s2";
  s.point_id = "pt1";
  s.source_type = "Fax";
  s.role = "Tertiary";
  s.date_order = "YearFirst";
  // This second count lies beyond the accepted range of instants. The same value ends as 0 in
  // imported_at but as NULL in last_api_fetch_at.
  s.imported_at = 1000000000000000;
  s.last_api_fetch_at = 1000000000000000;
  s.measurements = {{1700000000, 1700000000, 2.5, 90.0, {}, {}, {}, {}, {}, {}, {}, {}}};
  ASSERT_TRUE(apply_synced_series(*db_, s).ok());
  EXPECT_EQ(rows("SELECT source_type, role, date_order, imported_at, last_api_fetch_at FROM logger_series WHERE id='s2'"),
            std::vector<std::string>{"Manual|Primary|DayFirst|0|NULL"});
  EXPECT_EQ(rows("SELECT timestamp_utc, temperature_celsius, humidity_percent FROM measurements WHERE series_id='s2'"),
            std::vector<std::string>{"1700000000|2.5|90.0"});

  SyncedPoint bad;
  bad.id = "pt2";
  bad.project_id = "p1";
  bad.name = "x";
  bad.category = "Cat9";
  ASSERT_TRUE(apply_synced_point(*db_, bad).ok());
  EXPECT_EQ(rows("SELECT category, size FROM points WHERE id='pt2'"), std::vector<std::string>{"Cat1|NULL"});
  bad.id = "pt3";
  // A point whose project is not stored is an error, unlike an unknown category, which is replaced
  // and accepted.
  bad.project_id = "absent";
  EXPECT_FALSE(apply_synced_point(*db_, bad).ok());
}

TEST_F(DocumentsStore, RenamedElsewhereKeepsTheLaterLocalOpening) {
  add_project("p1", "Ancien nom");
  // The name comes from the received document, but the stored creation time 1700000000 stays and
  // the later opening wins: 1700000100 over 1700000050. The rebuilt text therefore differs from
  // the received one, and the hash of one cannot stand for the other.
  SyncedProject renamed{"p1", "Nouveau nom", 1600000000, 1700000050};
  const auto received = *serialize_synced_project(renamed);
  ASSERT_TRUE(apply_synced_project(*db_, *parse_synced_project(received)).ok());
  auto projects = store::load_project_summaries(*db_);
  ASSERT_TRUE(projects.ok());
  const auto rebuilt = *serialize_synced_project(synced_project_of(projects->at(0)));
  EXPECT_EQ(rebuilt, R"({"id":"p1","name":"Nouveau nom","created_at":1700000000,"last_opened_at":1700000100})");
  EXPECT_NE(sha256_hex(rebuilt), sha256_hex(received));
}

TEST_F(DocumentsStore, SyncedHashTable) {
  ASSERT_TRUE(store_synced_hash(*db_, "project:a", "h1").ok());
  ASSERT_TRUE(store_synced_hash(*db_, "project:a", "h2").ok());
  ASSERT_TRUE(store_synced_hash(*db_, "point:b", "h3").ok());
  // Storing under an existing key replaces the hash, so h2 is read and not h1. An absent key is a
  // successful load with no value, not an error.
  EXPECT_EQ(*load_synced_hash(*db_, "project:a"), std::optional<std::string>("h2"));
  EXPECT_EQ(*load_synced_hash(*db_, "point:zz"), std::nullopt);
  ASSERT_TRUE(delete_synced_hash(*db_, "point:b").ok());
  EXPECT_EQ(*list_synced_keys(*db_), std::vector<std::string>{"project:a"});
}

}  // namespace
}  // namespace nvs::cloud
