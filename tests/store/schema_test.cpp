/*
 * Brings SQLite databases from several starting versions up to version 15 and checks the resulting
 * schema, data, version number, messages and settings. build_fixture recreates a database of a
 * given version by running the migration's own steps and adding rows; a test then usually sets
 * user_version and calls migrate_schema. schema_dump and data_dump turn a database into lines of
 * text, so that two states can be compared as a whole: migrated against fresh, failed against
 * stopped earlier, second start against first. The hooks in MigrationOptions collect the messages
 * and make a chosen statement fail.
 */
#include "store/schema.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/aggregates.h"
#include "store_test_util.h"

namespace nvs::store {
namespace {

using testing::exec_ok;
using testing::open_conn;
using testing::rows;
using testing::scalar;
using testing::TempDir;

// Builds a database at `version` with the statements of the steps up to it, then adds rows that
// use the columns of that version.
void build_fixture(Conn& conn, int version) {
  auto steps = run_schema_steps(conn, 0, version);
  // An ASSERT here returns from this helper only; the calling test carries on after recording the
  // failure.
  ASSERT_TRUE(steps.ok()) << error_detail(steps.error());
  // At version 0 no step has created a table yet, so there is nothing to insert into.
  if (version == 0) return;
  exec_ok(conn, "INSERT INTO projects VALUES ('p1', 'Combe', 100, 200)");
  // Cat3 comes with a size because the final points table refuses it without one, and this row has
  // to survive to version 15.
  exec_ok(conn,
          "INSERT INTO points (id, project_id, name, latitude, longitude, altitude_m, category, size, notes, "
          "created_at)"
          " VALUES ('pt1', 'p1', 'Trou', 45.1, 5.5, 1200.5, 'Cat3', 'Gr', 'note', 300)");
  exec_ok(
      conn,
      "INSERT INTO logger_series (id, point_id, source_type, role, logger_serial, imported_at, label,"
      " sample_interval_seconds) VALUES ('s1', 'pt1', 'ElitechImport', 'Primary', 'EL1', 400, 'été', 600)");
  // Id 2 is left out for the duplicate that the version 2 fixture adds below. The time of -10 puts
  // one measurement before the epoch, which tests how days and months are rounded for negative
  // values.
  exec_ok(conn,
          "INSERT INTO measurements (id, series_id, timestamp_utc, raw_timestamp, temperature_celsius,"
          " humidity_percent) VALUES (1, 's1', 1000, 1000, 20.5, 50), (3, 's1', 90000, 90000, 15, NULL),"
          " (4, 's1', -10, -10, -3.25, NULL)");
  // Such a duplicate can exist only before step 3, which adds the unique index; a later fixture
  // would have this insert refused.
  if (version == 2) {
    // Same series and instant twice: step 3 keeps the smaller id.
    exec_ok(conn,
            "INSERT INTO measurements (id, series_id, timestamp_utc, raw_timestamp, temperature_celsius)"
            " VALUES (2, 's1', 1000, 1000, 99)");
    // Moves both columns away from their defaults, DayFirst and 0, so that the migration test can
    // tell kept values from refilled ones.
    exec_ok(conn, "UPDATE logger_series SET date_order = 'MonthFirst', date_format_uncertain = 1");
  }
  // The blocks add up: a version 9 fixture also receives the rows meant for versions 4 and 6.
  // MigratesWithDataIntact checks them with the same thresholds, so the two have to change
  // together.
  if (version >= 4) {
    exec_ok(conn,
            "UPDATE logger_series SET content_fingerprint = 'nvs-fp-1:abc', station_id = 'ST', "
            "data_license = 'Licence', last_api_fetch_at = 500");
    exec_ok(conn, "UPDATE measurements SET rssi_dbm = -70, battery = 3.1 WHERE id = 1");
    exec_ok(conn, "INSERT INTO app_settings VALUES ('user_name', 'Léa')");
  }
  if (version >= 6) {
    exec_ok(conn,
            "INSERT INTO logger_series (id, point_id, source_type, role, imported_at) "
            "VALUES ('s2', 'pt1', 'RommaImport', 'Backup', 450)");
    exec_ok(conn,
            "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius, "
            "pressure_hpa, rain_mm) VALUES ('s2', 2000, 2000, 1.5, 1013.2, 0.4)");
    // There is no WHERE clause, but pt2 is inserted only further down, so pt1 alone gets the
    // station ids.
    exec_ok(conn, "UPDATE points SET romma_station_id = 'R42', infoclimat_station_id = 'IC7'");
  }
  if (version >= 9) {
    exec_ok(conn,
            "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) "
            "VALUES ('pt2', 'p1', 'Col du Rousset', 44.8, 5.4, 'Col', 310)");
    exec_ok(conn,
            "INSERT INTO logger_series (id, point_id, source_type, role, imported_at) "
            "VALUES ('s3', 'pt2', 'ManualEntry', 'Primary', 460)");
    exec_ok(conn,
            "INSERT INTO logger_series (id, point_id, source_type, role, imported_at) "
            "VALUES ('s4', 'pt2', 'ElitechDirect', 'Primary', 470)");
    exec_ok(conn,
            "INSERT INTO issued_shares VALUES ('ABC123', 'p1', 'points', 1, 0, 0, 10, 20, 'tok', NULL)");
    // Only key and hash are named; the two remaining columns stay NULL and are expected as NULL
    // after migration.
    exec_ok(conn, "INSERT INTO cloud_synced_hashes (key, hash) VALUES ('k', 'h')");
  }
}

// The sql column holds the text of each CREATE statement, so equality is strict: a rebuilt table
// must be worded like a newly created one, not merely have the same columns.
std::vector<std::string> schema_dump(Conn& conn) {
  return rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

// The data of every table (month versions left out: the fills stamp them with the clock).
std::vector<std::string> data_dump(Conn& conn) {
  std::vector<std::string> out;
  // Table names come from the database itself, so a new table is included without a change here,
  // provided it has at least two columns for the ORDER BY below.
  for (auto& table : rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    std::string select =
        table == "series_months" ? "SELECT series_id, month, n FROM series_months" : "SELECT * FROM " + table;
    // Sorting makes the dump independent of storage order. One column is enough for tables keyed
    // by id, while series_days and series_months need both parts of their key.
    for (auto& r : rows(conn, select + " ORDER BY 1, 2")) out.push_back(table + ": " + r);
  }
  return out;
}

std::int64_t user_version(Conn& conn) {
  auto v = read_user_version(conn);
  EXPECT_TRUE(v.ok());
  // No test expects -1 as a version, so a failed read cannot pass for a valid one.
  return v.ok() ? *v : -1;
}

// The hook keeps a reference to the vector, so the vector must outlive the options. Lines are
// appended and not cleared between runs.
MigrationOptions collecting(std::vector<std::string>& lines) {
  MigrationOptions o;
  o.info = [&lines](std::string_view l) { lines.emplace_back(l); };
  return o;
}

TEST(Schema, FreshFileReachesVersion15WithTheFullSchema) {
  TempDir dir;
  Conn conn = open_conn(dir.path() / "nivaloe.sqlite3");
  std::vector<std::string> lines;
  ASSERT_TRUE(migrate_schema(conn, collecting(lines)).ok());
  // A new file has no rows to repair, so the migration has nothing to report.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(user_version(conn), 15);
  // Names starting with sqlite_autoindex are left out because SQLite creates those indexes itself
  // for keys and unique constraints.
  EXPECT_EQ(rows(conn,
                 "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' "
                 "ORDER BY type, name"),
            (std::vector<std::string>{"index idx_measurements_corrected",
                                      "index idx_measurements_series_ts_unique",
                                      "index idx_points_project",
                                      "index idx_series_days_stale",
                                      "index idx_series_point",
                                      "index idx_series_point_fingerprint",
                                      "table app_settings",
                                      "table cloud_synced_hashes",
                                      "table issued_shares",
                                      "table logger_series",
                                      "table measurements",
                                      "table points",
                                      "table projects",
                                      "table series_days",
                                      "table series_months",
                                      "trigger trg_jours_ajout",
                                      "trigger trg_jours_modif",
                                      "trigger trg_jours_retrait",
                                      "trigger trg_mesures_ajout",
                                      "trigger trg_mesures_modif",
                                      "trigger trg_mesures_retrait"}));
  // Each column becomes "name type notnull default pk", with "-" for no default. For example
  // "clock_offset_seconds INTEGER 1 0 0" is NOT NULL, defaults to 0 and is outside the key. The
  // last number is the place in the primary key, so series_days shows 1 for series_id and 2 for
  // day.
  auto columns = [&](const std::string& t) {
    return rows(
        conn,
        "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || COALESCE(dflt_value, '-') || ' ' || pk"
        " FROM pragma_table_info('" +
            t + "') ORDER BY cid");
  };
  // Sorting by cid makes the position of a column part of the check. It matters to inserts that
  // name no columns and to SELECT *; columns added with ALTER TABLE go to the end.
  EXPECT_EQ(columns("points"),
            (std::vector<std::string>{
                "id TEXT 0 - 1", "project_id TEXT 1 - 0", "name TEXT 1 - 0", "latitude REAL 1 - 0",
                "longitude REAL 1 - 0", "altitude_m REAL 0 - 0", "category TEXT 1 - 0", "size TEXT 0 - 0",
                "factor_sky TEXT 0 - 0", "factor_wind TEXT 0 - 0", "factor_slope TEXT 0 - 0",
                "factor_snow_cover TEXT 0 - 0", "factor_forest_cover TEXT 0 - 0",
                "is_open_terrain INTEGER 0 - 0", "notes TEXT 0 - 0", "created_at INTEGER 1 - 0",
                "infoclimat_station_id TEXT 0 - 0", "romma_station_id TEXT 0 - 0"}));
  EXPECT_EQ(columns("logger_series"),
            (std::vector<std::string>{
                "id TEXT 0 - 1", "point_id TEXT 1 - 0", "source_type TEXT 1 - 0", "role TEXT 1 - 0",
                "logger_serial TEXT 0 - 0", "imported_at INTEGER 1 - 0", "raw_file_reference TEXT 0 - 0",
                "clock_offset_seconds INTEGER 1 0 0", "raw_timestamp_was_utc INTEGER 1 0 0",
                "label TEXT 0 - 0", "sample_interval_seconds INTEGER 0 - 0", "date_order TEXT 1 'DayFirst' 0",
                "date_format_uncertain INTEGER 1 0 0", "data_license TEXT 0 - 0", "station_id TEXT 0 - 0",
                "last_api_fetch_at INTEGER 0 - 0", "content_fingerprint TEXT 0 - 0",
                "dates_unambiguous INTEGER 1 0 0"}));
  EXPECT_EQ(columns("measurements"),
            (std::vector<std::string>{
                "id INTEGER 0 - 1", "series_id TEXT 1 - 0", "timestamp_utc INTEGER 1 - 0",
                "raw_timestamp INTEGER 1 - 0", "temperature_celsius REAL 1 - 0",
                "humidity_percent REAL 0 - 0", "rssi_dbm REAL 0 - 0", "battery REAL 0 - 0",
                "pressure_hpa REAL 0 - 0", "wind_avg_kmh REAL 0 - 0", "wind_gust_kmh REAL 0 - 0",
                "wind_direction_degrees REAL 0 - 0", "rain_mm REAL 0 - 0", "solar_radiation REAL 0 - 0",
                "corrected_at INTEGER 0 - 0"}));
  EXPECT_EQ(
      columns("series_days"),
      (std::vector<std::string>{"series_id TEXT 1 - 1", "day INTEGER 1 - 2", "n INTEGER 1 - 0",
                                "t_sum REAL 1 - 0", "t_min REAL 1 - 0", "t_max REAL 1 - 0",
                                "first_ts INTEGER 1 - 0", "last_ts INTEGER 1 - 0", "stale INTEGER 1 0 0"}));
  EXPECT_EQ(columns("series_months"), (std::vector<std::string>{"series_id TEXT 1 - 1", "month INTEGER 1 - 2",
                                                                "n INTEGER 1 0 0", "version INTEGER 1 0 0"}));
  // Origin 'c' keeps the indexes made by CREATE INDEX and drops those behind primary keys. The
  // output is name:unique:partial, so the fingerprint index is partial but not unique: it does not
  // itself refuse two series with the same fingerprint on one point.
  EXPECT_EQ(scalar(conn,
                   "SELECT group_concat(name || ':' || \"unique\" || ':' || partial, ',') FROM "
                   "pragma_index_list('logger_series') WHERE origin = 'c'"),
            "idx_series_point_fingerprint:0:1,idx_series_point:0:0");
  // In a WITHOUT ROWID table the rows are stored in primary key order, here by series and then by
  // day or month.
  EXPECT_EQ(scalar(conn,
                   "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('series_days','series_months') "
                   "AND sql LIKE '%WITHOUT ROWID%'"),
            "2");
  // Foreign keys of the final tables.
  EXPECT_EQ(
      rows(
          conn,
          "SELECT m.name || '>' || f.\"table\" || '.' || f.\"to\" || ' ' || f.on_delete FROM sqlite_master m,"
          " pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY 1"),
      (std::vector<std::string>{"issued_shares>projects.id SET NULL", "logger_series>points.id CASCADE",
                                "measurements>logger_series.id CASCADE", "points>projects.id CASCADE",
                                "series_days>logger_series.id CASCADE",
                                "series_months>logger_series.id CASCADE"}));

  // A second start changes nothing.
  auto before = data_dump(conn);
  auto schema = schema_dump(conn);
  ASSERT_TRUE(migrate_schema(conn, collecting(lines)).ok());
  EXPECT_EQ(data_dump(conn), before);
  EXPECT_EQ(schema_dump(conn), schema);
}

TEST(Schema, TableChecksEnforceTheCategorySizeRule) {
  TempDir dir;
  Conn conn = open_conn(dir.path() / "db");
  ASSERT_TRUE(migrate_schema(conn).ok());
  exec_ok(conn, "INSERT INTO projects VALUES ('p', 'P', 0, 0)");
  struct Case {
    const char* category;
    const char* size;  // SQL literal
    bool accepted;
  };
  // As listed, Cat1, Col and Versants take no size, Cat2 takes none or 'Gr', and Cat3 and Cat4
  // require one. An unknown category or size is refused too.
  const Case cases[] = {
      {"Cat1", "NULL", true},      {"Cat1", "'Gr'", false}, {"Cat1", "'Pt'", false},
      {"Cat2", "NULL", true},      {"Cat2", "'Gr'", true},  {"Cat2", "'Pt'", false},
      {"Cat3", "NULL", false},     {"Cat3", "'Gr'", true},  {"Cat3", "'Pt'", true},
      {"Cat4", "NULL", false},     {"Cat4", "'Pt'", true},  {"Col", "NULL", true},
      {"Col", "'Gr'", false},      {"Col", "'Pt'", false},  {"Versants", "NULL", true},
      {"Versants", "'Pt'", false}, {"Cat5", "NULL", false}, {"Cat3", "'XL'", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each attempt gets a new id, so a refusal cannot come from the primary key.
    std::string sql =
        "INSERT INTO points (id, project_id, name, latitude, longitude, category, size, created_at) "
        "VALUES ('x" +
        std::to_string(n++) + "', 'p', 'n', 0, 0, '" + c.category + "', " + c.size + ", 0)";
    // Called directly rather than through exec_ok because failure is an expected outcome; the
    // message then confirms that a CHECK refused the row and not another constraint.
    auto r = conn.exec(sql);
    EXPECT_EQ(r.ok(), c.accepted) << c.category << " " << c.size;
    if (!r.ok()) {
      EXPECT_NE(r.error().message.find("CHECK constraint failed"), std::string::npos);
    }
  }
}

// With no info hook set, the migration's messages go to standard output.
TEST(Schema, DuplicateLineGoesToStandardOutput) {
  TempDir dir;
  Conn conn = open_conn(dir.path() / "db");
  build_fixture(conn, 2);
  exec_ok(conn, "PRAGMA user_version = 2");
  ::testing::internal::CaptureStdout();
  auto r = migrate_schema(conn);
  // Fetching the text also ends the capture. It comes before the ASSERT, which would otherwise
  // leave the test with standard output still redirected.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out,
            "[nvs] migration v3 : 1 mesure(s) en double supprimée(s) (même série, même instant) avant la "
            "pose de la "
            "contrainte d'unicité.\n");
  // Row 1 with 20.5 is kept and row 2 with 99 is gone.
  EXPECT_EQ(scalar(conn, "SELECT temperature_celsius FROM measurements WHERE timestamp_utc = 1000"), "20.5");
}

TEST(Schema, DeletingAProjectCascadesAndReleasesShares) {
  TempDir dir;
  Conn conn = open_conn(dir.path() / "db");
  build_fixture(conn, 9);
  ASSERT_TRUE(migrate_schema(conn).ok());
  // Makes sure there are day rows to lose; otherwise the zero expected after the deletion would
  // prove nothing.
  EXPECT_NE(scalar(conn, "SELECT COUNT(*) FROM series_days"), "0");
  exec_ok(conn, "DELETE FROM projects WHERE id = 'p1'");
  // Deleting measurements alone leaves their day rows behind, marked stale, so an empty
  // series_days shows that the deletion of the series reached that table as well.
  for (const char* table : {"points", "logger_series", "measurements", "series_months", "series_days"})
    EXPECT_EQ(scalar(conn, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  // The share outlives its project: the row remains and only its reference becomes NULL.
  EXPECT_EQ(scalar(conn, "SELECT COALESCE(project_id, 'NULL') FROM issued_shares"), "NULL");
}

// expected_lines holds the messages in the order they are reported; an empty list means a silent
// migration.
struct FixtureCase {
  int version;
  std::vector<std::string> expected_lines;
};

class SchemaFromFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(SchemaFromFixture, MigratesWithDataIntact) {
  const auto& param = GetParam();
  TempDir dir;
  Conn conn = open_conn(dir.path() / "db");
  build_fixture(conn, param.version);
  exec_ok(conn, "PRAGMA user_version = " + std::to_string(param.version));
  std::vector<std::string> lines;
  auto r = migrate_schema(conn, collecting(lines));
  ASSERT_TRUE(r.ok()) << error_detail(r.error());
  EXPECT_EQ(lines, param.expected_lines);
  EXPECT_EQ(user_version(conn), 15);
  EXPECT_EQ(scalar(conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(rows(conn, "PRAGMA foreign_key_check"), std::vector<std::string>{});

  // Same schema as a database created fresh.
  Conn fresh = open_conn(dir.path() / "fresh");
  ASSERT_TRUE(migrate_schema(fresh).ok());
  EXPECT_EQ(schema_dump(conn), schema_dump(fresh));
  // The version 0 fixture holds no rows, so the data checks below do not apply to it.
  if (param.version == 0) return;
  // No value of an older store counts as corrected by hand.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM measurements WHERE corrected_at IS NOT NULL"), "0");

  EXPECT_EQ(rows(conn, "SELECT * FROM projects"), std::vector<std::string>{"p1|Combe|100|200"});
  EXPECT_EQ(rows(conn,
                 "SELECT id, name, latitude, longitude, altitude_m, category, size, notes, created_at "
                 "FROM points WHERE id = 'pt1'"),
            std::vector<std::string>{"pt1|Trou|45.1|5.5|1200.5|Cat3|Gr|note|300"});
  // Joining with || gives NULL as soon as one part is NULL, so a single lost value makes the whole
  // comparison fail. Only the version 2 fixture changed the date columns; the other versions show
  // the defaults.
  EXPECT_EQ(
      scalar(conn,
             "SELECT id || '|' || source_type || '|' || role || '|' || logger_serial || '|' || "
             "imported_at || '|' || label || '|' || sample_interval_seconds || '|' || date_order || '|' || "
             "date_format_uncertain FROM logger_series WHERE id = 's1'"),
      param.version == 2 ? "s1|ElitechImport|Primary|EL1|400|été|600|MonthFirst|1"
                         : "s1|ElitechImport|Primary|EL1|400|été|600|DayFirst|0");
  // Id 2 is missing in every case: step 3 removes it from the version 2 fixture and the others
  // never had it. The 50 reads back as 50.0 because the column is REAL.
  EXPECT_EQ(rows(conn,
                 "SELECT id, timestamp_utc, temperature_celsius, humidity_percent FROM measurements "
                 "WHERE series_id = 's1' ORDER BY id"),
            (std::vector<std::string>{"1|1000|20.5|50.0", "3|90000|15.0|NULL", "4|-10|-3.25|NULL"}));
  // Aggregates filled from the measurements.
  EXPECT_EQ(rows(conn, "SELECT month, n FROM series_months WHERE series_id = 's1' ORDER BY month"),
            (std::vector<std::string>{"196912|1", "197001|2"}));
  // Days are counted from the epoch and rounded down: -10 falls in day -1, 1000 in day 0 and 90000
  // in day 1, since a day has 86400 seconds. Each day holds one value, so sum, minimum and maximum
  // are equal. For version 2, n = 1 on day 0 also shows that the duplicate was not counted.
  EXPECT_EQ(rows(conn,
                 "SELECT day, n, t_sum, t_min, t_max, first_ts, last_ts, stale FROM series_days "
                 "WHERE series_id = 's1' ORDER BY day"),
            (std::vector<std::string>{"-1|1|-3.25|-3.25|-3.25|-10|-10|0", "0|1|20.5|20.5|20.5|1000|1000|0",
                                      "1|1|15.0|15.0|15.0|90000|90000|0"}));
  if (param.version >= 4) {
    EXPECT_EQ(scalar(conn,
                     "SELECT content_fingerprint || station_id || data_license || last_api_fetch_at "
                     "FROM logger_series WHERE id = 's1'"),
              "nvs-fp-1:abcSTLicence500");
    EXPECT_EQ(scalar(conn, "SELECT rssi_dbm || '/' || battery FROM measurements WHERE id = 1"), "-70.0/3.1");
    EXPECT_EQ(scalar(conn, "SELECT value FROM app_settings WHERE key = 'user_name'"), "Léa");
  }
  if (param.version >= 6) {
    EXPECT_EQ(scalar(conn, "SELECT source_type || role FROM logger_series WHERE id = 's2'"),
              "RommaImportBackup");
    EXPECT_EQ(scalar(conn, "SELECT pressure_hpa || '/' || rain_mm FROM measurements WHERE series_id = 's2'"),
              "1013.2/0.4");
    EXPECT_EQ(scalar(conn, "SELECT romma_station_id || infoclimat_station_id FROM points WHERE id = 'pt1'"),
              "R42IC7");
  }
  if (param.version >= 9) {
    EXPECT_EQ(scalar(conn, "SELECT category || COALESCE(size, '-') FROM points WHERE id = 'pt2'"), "Col-");
    EXPECT_EQ(scalar(conn, "SELECT source_type FROM logger_series WHERE id = 's3'"), "ManualEntry");
    // RC-5 series are known to have no day/month order; text imports cannot be told. A store that
    // had the column already keeps what its series say.
    EXPECT_EQ(rows(conn, "SELECT id, dates_unambiguous FROM logger_series ORDER BY id"),
              (std::vector<std::string>{"s1|0", "s2|0", "s3|0", param.version >= 14 ? "s4|0" : "s4|1"}));
    EXPECT_EQ(rows(conn, "SELECT * FROM issued_shares"),
              std::vector<std::string>{"ABC123|p1|points|1|0|0|10|20|tok|NULL"});
    EXPECT_EQ(rows(conn, "SELECT * FROM cloud_synced_hashes"), std::vector<std::string>{"k|h|NULL|NULL"});
  }
  if (param.version == 2) {
    // The unique index now refuses a second row at the same instant.
    EXPECT_FALSE(
        conn.exec("INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) "
                  "VALUES ('s1', 1000, 1000, 1)")
            .ok());
  }
}

// Version 2 is the only case with a message because only its fixture holds a duplicate. The last
// argument names the cases v0, v2 and so on; GoogleTest requires unique names, so a version can be
// listed once.
INSTANTIATE_TEST_SUITE_P(
    Versions, SchemaFromFixture,
    ::testing::Values(
        FixtureCase{0, {}},
        FixtureCase{2,
                    {"[nvs] migration v3 : 1 mesure(s) en double supprimée(s) (même série, même instant) "
                     "avant la pose de la contrainte d'unicité."}},
        FixtureCase{4, {}}, FixtureCase{6, {}}, FixtureCase{9, {}}, FixtureCase{11, {}}, FixtureCase{12, {}},
        FixtureCase{13, {}}, FixtureCase{14, {}}),
    [](const ::testing::TestParamInfo<FixtureCase>& p) { return "v" + std::to_string(p.param.version); });

// Statement counts of each step and block, from an unhindered run.
std::map<int, int> statement_counts(const std::filesystem::path& file, int version) {
  // Runs on a file of its own, so counting leaves the databases used for the failure runs
  // untouched.
  Conn conn = open_conn(file);
  build_fixture(conn, version);
  exec_ok(conn, "PRAGMA user_version = " + std::to_string(version));
  std::map<int, int> counts;
  MigrationOptions o;
  o.info = [](std::string_view) {};
  // Called before each statement with its step and an index from 0; returning nullopt lets the
  // statement run. The highest index plus one is the count: indexes 0, 1 and 2 give 3.
  o.before_statement = [&](int step, int statement) -> std::optional<DbError> {
    counts[step] = std::max(counts[step], statement + 1);
    return std::nullopt;
  };
  EXPECT_TRUE(migrate_schema(conn, o).ok());
  return counts;
}

TEST(Schema, FailureInsideAStepLeavesThePreviousVersionAndTheNextStartSucceeds) {
  for (int version : {0, 2, 4, 6, 9}) {
    TempDir dir;
    // Counts are measured for each fixture rather than written down, so a step that gains a
    // statement needs no change here.
    auto counts = statement_counts(dir.path() / "count", version);
    int run = 0;
    for (auto [step, count] : counts) {
      SCOPED_TRACE("fixture v" + std::to_string(version) + ", step " + std::to_string(step));
      auto options_failing_at = [](int fail_step, int fail_statement) {
        MigrationOptions o;
        o.info = [](std::string_view) {};
        // Captures by value because the hook is called after this function has returned and its
        // parameters are gone.
        o.before_statement = [=](int s, int k) -> std::optional<DbError> {
          if (s == fail_step && k == fail_statement) return DbError{1, "panne simulée"};
          return std::nullopt;
        };
        return o;
      };
      // Reference: stopped before the step's first statement.
      Conn reference = open_conn(dir.path() / ("ref" + std::to_string(run)));
      build_fixture(reference, version);
      exec_ok(reference, "PRAGMA user_version = " + std::to_string(version));
      // Index 0 fails before anything in this step has run, so the reference shows the state left
      // by the work that came before it.
      ASSERT_FALSE(migrate_schema(reference, options_failing_at(step, 0)).ok());

      // The counter advances here, after the reference has used it, so ref0 and db0 belong to the
      // same round.
      Conn conn = open_conn(dir.path() / ("db" + std::to_string(run++)));
      build_fixture(conn, version);
      exec_ok(conn, "PRAGMA user_version = " + std::to_string(version));
      // Stops halfway: with 7 statements the failure comes at index 3, after three have run, and
      // those three must be undone. With a single statement the index is 0, the same point as in
      // the reference.
      auto failed = migrate_schema(conn, options_failing_at(step, count / 2));
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(error_detail(failed.error()), "panne simulée");
      // A failure in step 5, for example, must leave version 4. Keys that are not above 0 have no
      // version of their own and rely on the comparison with the reference.
      if (step > 0) {
        EXPECT_EQ(user_version(conn), step - 1);
      }
      EXPECT_EQ(user_version(conn), user_version(reference));
      EXPECT_EQ(schema_dump(conn), schema_dump(reference));
      EXPECT_EQ(data_dump(conn), data_dump(reference));
      // The setting belongs to the connection, so a failed run that left it off would let later
      // writes on this connection break references.
      EXPECT_EQ(scalar(conn, "PRAGMA foreign_keys"), "1");

      // No statement has index -1, so this hook never fails. The same connection is used again,
      // which shows that the failed run left no transaction open on it.
      auto again = migrate_schema(conn, options_failing_at(0, -1));
      ASSERT_TRUE(again.ok()) << error_detail(again.error());
      EXPECT_EQ(user_version(conn), 15);
    }
  }
}

TEST(Schema, OrphanRowsStopTheRebuildStepsAndChangeNothing) {
  struct Case {
    int version;
    const char* orphan_sql;
    const char* message;
  };
  // Each case starts one version before the step named in its message, so that step is the first
  // to run. The second and third cases have one orphan and the first has two, which the message
  // must count.
  const Case cases[] = {
      {4,
       "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) "
       "VALUES ('ghost', 5, 5, 1), ('ghost', 6, 6, 1)",
       "Migration v5 interrompue : 2 mesure(s) ont perdu leur série pendant la reconstruction de "
       "`logger_series`. "
       "La base n'a pas été mise à jour ; restaurez une sauvegarde avant de réessayer."},
      {5,
       "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) "
       "VALUES ('ghost', 5, 5, 1)",
       "Migration v6 interrompue : 1 mesure(s) ont perdu leur série pendant la reconstruction de "
       "`logger_series`. "
       "La base n'a pas été mise à jour ; restaurez une sauvegarde avant de réessayer."},
      {6,
       "INSERT INTO logger_series (id, point_id, source_type, role, imported_at) "
       "VALUES ('lost', 'nowhere', 'Manual', 'Primary', 1)",
       "Migration v7 interrompue : 1 série(s) ont perdu leur point pendant la reconstruction de `points`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    Conn conn = open_conn(dir.path() / "db");
    build_fixture(conn, c.version);
    // Orphans can be inserted only while enforcement is off. It is switched back on before the
    // migration, so the value of 1 checked in the loop is the state that migrate_schema has to
    // restore.
    exec_ok(conn, "PRAGMA foreign_keys = OFF");
    exec_ok(conn, c.orphan_sql);
    exec_ok(conn, "PRAGMA foreign_keys = ON");
    exec_ok(conn, "PRAGMA user_version = " + std::to_string(c.version));
    auto schema = schema_dump(conn);
    auto data = data_dump(conn);
    // The second attempt must fail in exactly the same way: a first failure may neither remove the
    // orphans nor advance the version.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = migrate_schema(conn);
      ASSERT_FALSE(r.ok());
      ASSERT_TRUE(std::holds_alternative<OtherError>(r.error()));
      EXPECT_EQ(error_detail(r.error()), c.message);
      EXPECT_EQ(user_version(conn), c.version);
      EXPECT_EQ(schema_dump(conn), schema);
      EXPECT_EQ(data_dump(conn), data);
      EXPECT_EQ(scalar(conn, "PRAGMA foreign_keys"), "1");
    }
  }
}

TEST(Schema, NewerVersionIsKeptAndTheEveryStartBlocksStillRun) {
  TempDir dir;
  Conn conn = open_conn(dir.path() / "db");
  build_fixture(conn, 9);
  ASSERT_TRUE(migrate_schema(conn).ok());
  // One above the highest version the migration knows, as if a newer application had written the
  // file.
  exec_ok(conn, "PRAGMA user_version = 16");
  // Damages the database in two ways that no numbered step would repair at this version: a missing
  // trigger and an empty month table. Both must be back after the next start.
  exec_ok(conn, "DROP TRIGGER trg_jours_ajout");
  exec_ok(conn, "DELETE FROM series_months");
  std::vector<std::string> lines;
  ASSERT_TRUE(migrate_schema(conn, collecting(lines)).ok());
  // Lowering the number to 15 would hide from the newer application that its own steps had already
  // run.
  EXPECT_EQ(user_version(conn), 16);
  EXPECT_EQ(lines,
            std::vector<std::string>{"[nvs] base de données en version 16, plus récente que celle de cette "
                                     "application (15) : son numéro de version est laissé tel quel."});
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_jours_ajout'"), "1");
  // Compares totals rather than a fixed number, so rows added to the fixture do not break this
  // check.
  EXPECT_EQ(scalar(conn, "SELECT SUM(n) FROM series_months"),
            scalar(conn, "SELECT COUNT(*) FROM measurements"));
}

TEST(Schema, OpenStoreCreatesPrivateFolderAndFileWithThePragmas) {
  TempDir dir;
  // Neither of the two folder levels exists yet, so open_store has to create both.
  auto data = dir.path() / "data" / "nivaloe";
  auto conn = open_store(data, "nivaloe.sqlite3");
  ASSERT_TRUE(conn.ok()) << error_detail(conn.error());
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / "nivaloe.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(scalar(*conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*conn, "PRAGMA foreign_keys"), "1");
  // Most of these settings belong to the connection and are not stored in the file, so they are
  // read on the connection that open_store returned. In SQLite's terms, synchronous 1 is NORMAL
  // and temp_store 2 is MEMORY; a negative cache_size is in KiB, so -16384 means 16 MiB, and the
  // mmap_size is 256 MiB.
  EXPECT_EQ(scalar(*conn, "PRAGMA synchronous"), "1");
  EXPECT_EQ(scalar(*conn, "PRAGMA cache_size"), "-16384");
  EXPECT_EQ(scalar(*conn, "PRAGMA temp_store"), "2");
  EXPECT_EQ(scalar(*conn, "PRAGMA mmap_size"), "268435456");
  EXPECT_EQ(scalar(*conn, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(user_version(*conn), 15);
  // A write creates the journal files with the file's own mode.
  exec_ok(*conn, "INSERT INTO app_settings VALUES ('k', 'v')");
  // Checked while the connection is open, since SQLite normally deletes the WAL file when the last
  // connection closes.
  ASSERT_EQ(::stat((data / "nivaloe.sqlite3-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace nvs::store
