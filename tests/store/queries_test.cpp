/*
 * Runs the store's project, point, series, measurement and settings functions against a migrated
 * SQLite file and checks returned values, error kinds and error texts. The fixture opens a
 * temporary database, migrates it and moves the connection into a Db. Tests then reach it either
 * through functions that take the Db, or by holding a lock guard and working on its Conn. The two
 * routes are not nested: a guard ends with its block before a function taking the Db is called
 * again. Many rows are written as raw SQL with fixed ids and times, parents before children,
 * because foreign keys are enforced.
 */
#include "store/queries.h"

#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "store/schema.h"
#include "store/settings.h"
#include "store_test_util.h"

namespace nvs::store {
namespace {

using testing::exec_ok;
using testing::open_conn;
using testing::rows;
using testing::TempDir;

// Routines that take the lock cannot be handed a connection that is already held.
static_assert(!std::is_convertible_v<Conn&, Db&>);
// Taking the address also requires load_point to have a single overload; adding a second one would
// break this line before the condition is even evaluated.
static_assert(!std::is_invocable_v<decltype(&load_point), Conn&, std::string_view>);
// This one is the opposite kind: it works on the Conn of a guard the caller already holds, so it
// can join the caller's transaction.
static_assert(std::is_invocable_v<decltype(&park_series_timestamps), Conn&, std::string_view>);
static_assert(!std::is_invocable_v<decltype(&park_series_timestamps), Db&, std::string_view>);

// GoogleTest builds a new fixture object for each test, so rows do not carry over from one test to
// the next.
class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    Conn conn = open_conn(dir_.path() / "db");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so db_ is not dereferenced
    // while still null.
    ASSERT_TRUE(migrate_schema(conn).ok());
    db_ = std::make_unique<Db>(std::move(conn));
  }
  // Holds the lock for this one call. A test that already has a guard uses exec_ok on the guard's
  // Conn instead.
  void exec(const std::string& sql) {
    auto g = db_->lock();
    exec_ok(g.conn(), sql);
  }
  // Returns a Cat1 point, a category that needs no size, so it can be inserted as it stands. Tests
  // that need another category change the returned struct and so bypass this validation.
  Point point(const std::string& id, const std::string& project, const std::string& name) {
    NewPoint f;
    f.project_id = project;
    f.name = name;
    f.latitude = 45;
    f.longitude = 5;
    f.category = "Cat1";
    auto p = validate_point_input(id, UtcInstant{1000, 0}, f);
    EXPECT_TRUE(p.ok());
    return *p;
  }
  // Declared before db_ on purpose: members are destroyed in reverse order, so the connection
  // closes before the directory object goes.
  TempDir dir_;
  std::unique_ptr<Db> db_;
};

TEST_F(Queries, ProjectsCreatedListedAndDeleted) {
  auto blank = create_project_record(*db_, "   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(error_detail(blank.error()), "Le nom du projet ne peut pas être vide");
  // The name is stored trimmed, which is also why the three blanks above count as empty.
  auto created = create_project_record(*db_, "  Combe nord  ");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->name, "Combe nord");
  EXPECT_EQ(created->point_count, 0);
  EXPECT_FALSE(created->is_demo);
  EXPECT_EQ(created->created_at, created->last_opened_at);

  // The values are id, name, created_at and last_opened_at. A last opening at 20 seconds after the
  // epoch puts this project behind the one just created, and both times reappear in the JSON
  // below.
  exec("INSERT INTO projects VALUES ('old', 'Ancien', 10, 20)");
  ASSERT_TRUE(insert_point(*db_, point("a", "old", "A")).ok());
  // The demo mark is a settings row keyed by the project id, not a column of projects; this line
  // alone makes is_demo true in the JSON.
  ASSERT_TRUE(set_app_setting(*db_, "demo_project:old", "1").ok());
  auto all = load_project_summaries(*db_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, created->id);  // most recently opened first
  EXPECT_EQ(
      to_json((*all)[1]).dump(),
      R"({"id":"old","name":"Ancien","created_at":"1970-01-01T00:00:10Z","last_opened_at":"1970-01-01T00:00:20Z","point_count":1,"is_demo":true})");

  auto one = load_project_summary(*db_, "old");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->point_count, 1);
  auto missing = load_project_summary(*db_, "nope");
  ASSERT_FALSE(missing.ok());
  ASSERT_TRUE(std::holds_alternative<NotFoundError>(missing.error()));
  EXPECT_EQ(std::get<NotFoundError>(missing.error()).kind, "Projet");
  EXPECT_EQ(std::get<NotFoundError>(missing.error()).id, "nope");

  // An unknown project is not an error here, just 0 deleted rows, whereas delete_point_row and
  // delete_series_row answer with NotFoundError.
  EXPECT_EQ(*delete_project_row(*db_, "nope"), 0);
  EXPECT_EQ(*delete_project_row(*db_, "old"), 1);
  auto gone = load_point(*db_, "a");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(std::get<NotFoundError>(gone.error()).kind, "Point");
}

