// Reads on the connections lent beside the writer: what they see while a write is open and after
// it, exact day rows whatever the writer is doing, readers and a writer at once, and a clean close.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/aggregates.h"
#include "store/queries.h"
#include "store/schema.h"
#include "store/series_writes.h"
#include "store_test_util.h"

namespace nvs::store {
namespace {

using testing::exec_ok;
using testing::scalar;
using testing::TempDir;

constexpr std::int64_t kStart = 1'704'067'200;  // 2024-01-01T00:00:00

LoggerSeries new_series(const std::string& id) {
  LoggerSeries s;
  s.id = id;
  s.point_id = "pt";
  s.imported_at = UtcInstant{kStart, 0};
  return s;
}

// `rows` one-minute rows from `first` minutes after kStart, temperature = minute / 10.
Result<std::uint64_t, DbError> insert_minutes(Db& db, const std::string& id, std::size_t rows, std::int64_t first = 0) {
  InsertOptions quiet;
  quiet.progress = [](std::string_view) {};
  return insert_series_streamed(
      db, new_series(id), rows,
      [&](std::size_t i, Measurement& m) {
        const std::int64_t minute = first + static_cast<std::int64_t>(i);
        m.timestamp_utc = UtcInstant{kStart + minute * 60, 0};
        m.raw_timestamp = m.timestamp_utc;
        m.temperature_celsius = static_cast<double>(minute % 400) / 10.0;
      },
      quiet);
}

// A stand-in for a long import: holds the writer's lock on a thread of its own until released.
class BusyWriter {
 public:
  explicit BusyWriter(Db& db) {
    thread_ = std::thread([this, &db] {
      auto guard = db.lock();
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  ~BusyWriter() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
  std::thread thread_;
};

class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = open_store(dir_.path(), "nivaloe.sqlite3");
    ASSERT_TRUE(conn.ok());
    exec_ok(*conn, "INSERT INTO projects VALUES ('p', 'P', 0, 0);"
                   "INSERT INTO points (id, project_id, name, latitude, longitude, category, created_at) "
                   "VALUES ('pt', 'p', 'n', 0, 0, 'Cat1', 0)");
    db_ = std::make_unique<Db>(std::move(*conn));
  }

  // One statement, so one committed state: "series|measurements".
  std::string counts(Db& db) {
    auto guard = db.lock();
    return scalar(guard.conn(),
                  "SELECT (SELECT COUNT(*) FROM logger_series) || '|' || (SELECT COUNT(*) FROM measurements)");
  }

  TempDir dir_;
  std::unique_ptr<Db> db_;
};

TEST_F(Readers, SeeTheStateBeforeAnOpenWriteAndTheNewOneAfterIt) {
  ASSERT_TRUE(insert_minutes(*db_, "before", 100).ok());
  auto reader = db_->read();
  ASSERT_NE(&*reader, db_.get()) << "a WAL file lends connections of its own";
  {
    auto guard = db_->lock();
    auto tx = Transaction::begin(guard.conn(), Transaction::Mode::Immediate);
    ASSERT_TRUE(tx.ok());
    exec_ok(guard.conn(), "INSERT INTO logger_series (id, point_id, source_type, role, imported_at) "
                          "VALUES ('open', 'pt', 'Manual', 'Primary', 0);"
                          "INSERT INTO measurements (series_id, timestamp_utc, raw_timestamp, temperature_celsius) "
                          "VALUES ('open', 1, 1, 1), ('open', 2, 2, 2)");
    // The writer holds its lock: the reader does not wait for it and sees none of the open write.
    EXPECT_EQ(counts(*reader), "1|100");
    auto listed = list_point_series(*reader, "pt");
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().measurement_count, 100);
    ASSERT_TRUE(tx->commit().ok());
  }
  // The same connection, asked again, and another one both see the commit.
  EXPECT_EQ(counts(*reader), "2|102");
  auto other = db_->read();
  EXPECT_NE(&*other, &*reader);
  EXPECT_EQ(counts(*other), "2|102");
}

TEST_F(Readers, AMemoryDatabaseLendsItself) {
  auto conn = Conn::open(":memory:");
  ASSERT_TRUE(conn.ok());
  Db memory(std::move(*conn));
  auto reader = memory.read();
  EXPECT_EQ(&*reader, &memory);
  EXPECT_EQ(reader->writer(), nullptr);
}

// Stale day rows (left by a deletion) read exactly on a reader: from a copy of its own while the
// writer is busy, after the writer's recompute once it is free.
TEST_F(Readers, DayRowsAreExactWhateverTheWriterDoes) {
  ASSERT_TRUE(insert_minutes(*db_, "s", 3 * 1440).ok());
  {
    auto guard = db_->lock();
    // Day 2 loses its first half, day 3 every row: both days stale.
    exec_ok(guard.conn(), "DELETE FROM measurements WHERE timestamp_utc >= " + std::to_string(kStart + 86400) +
                              " AND timestamp_utc < " + std::to_string(kStart + 86400 + 43200) +
                              " OR timestamp_utc >= " + std::to_string(kStart + 2 * 86400));
    ASSERT_EQ(scalar(guard.conn(), "SELECT COUNT(*) FROM series_days WHERE stale = 1"), "2");
  }
  const std::int64_t first_day = kStart / 86400;
  auto expect_exact = [&](const std::vector<SeriesDay>& days) {
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].day, first_day);
    EXPECT_EQ(days[0].n, 1440);
    EXPECT_EQ(days[1].day, first_day + 1);
    EXPECT_EQ(days[1].n, 720);
    EXPECT_EQ(days[1].first_ts.seconds, kStart + 86400 + 43200);
    EXPECT_EQ(days[1].last_ts.seconds, kStart + 2 * 86400 - 60);
    EXPECT_EQ(days[1].t_min, 0.0);   // minute 2400
    EXPECT_EQ(days[1].t_max, 39.9);  // minute 2399
  };
  {
    BusyWriter busy(*db_);
    auto reader = db_->read();
    auto days = refresh_and_read_series_days(*reader, kSeriesDaysQuery, "s");
    ASSERT_TRUE(days.ok()) << days.error().message;
    expect_exact(*days);
    // Read again from the stored rows: still stale, and the copy is gone.
    EXPECT_EQ(counts(*reader), "1|2160");
    auto guard = reader->lock();
    EXPECT_EQ(scalar(guard.conn(), "SELECT COUNT(*) FROM series_days WHERE stale = 1"), "2");
  }
  auto reader = db_->read();
  auto days = refresh_and_read_series_days(*reader, kSeriesDaysQuery, "s");
  ASSERT_TRUE(days.ok()) << days.error().message;
  expect_exact(*days);
  auto guard = db_->lock();
  EXPECT_EQ(scalar(guard.conn(), "SELECT COUNT(*) FROM series_days WHERE stale = 1"), "0");
}

