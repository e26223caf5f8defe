#pragma once
// Text settings under text keys in the `app_settings` table.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/db.h"

namespace nvs::store {

// Each takes the database lock for its one statement.
Result<std::optional<std::string>, DbError> get_app_setting(Db& db, std::string_view key);
Result<void, DbError> set_app_setting(Db& db, std::string_view key, std::string_view value);
Result<void, DbError> delete_app_setting(Db& db, std::string_view key);

// The same statements on a connection whose lock the caller holds (inside its own transaction).
Result<std::optional<std::string>, DbError> get_app_setting(Conn& conn, std::string_view key);
Result<void, DbError> set_app_setting(Conn& conn, std::string_view key, std::string_view value);
Result<void, DbError> delete_app_setting(Conn& conn, std::string_view key);

// "demo_project:<id>" and "cloud_exclude:<id>".
std::string demo_project_key(std::string_view project_id);
std::string cloud_exclude_key(std::string_view project_id);

}  // namespace nvs::store