// The stored text must be exactly "1": "01" would match as a number and "1 " after trimming, yet
// both give false. Each case overwrites the same key, and both ways of reading the flag have to
// agree.
TEST_F(Queries, DemoFlagNeedsExactlyOne) {
  exec("INSERT INTO projects VALUES ('p', 'P', 0, 0)");
  struct Case {
    const char* value;
    bool demo;
  };
  for (const auto& c :
       {Case{"1", true}, Case{"01", false}, Case{"true", false}, Case{"1 ", false}, Case{"", false}}) {
    ASSERT_TRUE(set_app_setting(*db_, demo_project_key("p"), c.value).ok());
    EXPECT_EQ(is_demo_project(*db_, "p"), c.demo) << c.value;
    EXPECT_EQ(load_project_summary(*db_, "p")->is_demo, c.demo) << c.value;
  }
  ASSERT_TRUE(delete_app_setting(*db_, demo_project_key("p")).ok());
  EXPECT_FALSE(is_demo_project(*db_, "p"));
}

TEST_F(Queries, PointsByNameIgnoringAsciiCase) {
  exec("INSERT INTO projects VALUES ('p', 'P', 0, 0), ('q', 'Q', 0, 0)");
  for (auto [id, name] :
       {std::pair{"1", "zone"}, {"2", "Étang"}, {"3", "charlie"}, {"4", "Bravo"}, {"5", "alpha"}})
    ASSERT_TRUE(insert_point(*db_, point(id, "p", name)).ok());
  ASSERT_TRUE(insert_point(*db_, point("6", "q", "autre")).ok());
  exec(
      "INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES "
      "('s1', '3', 'Manual', 'Primary', 1), ('s2', '3', 'Manual', 'Backup', 2)");
  // Only ASCII letters are folded, so "Bravo" falls between "alpha" and "charlie" although an
  // upper-case B has a lower byte than any lower-case letter. "É" starts with byte 0xC3 in UTF-8,
  // above "z" at 0x7A, so "Étang" comes last. Point 6 belongs to project q and must not appear.
  auto list = list_project_points(*db_, "p");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (auto& p : *list) names.push_back(p.name + ":" + std::to_string(p.series_count));
  EXPECT_EQ(names, (std::vector<std::string>{"alpha:0", "Bravo:0", "charlie:2", "zone:0", "Étang:0"}));
  EXPECT_TRUE(list_project_points(*db_, "nothing")->empty());

  // Round trip of every column through insert and load.
  Point full = point("full", "q", "Plein");
  full.altitude_m = 1234.5;
  // Cat3 is accepted only with a size, so this line and the next go together.
  full.category = PointCategory::Cat3;
  full.size = PointSize::Pt;
  full.factor_sky = "ciel";
  full.factor_wind = "vent";
  full.factor_slope = "pente";
  full.factor_snow_cover = "neige";
  full.factor_forest_cover = "forêt";
  full.is_open_terrain = false;
  full.notes = "notes";
  full.infoclimat_station_id = "IC";
  full.romma_station_id = "RO";
  ASSERT_TRUE(insert_point(*db_, full).ok());
  auto back = load_point(*db_, "full");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(to_json(*back).dump(), to_json(full).dump());
}

