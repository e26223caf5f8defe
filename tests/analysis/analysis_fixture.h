/*
 * Gives the analysis tests a real database file with the application's schema and one project for
 * their points. SetUp opens and migrates the file, then hands the connection to an AppState, and
 * from then on the helpers reach the database through that state. A measurement names its series
 * and a series its point, so tests add them in the order point, series, measurement. expect_golden
 * stands apart and compares a text with a stored file.
 */
#pragma once
// An application state over a migrated database in a scratch folder, with helpers that add
// points, series and measurements by SQL (the triggers keep the aggregates).

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "store/db.h"
#include "store/queries.h"
#include "store/schema.h"
#include "core/time_format.h"
#include "support/sandbox.h"

namespace nvs::analysis::testing {

// The parse result is used unchecked, so the text must be a valid RFC 3339 time; a fraction of a
// second is dropped.
inline std::int64_t at(std::string_view rfc3339) { return parse_utc_rfc3339(rfc3339)->seconds; }

class AnalysisDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = store::open_database_file(dir_.path() / "nvs.db");
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    ASSERT_TRUE(store::migrate_schema(*conn).ok());
    state_ = std::make_shared<AppState>(std::move(*conn));
    exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Projet', 1, 1)");
  }

  void exec(const std::string& sql) {
    auto g = state_->db.lock();
    auto r = g->exec(sql);
    ASSERT_TRUE(r.ok()) << sql << " -> " << r.error().message;
  }

  // Goes through the store's own validation and insert, unlike the series and measurements, which
  // are written as plain SQL.
  void add_point(const std::string& id, const std::string& name, const std::string& category = "Cat1",
                 std::optional<std::string> size = std::nullopt, std::optional<double> altitude = std::nullopt) {
    store::NewPoint f;
    f.project_id = "p";
    f.name = name;
    f.latitude = 45;
    f.longitude = 5;
    f.category = category;
    f.size = std::move(size);
    f.altitude_m = altitude;
    auto p = store::validate_point_input(id, UtcInstant{1000, 0}, f);
    ASSERT_TRUE(p.ok()) << p.error().text();
    ASSERT_TRUE(store::insert_point(state_->db, *p).ok());
  }

  void add_series(const std::string& id, const std::string& point_id, const std::string& source = "ElitechImport",
                  const std::string& role = "Primary") {
    exec("INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES ('" + id + "', '" +
         point_id + "', '" + source + "', '" + role + "', 1)");
  }

  // `extra` holds further column names and `extra_values` their SQL values.
  void add_measurement(const std::string& series_id, std::int64_t t, double celsius, const std::string& extra = "",
                       const std::string& extra_values = "") {
    std::ostringstream sql;
    // The classic locale keeps the point as decimal mark, and 17 digits let a double come back
    // from the text unchanged.
    sql.imbue(std::locale::classic());
    sql.precision(17);
    // Nothing is put between the temperature column and extra, so extra and extra_values must each
    // begin with a comma when given.
    sql << "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius" << extra
        << ") VALUES ('" << series_id << "', " << t << ", " << t << ", " << celsius << extra_values << ")";
    exec(sql.str());
  }

  // One measurement every `step` seconds over [from, to] with a temperature of the instant.
  template <class F>
  void add_run(const std::string& series_id, std::int64_t from, std::int64_t to, std::int64_t step, F celsius) {
    exec("BEGIN");
    // The step must be positive or the loop doesn't end. From 0 to 7200 by 3600 adds three rows.
    for (std::int64_t t = from; t <= to; t += step) add_measurement(series_id, t, celsius(t));
    exec("COMMIT");
  }

  ::nvs::testing::ScratchDir dir_{"nvs-analysis"};
  // Declared after dir_, so it is released before the folder that holds its database file.
  std::shared_ptr<AppState> state_;
};

// Compares with a golden file under tests/analysis/golden; NVS_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(NVS_TEST_SOURCE_DIR) + "/analysis/golden/" + name;
  // Being set is enough, whatever the value, and nothing is compared in that run.
  if (std::getenv("NVS_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(expected, actual) << "golden file " << name;
}

}  // namespace nvs::analysis::testing
