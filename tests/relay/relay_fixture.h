/*
 * Gives each relay test its own migrated SQLite file and lets it read and write settings there.
 * SetUp opens the file and migrates it before handing it to db_, so the setting helpers work only
 * after SetUp has run. A second helper changes an environment variable and puts the old state back
 * when its scope ends.
 */
#pragma once
// A migrated database in a scratch folder for the relay tests, with setting helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/sandbox.h"

namespace nvs::relay::testing {

class RelayDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_file_ = dir_.path() / "nivaloe.sqlite3";
    auto conn = store::open_database_file(db_file_);
    ASSERT_TRUE(conn) << conn.error().message;
    auto migrated = store::migrate_schema(*conn);
    ASSERT_TRUE(migrated);
    db_ = std::make_unique<store::Db>(std::move(*conn));
  }

  void set(std::string_view key, std::string_view value) {
    auto r = store::set_app_setting(*db_, key, value);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::optional<std::string> get(std::string_view key) {
    auto r = store::get_app_setting(*db_, key);
    EXPECT_TRUE(r);
    // An absent setting and a failed read both give nullopt; the failed read also fails the test.
    return r ? *r : std::nullopt;
  }

  // Declared first so that it is destroyed last, after the database inside it is closed.
  nvs::testing::ScratchDir dir_{"nvs-relay"};
  std::filesystem::path db_file_;
  std::unique_ptr<store::Db> db_;
};

// Sets (or unsets, with null) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied first, because setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object, as a literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace nvs::relay::testing
