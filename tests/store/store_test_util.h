#pragma once
// Helpers of the store tests: temporary folders and databases, quick statements.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/db.h"
#include "support/sandbox.h"
#include "store/schema.h"

namespace nvs::store::testing {

using TempDir = nvs::testing::ScratchDir;

inline Conn open_conn(const std::filesystem::path& file) {
  auto conn = open_database_file(file);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message);
  return std::move(*conn);
}

inline void exec_ok(Conn& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  ASSERT_TRUE(r.ok()) << sql << "\n-> " << r.error().message;
}

// First column of the first row as text ("NULL" for NULL).
inline std::string scalar(Conn& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return "prepare failed: " + stmt.error().message;
  auto row = stmt->step();
  if (!row || !*row) return "<no row>";
  if (stmt->is_null(0)) return "NULL";
  return std::string(stmt->text_view(0));
}

// Every row a prepared statement yields, columns joined by '|', NULL as "NULL"; reals in their
// shortest form.
inline std::vector<std::string> statement_rows(Stmt& stmt) {
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return {"step failed: " + row.error().message};
    if (!*row) break;
    std::string line;
    for (int i = 0; i < stmt.column_count(); ++i) {
      if (i) line += '|';
      line += stmt.is_null(i) ? std::string("NULL") : std::string(stmt.text_view(i));
    }
    out.push_back(line);
  }
  return out;
}

// Every row of a query as statement_rows gives them.
inline std::vector<std::string> rows(Conn& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return {"prepare failed: " + stmt.error().message};
  return statement_rows(*stmt);
}

inline std::string store_error_text(const StoreError& e) { return error_detail(e); }

}  // namespace nvs::store::testing
