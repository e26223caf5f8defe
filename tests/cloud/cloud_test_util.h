#pragma once
// Helpers of the cloud tests: a migrated store in a scratch folder and small records to put in it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/protector.h"
#include "store/db.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/series_writes.h"
#include "store/store_test_util.h"
#include "support/sandbox.h"

namespace nvs::cloud::testing {

// A migrated store in its own scratch folder (a second device in the account tests).
class TestStore {
 public:
  TestStore() {
    auto conn = store::open_database_file(dir_.path() / "nivaloe.db");
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(store::migrate_schema(*conn).ok());
    db_ = std::make_unique<store::Db>(std::move(*conn));
  }

  // Every row of a query, columns joined by '|', NULL as "NULL" (none and a test failure when the
  // query does not prepare).
  std::vector<std::string> rows(const std::string& sql) {
    auto g = db_->lock();
    auto stmt = g->prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    if (!stmt) return {};
    return store::testing::statement_rows(*stmt);
  }

  void add_project(const std::string& id, const std::string& name = "Combe") {
    ASSERT_TRUE(store::upsert_project(*db_, id, name, 1700000000, 1700000100).ok());
  }

  store::Point point(const std::string& id, const std::string& project) {
    store::Point p;
    p.id = id;
    p.project_id = project;
    p.name = "Doline";
    p.latitude = 45.1;
    p.longitude = 5.5;
    p.created_at = UtcInstant{1700000200, 0};
    return p;
  }

  store::LoggerSeries series(const std::string& id, const std::string& point_id) {
    store::LoggerSeries s;
    s.id = id;
    s.point_id = point_id;
    s.source_type = store::SourceType::Manual;
    s.imported_at = UtcInstant{1700000300, 0};
    return s;
  }

  static store::Measurement row(const std::string& series_id, std::int64_t ts, double t) {
    store::Measurement m;
    m.series_id = series_id;
    m.timestamp_utc = UtcInstant{ts, 0};
    m.raw_timestamp = UtcInstant{ts + 3600, 0};
    m.temperature_celsius = t;
    return m;
  }

  // A project p1, point pt1 and series s1 with the given rows.
  void add_series(const std::vector<store::Measurement>& measurements) {
    add_project("p1");
    ASSERT_TRUE(store::upsert_point(*db_, point("pt1", "p1")).ok());
    ASSERT_TRUE(store::insert_series_with_measurements(*db_, series("s1", "pt1"), measurements).ok());
  }

  nvs::testing::ScratchDir dir_{"nvs-cloud"};
  std::unique_ptr<store::Db> db_;
  platform::SecretProtector protector_{dir_.path() / "config" / "cle-locale"};
};

class StoreFixture : public ::testing::Test, public TestStore {};

}  // namespace nvs::cloud::testing
