// Store failures as the user reads them: a full disk, whichever way the database library reports
// it, is told as a full disk.

#include "store/errors.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

namespace nvs::store {
namespace {

TEST(StoreErrors, AFullDiskIsToldAsSuchWhicheverWayTheLibraryReportsIt) {
  struct Case {
    DbError error;
    bool full;
  };
  const Case cases[] = {
      {{SQLITE_FULL, "database or disk is full", 0}, true},
      {{SQLITE_IOERR_WRITE, "disk I/O error", ENOSPC}, true},
      {{SQLITE_IOERR_FSYNC, "disk I/O error", EDQUOT}, true},
      {{SQLITE_IOERR_TRUNCATE, "disk I/O error", ENOSPC}, true},
      {{SQLITE_CANTOPEN, "unable to open database file", ENOSPC}, true},
      {{SQLITE_IOERR_READ, "disk I/O error", EIO}, false},
      // The library keeps the system's error of an earlier failure: it says nothing of this one.
      {{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed", ENOSPC}, false},
      {{SQLITE_BUSY, "database is locked", 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_disk_full(c.error), c.full) << c.error.code;
    const std::string shown = app_error_of(c.error).display();
    if (c.full)
      EXPECT_EQ(shown, kDiskFullText) << c.error.code;
    else
      EXPECT_NE(shown.find("(détail : " + c.error.message + ")"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace nvs::store
