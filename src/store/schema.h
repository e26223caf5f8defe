#pragma once
// The database schema (version 15), its migration steps and the upkeep run at every start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "store/db.h"
#include "store/errors.h"

namespace nvs::store {

inline constexpr std::int64_t kSchemaVersion = 15;

struct MigrationOptions {
  // Receives the information lines; the default writes them on the standard output.
  std::function<void(std::string_view)> info;
  // Test seam: called before each statement of a step (step number, statement number from 0; the
  // every-start blocks are steps -1 and -2); an error returned fails that statement.
  std::function<std::optional<DbError>(int step, int statement)> before_statement;
};

// Brings the database to version 15: each pending step in its own transaction that also records
// the step's number in `user_version`, then the aggregate triggers and fills of every start.
// A database newer than 15 keeps its number.
Result<void, StoreError> migrate_schema(Conn& conn);
Result<void, StoreError> migrate_schema(Conn& conn, const MigrationOptions& options);

// Runs steps `from + 1` to `to` only (no every-start upkeep); builds databases of older versions.
Result<void, StoreError> run_schema_steps(Conn& conn, std::int64_t from, std::int64_t to,
                                          const MigrationOptions& options = {});

Result<std::int64_t, DbError> read_user_version(Conn& conn);

// Start-up: creates the data folder (0700) and the file (0600) when missing, opens the connection
// with its pragmas and migrates the schema.
Result<Conn, StoreError> open_store(const std::filesystem::path& data_dir, std::string_view file_name);

}  // namespace nvs::store