TEST_F(Queries, InsertPointRefusals) {
  exec("INSERT INTO projects VALUES ('p', 'P', 0, 0)");
  Point p = point("x", "p", "X");
  // Changed after validation, so the size is still absent. The error below carries the rule's own
  // text rather than SQLite's CHECK message: insert_point applies the rule before the table does.
  p.category = PointCategory::Cat3;
  auto rule = insert_point(*db_, p);
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(error_detail(rule.error()), "Un point Cat3 doit obligatoirement porter une taille (Gr ou Pt)");
  // A missing parent project does not become a NotFoundError; the foreign key refuses the row and
  // SQLite's text comes back in a DbError.
  auto orphan = insert_point(*db_, point("y", "no-project", "Y"));
  ASSERT_FALSE(orphan.ok());
  ASSERT_TRUE(std::holds_alternative<DbError>(orphan.error()));
  EXPECT_EQ(error_detail(orphan.error()), "FOREIGN KEY constraint failed");
  ASSERT_TRUE(insert_point(*db_, point("z", "p", "Z")).ok());
  EXPECT_FALSE(insert_point(*db_, point("z", "p", "Z")).ok());
  auto none = delete_point_row(*db_, "nope");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(std::get<NotFoundError>(none.error()).kind, "Point");
  EXPECT_TRUE(delete_point_row(*db_, "z").ok());
}

TEST_F(Queries, SeriesListingCountsAndPeriod) {
  exec("INSERT INTO projects VALUES ('p', 'P', 0, 0)");
  ASSERT_TRUE(insert_point(*db_, point("pt", "p", "Pt")).ok());
  // imported_at decides the listing order, newest first: 200 puts 'new' at index 0 and 100 puts
  // 'old' at index 1.
  exec(
      "INSERT INTO logger_series (id, point_id, source_type, role, imported_at, content_fingerprint) VALUES "
      "('old', 'pt', 'ElitechImport', 'Primary', 100, 'fp'), ('new', 'pt', 'ManualEntry', 'Backup', 200, "
      "NULL)");
  exec(
      "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES "
      "('old', 50, 50, 1), ('old', 3000000, 3000000, 2), ('new', 7, 7, 3)");
  auto list = list_point_series(*db_, "pt");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "new");
  EXPECT_EQ((*list)[1].measurement_count, 2);
  EXPECT_EQ((*list)[1].content_fingerprint, "fp");

  auto period = load_series_period(*db_, "old");
  ASSERT_TRUE(period.ok());
  EXPECT_EQ(period->first->seconds, 50);
  EXPECT_EQ(period->last->seconds, 3000000);

  exec("DELETE FROM measurements WHERE series_id = 'new'");
  auto emptied = load_series(*db_, "new");
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(emptied->measurement_count, 0);
  auto none = load_series_period(*db_, "new");
  EXPECT_FALSE(none->first.has_value());
  EXPECT_FALSE(none->last.has_value());
  // An unknown series gives the same empty period as a series without measurements; only
  // load_series and delete_series_row tell the two apart.
  EXPECT_FALSE(load_series_period(*db_, "ghost")->first.has_value());

  auto missing = delete_series_row(*db_, "ghost");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(std::get<NotFoundError>(missing.error()).kind, "Série");
  EXPECT_EQ(std::get<NotFoundError>(load_series(*db_, "ghost").error()).kind, "Série");
  EXPECT_TRUE(delete_series_row(*db_, "new").ok());

  // The listing reads the month aggregates, not the measurements.
  exec("UPDATE series_months SET n = 40 WHERE series_id = 'old' AND month = 197001");
  // January now says 40, and February still holds 1 because 3000000 seconds falls on 1970-02-04,
  // hence 41 for two stored measurements. 'old' has moved to index 0 since 'new' was deleted.
  EXPECT_EQ(list_point_series(*db_, "pt")->at(0).measurement_count, 41);

  // A bad stored date order fails the whole listing.
  exec("UPDATE logger_series SET date_order = 'YearFirst' WHERE id = 'old'");
  auto bad = list_point_series(*db_, "pt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "ordre de date inconnu en base : « YearFirst »");
}

