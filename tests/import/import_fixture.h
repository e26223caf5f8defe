/*
 * Builds what the import tests start from: a database file holding the rows an import needs, and
 * parsed rows made in memory. SetUp opens and migrates the file before the store takes over the
 * connection, then inserts the project ahead of the point that refers to it. Tests read results
 * back as text through scalar, which relies on rows for the locking and the joining of columns.
 * The free functions touch no database.
 */
#pragma once
// A migrated database in a scratch folder with one project "p" and its point "pt" (named "Combe").

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "import/types.h"
#include "store/db.h"
#include "store/queries.h"
#include "store/schema.h"
#include "store/store_test_util.h"
#include "support/sandbox.h"

namespace nvs::import::testing {

inline store::Point make_point(const std::string& id, const std::string& name) {
  store::NewPoint f;
  f.project_id = "p";
  f.name = name;
  f.latitude = 45;
  f.longitude = 5;
  f.category = "Cat1";
  auto p = store::validate_point_input(id, UtcInstant{1000, 0}, f);
  EXPECT_TRUE(p.ok());
  return *p;
}

class ImportDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = store::open_database_file(dir_.path() / "nvs.db");
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    ASSERT_TRUE(store::migrate_schema(*conn).ok());
    db_ = std::make_unique<store::Db>(std::move(*conn));
    exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('p', 'Projet', 1, 1)");
    ASSERT_TRUE(store::insert_point(*db_, make_point("pt", "Combe")).ok());
  }

  // A failed ASSERT_TRUE returns from exec alone: the test is marked as failed, yet the caller
  // goes on.
  void exec(const std::string& sql) {
    auto g = db_->lock();
    auto r = g->exec(sql);
    ASSERT_TRUE(r.ok()) << sql << " -> " << r.error().message;
  }

  // Every row of a query, columns joined by '|', NULL as "NULL"; reals in their shortest form.
  std::vector<std::string> rows(const std::string& sql) {
    auto g = db_->lock();
    return store::testing::rows(g.conn(), sql);
  }

  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<no row>" : r.front();
  }

  ::nvs::testing::ScratchDir dir_{"nvs-import"};
  // Declared after dir_ so that it is destroyed first: the database closes before its folder goes.
  std::unique_ptr<store::Db> db_;
};

inline ParsedMeasurement parsed_row(std::string_view raw, double celsius, std::uint64_t line,
                                    std::optional<double> humidity = std::nullopt) {
  return ParsedMeasurement{*parse_naive_datetime(raw), celsius, humidity, line};
}

// `n` rows one minute apart from 2024-01-15T06:00:00 with a slow sine-like walk.
inline ParsedImport minute_rows(std::size_t n, double base = 5.0) {
  // The values climb by 0.03 and start again every 97 rows: from base 5.0, row 96 holds 7.88 and
  // row 97 is back at 5.0. That fall of 2.88 stays under the 3.0 °C of a jump. Line numbers begin
  // at 2, as under a heading line.
  ParsedImport p;
  const NaiveDateTime start = *parse_naive_datetime("2024-01-15T06:00:00");
  p.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    p.rows.push_back(ParsedMeasurement{NaiveDateTime{start.seconds + static_cast<std::int64_t>(i) * 60, 0},
                                       base + static_cast<double>(i % 97) * 0.03,
                                       60.0 + static_cast<double>(i % 7), i + 2});
  }
  return p;
}

inline ImportCommon common_for(const std::string& point_id, std::string role = "Primary") {
  ImportCommon c;
  c.point_id = point_id;
  c.role = std::move(role);
  return c;
}

}  // namespace nvs::import::testing