// Readers at work while one writer adds series of kBatch rows, each in one transaction: every
// state a reader sees holds whole series only and never goes back; in the end nothing is missing.
TEST_F(Readers, ManyReadersAndOneWriterLoseNothing) {
  constexpr int kSeries = 40;
  constexpr std::size_t kBatch = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> faults;
  std::mutex faults_mutex;
  auto reader_loop = [&] {
    std::int64_t seen = 0;
    do {
      auto reader = db_->read();
      const std::string c = counts(*reader);
      const std::int64_t series = std::stoll(c.substr(0, c.find('|')));
      const std::int64_t rows = std::stoll(c.substr(c.find('|') + 1));
      auto listed = list_point_series(*reader, "pt");
      std::lock_guard lock(faults_mutex);
      if (rows != series * static_cast<std::int64_t>(kBatch) || rows < seen) faults.push_back(c);
      if (!listed.ok()) {
        faults.push_back(listed.error().message);
        continue;
      }
      for (const auto& s : *listed)
        if (s.measurement_count != static_cast<std::int64_t>(kBatch)) faults.push_back(s.id);
      seen = rows;
      reads.fetch_add(1);
    } while (!done.load());
  };
  std::vector<std::thread> readers;
  for (int k = 0; k < 6; ++k) readers.emplace_back(reader_loop);
  for (int k = 0; k < kSeries; ++k) {
    auto inserted = insert_minutes(*db_, "s" + std::to_string(k), kBatch, k * 100'000);
    EXPECT_TRUE(inserted.ok() && *inserted == kBatch);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(counts(*db_->read()), std::to_string(kSeries) + "|" + std::to_string(kSeries * kBatch));
}

// A long WAL is checkpointed into the file by the checkpoint thread, while the store stays open;
// closing checkpoints the rest and leaves no WAL, readers included.
TEST_F(Readers, CheckpointsWhileOpenAndCloseLeavesNoWal) {
  const auto file = dir_.path() / "nivaloe.sqlite3";
  const auto before = std::filesystem::file_size(file);
  ASSERT_TRUE(insert_minutes(*db_, "big", 200'000).ok());  // far above one checkpoint's worth
  // Only a checkpoint writes into the file itself: waited for, a minute at the most.
  for (int k = 0; k < 6000 && std::filesystem::file_size(file) < before + 4'000'000; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(std::filesystem::file_size(file), before + 4'000'000);
  for (int k = 0; k < 3; ++k) {
    auto a = db_->read();
    auto b = db_->read();
    EXPECT_EQ(counts(*a), "1|200000");
    EXPECT_EQ(counts(*b), "1|200000");
  }
  ASSERT_TRUE(insert_minutes(*db_, "small", 10, 300'000).ok());
  db_.reset();
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  auto conn = Conn::open_read_only(file.string());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM measurements"), "200010");
  EXPECT_EQ(scalar(*conn, "SELECT SUM(n) FROM series_months"), "200010");
  EXPECT_EQ(scalar(*conn, "PRAGMA integrity_check"), "ok");
}

// Large writes back to back: each one starts on a WAL that is never much longer than 64 MiB, and once
// they end the WAL is emptied while the store stays open.
TEST_F(Readers, LargeWritesBackToBackKeepTheWalBoundedThenEmptyIt) {
  const auto wal = dir_.path() / "nivaloe.sqlite3-wal";
  const auto wal_bytes = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(wal, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  constexpr int kWrites = 12;
  std::uintmax_t one_write = 0, longest = 0;
  for (int k = 0; k < kWrites; ++k) {
    const auto before = wal_bytes();
    exec_ok(db_->lock().conn(), "INSERT INTO app_settings VALUES ('gros-" + std::to_string(k) +
                                    "', randomblob(12 * 1024 * 1024))");
    if (k == 0) one_write = wal_bytes() - before;
    longest = std::max(longest, wal_bytes());
  }
  ASSERT_GT(one_write * kWrites, std::uintmax_t{128} << 20) << "the writes exceed the bound twice over";
  EXPECT_LE(longest, (std::uintmax_t{64} << 20) + 2 * one_write) << longest << " bytes";
  // Emptied while open, waited for a minute at the most.
  for (int k = 0; k < 6000 && wal_bytes() > 0; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(wal_bytes(), 0u);
  EXPECT_EQ(scalar(db_->read()->lock().conn(),
                   "SELECT COUNT(*) FROM app_settings WHERE length(value) = 12 * 1024 * 1024"),
            std::to_string(kWrites));
}

}  // namespace
}  // namespace nvs::store