TEST_F(Queries, CoverageAndOptionalSeriesQuery) {
  exec("INSERT INTO projects VALUES ('p', 'P', 0, 0)");
  ASSERT_TRUE(insert_point(*db_, point("a", "p", "A")).ok());
  ASSERT_TRUE(insert_point(*db_, point("b", "p", "B")).ok());
  exec(
      "INSERT INTO logger_series (id, point_id, source_type, role, imported_at, content_fingerprint) VALUES "
      "('s', 'a', 'Manual', 'Primary', 1, 'fp')");
  // The three instants are noon UTC on 1 May, 1 June and 1 March 2024.
  exec(
      "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES "
      "('s', 1714564800, 0, 1), ('s', 1717243200, 0, 2), ('s', 1709294400, 0, 3)");
  exec("DELETE FROM measurements WHERE timestamp_utc = 1709294400");  // March left at n = 0
  // The emptied March row must not stretch the range, so the first month is 202405 and not 202403.
  // Point b has no series but still gets an entry, with count 0 and no months.
  auto cov = project_point_coverage(*db_, "p");
  ASSERT_TRUE(cov.ok());
  ASSERT_EQ(cov->size(), 2u);
  for (auto& c : *cov) {
    if (c.point_id == "a") {
      EXPECT_EQ(c.measurement_count, 2);
      EXPECT_EQ(c.first_month, 202405);
      EXPECT_EQ(c.last_month, 202406);
    } else {
      EXPECT_EQ(c.measurement_count, 0);
      EXPECT_FALSE(c.first_month.has_value());
    }
  }

  // Taken only now because project_point_coverage takes the lock itself. The statements declared
  // after the guard are destroyed before it.
  auto g = db_->lock();
  auto stmt =
      g->prepare(std::string(kSeriesSelect) + " WHERE s.point_id = ?1 AND s.content_fingerprint = ?2");
  ASSERT_TRUE(stmt.ok());
  auto found = query_optional_series(*stmt, "a", "fp");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->measurement_count, 2);
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the second
  // query depends on this call.
  ASSERT_TRUE(stmt->reset().ok());
  EXPECT_FALSE(query_optional_series(*stmt, "a", "other")->has_value());
  // This statement has one parameter but receives two values; the surplus must surface as an
  // error, not be dropped.
  auto one = g->prepare(std::string(kSeriesSelect) + " WHERE s.point_id = ?1");
  EXPECT_FALSE(query_optional_series(*one, "a", "fp").ok());
}

