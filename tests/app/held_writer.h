#pragma once
// A long write held open on the store, as a large import holds it: the writer's lock and an
// immediate transaction that adds a series, on a thread of its own until released.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "store/db.h"

namespace nvs::testing {

// A series of `rows` one-minute measurements on `point` (temperature = minute / 100), on the
// connection given.
inline void add_series(store::Conn& conn, const std::string& id, const std::string& point, int rows = 1440) {
  ASSERT_TRUE(conn.exec("INSERT INTO logger_series (id, point_id, source_type, role, imported_at) VALUES ('" +
                        id + "', '" + point + "', 'ElitechImport', 'Primary', 1704067200)")
                  .ok());
  ASSERT_TRUE(
      conn.exec("WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM m WHERE i < " +
                std::to_string(rows - 1) +
                ") INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) "
                "SELECT '" +
                id + "', 1704067200 + i * 60, 1704067200 + i * 60, i / 100.0 FROM m")
          .ok());
}

// From its construction, which returns once the rows are written, until release(): holds the
// writer inside a transaction that adds the series `id` to `point`; then commits.
class HeldWriter {
 public:
  HeldWriter(store::Db& db, std::string id, std::string point, int rows = 1440) {
    thread_ = std::thread([this, &db, id = std::move(id), point = std::move(point), rows] {
      auto guard = db.lock();
      auto tx = store::Transaction::begin(guard.conn(), store::Transaction::Mode::Immediate);
      EXPECT_TRUE(tx.ok());
      if (tx) add_series(guard.conn(), id, point, rows);
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      if (tx) {
        EXPECT_TRUE(tx->commit().ok());
      }
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  ~HeldWriter() { release(); }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;

  // Commits and lets the writer go.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
  std::thread thread_;
};

}  // namespace nvs::testing