TEST_F(Queries, MeasurementRowsShareTheirSeriesText) {
  exec("INSERT INTO projects VALUES ('p', 'P', 0, 0)");
  ASSERT_TRUE(insert_point(*db_, point("a", "p", "A")).ok());
  exec(
      "INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES "
      "('s', 'a', 'Manual', 'Primary', 1), ('t', 'a', 'Manual', 'Primary', 1)");
  exec(
      "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius, rain_mm) "
      "VALUES "
      "('s', 10, 20, 1.5, 0.2), ('t', 10, 20, 2, NULL), ('s', 11, 21, 3, NULL)");
  auto g = db_->lock();
  auto stmt = g->prepare("SELECT * FROM measurements ORDER BY id");
  ASSERT_TRUE(stmt.ok());
  auto list = collect_measurement_rows(*stmt);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // Rows 0 and 2 belong to 's' with a row of 't' between them, so sharing must survive a change of
  // series and not just a run of equal ids.
  EXPECT_TRUE((*list)[0].series_id.shares_with((*list)[2].series_id));
  EXPECT_FALSE((*list)[0].series_id.shares_with((*list)[1].series_id));
  EXPECT_EQ((*list)[1].series_id.str(), "t");
  EXPECT_EQ((*list)[0].rain_mm, 0.2);
  EXPECT_EQ((*list)[0].raw_timestamp.seconds, 20);

  // Constants under the names of measurement columns feed in a timestamp too large to accept.
  // Index 2 in the message is timestamp_utc, counted from 0.
  auto out_of_range = g->prepare(
      "SELECT 1 AS id, 's' AS series_id, 99999999999999 AS timestamp_utc, 0 AS raw_timestamp, "
      "1.0 AS temperature_celsius, NULL AS humidity_percent, NULL AS rssi_dbm, NULL AS battery, "
      "NULL AS pressure_hpa, NULL AS wind_avg_kmh, NULL AS wind_gust_kmh, "
      "NULL AS wind_direction_degrees, NULL AS rain_mm, NULL AS solar_radiation");
  auto bad = collect_measurement_rows(*out_of_range);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Integer 99999999999999 out of range at index 2");
}

TEST_F(Queries, SeriesAndMeasurementBindersRoundTrip) {
  exec("INSERT INTO projects VALUES ('p', 'P', 0, 0)");
  ASSERT_TRUE(insert_point(*db_, point("a", "p", "A")).ok());
  LoggerSeries s;
  s.id = "s";
  s.point_id = "a";
  s.source_type = SourceType::InfoclimatApi;
  s.role = SeriesRole::Backup;
  s.logger_serial = "EL";
  s.imported_at = UtcInstant{1714564800, 0};
  s.raw_file_reference = "f.txt";
  s.clock_offset_seconds = -3600;
  s.raw_timestamp_was_utc = true;
  s.label = "L";
  s.sample_interval_seconds = 300;
  s.date_order = DateOrder::MonthFirst;
  s.date_format_uncertain = true;
  s.data_license = "Licence";
  s.station_id = "ST";
  s.last_api_fetch_at = UtcInstant{1714564900, 0};
  s.content_fingerprint = "fp";
  s.dates_unambiguous = true;
  // The numeric values below all differ, so two exchanged bindings would read back as wrong
  // values. The raw time is one hour ahead of UTC, in line with the offset of -3600 above.
  Measurement m;
  m.timestamp_utc = UtcInstant{1714564800, 0};
  m.raw_timestamp = UtcInstant{1714568400, 0};
  m.temperature_celsius = -1.5;
  m.humidity_percent = 90;
  m.rssi_dbm = -80;
  m.battery = 3;
  m.pressure_hpa = 1000;
  m.wind_avg_kmh = 10;
  m.wind_gust_kmh = 20;
  m.wind_direction_degrees = 270;
  m.rain_mm = 1.2;
  m.solar_radiation = 400;
  {
    // The block releases the statements and the guard before load_series takes the lock.
    auto g = db_->lock();
    // The column constant, the 18 placeholders and the order used by bind_series_columns must stay
    // in step; the same holds for the 13 measurement columns below.
    auto ins = g->prepare(
        "INSERT INTO logger_series (" + std::string(kSeriesInsertColumns) +
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
    ASSERT_TRUE(ins.ok());
    ASSERT_TRUE(bind_series_columns(*ins, s).ok());
    ASSERT_TRUE(ins->run().ok());
    auto mins = g->prepare("INSERT INTO measurements (" + std::string(kMeasurementInsertColumns) +
                           ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    ASSERT_TRUE(mins.ok());
    ASSERT_TRUE(bind_measurement_columns(*mins, "s", m).ok());
    ASSERT_TRUE(mins->run().ok());
  }
  // The count is derived on reading and is not among the inserted columns, so the expected value
  // is set by hand to match the single row.
  s.measurement_count = 1;
  auto back = load_series(*db_, "s");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(to_json(*back).dump(), to_json(s).dump());
  auto g = db_->lock();
  auto stmt = g->prepare("SELECT * FROM measurements");
  auto list = collect_measurement_rows(*stmt);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // SQLite assigned the id and the series id went to the binder as a separate argument, so m lacks
  // both until here.
  m.id = (*list)[0].id;
  m.series_id = "s";
  EXPECT_EQ(to_json((*list)[0]).dump(), to_json(m).dump());
}

// Parking gives each row the series' smallest time minus its own id: 1000 - 7 = 993, then 992 and
// 991. The results are distinct and lie below the old times. Without it, shifting row 7 by 60
// seconds would land on row 8's instant and break the unique index.
TEST_F(Queries, ParkSeriesTimestamps) {
  exec("INSERT INTO projects VALUES ('p', 'P', 0, 0)");
  ASSERT_TRUE(insert_point(*db_, point("a", "p", "A")).ok());
  exec(
      "INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES "
      "('s', 'a', 'Manual', 'Primary', 1), ('e', 'a', 'Manual', 'Primary', 1)");
  exec(
      "INSERT INTO measurements (id, series_id, timestamp_utc, raw_timestamp, temperature_celsius) VALUES "
      "(7, 's', 1000, 1000, 1), (8, 's', 1060, 1060, 1), (9, 's', 1120, 1120, 1)");
  auto g = db_->lock();
  auto tx = Transaction::begin(g.conn());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(park_series_timestamps(g.conn(), "s").ok());
  // A series without measurements is accepted and changes nothing.
  ASSERT_TRUE(park_series_timestamps(g.conn(), "e").ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(rows(g.conn(), "SELECT id, timestamp_utc FROM measurements ORDER BY id"),
            (std::vector<std::string>{"7|993", "8|992", "9|991"}));
}

TEST_F(Queries, TransactionRollsBackOnEarlyExit) {
  {
    auto g = db_->lock();
    // Declared after the guard, so it is destroyed first and rolls back while the lock is still
    // held.
    auto tx = Transaction::begin(g.conn());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(set_app_setting(g.conn(), "k", "v").ok());
  }  // no commit
  EXPECT_FALSE(get_app_setting(*db_, "k")->has_value());
}

TEST_F(Queries, SettingsAccessors) {
  EXPECT_FALSE(get_app_setting(*db_, "never")->has_value());
  ASSERT_TRUE(set_app_setting(*db_, "k", "one").ok());
  ASSERT_TRUE(set_app_setting(*db_, "k", "two").ok());
  // The first star opens the Result, the second the optional inside it.
  EXPECT_EQ(**get_app_setting(*db_, "k"), "two");
  {
    auto g = db_->lock();
    EXPECT_EQ(rows(g.conn(), "SELECT COUNT(*) FROM app_settings WHERE key = 'k'"),
              std::vector<std::string>{"1"});
  }
  // An empty value is stored as a value and stays distinct from an absent key.
  ASSERT_TRUE(set_app_setting(*db_, "empty", "").ok());
  EXPECT_EQ(**get_app_setting(*db_, "empty"), "");
  EXPECT_TRUE(delete_app_setting(*db_, "absent").ok());
  EXPECT_TRUE(delete_app_setting(*db_, "k").ok());
  EXPECT_FALSE(get_app_setting(*db_, "k")->has_value());
}

TEST_F(Queries, LockSerialisesThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      // Each thread writes its own 50 keys, so a lost write would leave fewer than the 200 rows
      // counted at the end.
      for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(set_app_setting(*db_, "k" + std::to_string(t) + "_" + std::to_string(i), "v").ok());
    });
  for (auto& th : threads) th.join();
  // A holder that fails by exception leaves the lock free for the next caller.
  try {
    auto held = db_->lock();
    throw std::runtime_error("panne");
  } catch (const std::runtime_error&) {
  }
  auto g = db_->lock();
  EXPECT_EQ(rows(g.conn(), "SELECT COUNT(*) FROM app_settings"), std::vector<std::string>{"200"});
}

}  // namespace
}  // namespace nvs::store
