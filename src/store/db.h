#pragma once
// Folder store/: the SQLite database, its schema, records, settings, aggregates and undo history.
// Uses core/ and platform/.
// The SQLite connection, its statements, the one lock around it and the transaction guard.
//
// Locking: `Db` owns the application's connection behind a mutex. Routines that take the lock
// receive `Db&`; routines meant for code that already holds it receive `Conn&`, which only a
// `DbGuard` (or a connection not yet shared) hands out and which gives no way back to the `Db`.
// A holder that fails by exception releases the lock through RAII, so the next caller gets it.
//
// Reads beside the writer: a `Db` on a WAL file keeps read-only connections on the same file, lent
// by `read()`, each a `Db` of its own. A read there sees the last committed state, never a write in
// progress, and does not wait for the writer's lock. Checkpoints run on a thread of their own after
// the commits that leave the WAL long, so no write waits for them; once all copied, the WAL is
// truncated. Only when writes back to back leave it longer than about 64 MiB does the next write
// wait for its truncation, so that it never keeps growing.
//
// The window's thread never waits for the writer: see `NoWriterWait`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nvs::store {

// An error of the database library: its result code and its error text.
struct DbError {
  int code = 1;  // SQLITE_ERROR
  std::string message;
  int system_errno = 0;  // the system's error behind an I/O failure, 0 when none was recorded
};

// Whether a full disk caused the failure: SQLITE_FULL, or an I/O or open failure whose system error
// is ENOSPC or EDQUOT.
bool is_disk_full(const DbError& e);

// A failure to convert a column of a result row (wrong type, out-of-range value, unknown text).
DbError conversion_error(std::string message);

class Stmt;

// One open connection. Not thread-safe by itself: share it only through `Db`.
class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens (creating if needed) a database file, or ":memory:".
  static Result<Conn, DbError> open(const std::string& path);
  // Opens an existing database file for reading only.
  static Result<Conn, DbError> open_read_only(const std::string& path);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }
  // A number that no other connection of this process had or will have.
  std::uint64_t serial() const { return serial_; }

  // Runs one or more statements, discarding rows.
  Result<void, DbError> exec(std::string_view sql);
  Result<Stmt, DbError> prepare(std::string_view sql);
  std::int64_t changes() const;
  DbError last_error() const;

 private:
  explicit Conn(sqlite3* db);
  static Result<Conn, DbError> open_with_flags(const std::string& path, int flags);
  sqlite3* db_ = nullptr;
  std::uint64_t serial_ = 0;
};

// A prepared statement. Parameters are 1-based, columns 0-based.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  int parameter_count() const;
  Result<void, DbError> bind(int index, std::int64_t value);
  Result<void, DbError> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void, DbError> bind(int index, double value);
  Result<void, DbError> bind(int index, std::string_view value);
  Result<void, DbError> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Result<void, DbError> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void, DbError> bind_null(int index);
  // Binds a text that the caller keeps alive and unchanged for as long as it stays bound.
  Result<void, DbError> bind_static(int index, std::string_view value);
  template <class T>
  Result<void, DbError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }

  // true: a row is ready; false: done.
  Result<bool, DbError> step();
  // Steps to the end, ignoring rows.
  Result<void, DbError> run();
  // Resets the statement for another run and clears its bindings.
  Result<void, DbError> reset();
  // Resets the statement for another run; the bindings stay.
  void reset_keeping_bindings();

  int column_count() const;
  std::string column_name(int index) const;
  // Index of a result column by name, or none.
  std::optional<int> column_index(std::string_view name) const;
  bool is_null(int index) const;

  // Typed reads of the current row: an integer column for integers, an integer or real column for
  // reals, a text column for texts; NULL only for the optional forms.
  Result<std::int64_t, DbError> get_int(int index) const;
  Result<double, DbError> get_real(int index) const;
  Result<std::string, DbError> get_text(int index) const;
  Result<std::optional<std::int64_t>, DbError> get_opt_int(int index) const;
  Result<std::optional<double>, DbError> get_opt_real(int index) const;
  Result<std::optional<std::string>, DbError> get_opt_text(int index) const;
  std::string_view text_view(int index) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Conn;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  DbError error_here() const;
  DbError type_error(int index) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Column lookup by name for the row mappers: built once per statement.
class ColumnMap {
 public:
  explicit ColumnMap(const Stmt& stmt);
  Result<int, DbError> index(std::string_view name) const;

 private:
  std::unordered_map<std::string, int> by_name_;
};

// Marks the calling thread, while it lives, as one that must never wait for the writer: the
// dispatcher sets one around each command it runs on the window's thread. A wait begun there for
// the lock of a writing `Db`, or for a lock held across such a wait (`WriterSideMutex`), is counted;
// tests keep the count at zero. `try_lock()` and the readers never wait for the writer.
class NoWriterWait {
 public:
  NoWriterWait();
  ~NoWriterWait();
  NoWriterWait(const NoWriterWait&) = delete;
  NoWriterWait& operator=(const NoWriterWait&) = delete;

  // Waits for the writer begun on marked threads since the process started.
  static std::uint64_t count();
};

// Counts a wait for the writer when the calling thread is marked; called where one begins.
void note_writer_wait();

// A mutex whose holder may wait for the writer's lock while holding it (the undo history's): to
// wait for it is to wait for the writer.
class WriterSideMutex {
 public:
  void lock() {
    note_writer_wait();
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class DbGuard;
class ReadLease;

// The application's connection behind its lock.
class Db {
 public:
  explicit Db(Conn conn);
  // Closes the readers and the checkpoint connection first: the writer, closing last, checkpoints
  // the whole WAL into the file and removes it. No lease may be out.
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Waits for the lock; the connection is usable while the guard lives. On a writing connection,
  // a wait for the writer (see `NoWriterWait`), and for the truncation of a WAL left too long.
  DbGuard lock();
  // The lock if nobody holds it, else none.
  std::optional<DbGuard> try_lock();

  // A database to read from: a read-only connection beside this one, kept for the lease's holder
  // alone (opened on demand, at most kMaxReaders, then waited for), when this is a read-write
  // connection on a WAL file; otherwise this one.
  ReadLease read();
  // For a reader lent by `read()`: the database it reads beside; null otherwise.
  Db* writer() const { return writer_; }

  static constexpr std::size_t kMaxReaders = 8;

 private:
  friend class DbGuard;
  friend class ReadLease;
  friend std::unique_ptr<Db> open_reader(Db& db);
  struct Beside;
  void give_back(std::unique_ptr<Db> reader);

  std::mutex mutex_;
  Conn conn_;
  std::string path_;                // the file, when it is in WAL mode and this connection writes
  std::unique_ptr<Beside> beside_;  // readers and checkpoints, with a WAL file
  Db* writer_ = nullptr;
};

class DbGuard {
 public:
  DbGuard(DbGuard&&) = default;
  Conn& conn() { return *conn_; }
  Conn* operator->() { return conn_; }

 private:
  friend class Db;
  DbGuard(Db& db, std::unique_lock<std::mutex> lock) : lock_(std::move(lock)), conn_(&db.conn_) {}
  std::unique_lock<std::mutex> lock_;
  Conn* conn_;
};

// A database lent for reading; given back when the lease ends.
class ReadLease {
 public:
  ReadLease(ReadLease&& other) noexcept;
  ReadLease& operator=(ReadLease&&) = delete;
  ~ReadLease();
  Db& operator*() const { return *db_; }
  Db* operator->() const { return db_; }

 private:
  friend class Db;
  ReadLease(Db* owner, std::unique_ptr<Db> reader);
  Db* owner_ = nullptr;
  std::unique_ptr<Db> reader_;  // none when the owner lends itself
  Db* db_ = nullptr;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Transaction, DbError> begin(Conn& conn, Mode mode = Mode::Deferred);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  Result<void, DbError> commit();
  Result<void, DbError> rollback();

 private:
  explicit Transaction(Conn& conn) : conn_(&conn) {}
  Conn* conn_ = nullptr;
  bool open_ = true;
};

// Foreign keys off on the connection while it lives, for a bulk write whose parents the caller
// checks itself; does nothing inside a transaction (where SQLite ignores the switch) or when they
// are already off.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Conn& conn);
  ~ForeignKeysOff();
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;
  bool active() const { return active_; }

 private:
  Conn* conn_;
  bool active_ = false;
};

// Runs `write` on the connection under one hold of the lock, inside one immediate transaction with
// foreign keys off (the writer looks up the parents it relies on), and commits when it succeeds: the
// records it writes land together or not at all, also when the process dies half way. `write`
// answers a Result whose error can be made from a DbError.
template <class Write>
auto write_whole(Db& db, Write&& write) -> decltype(write(std::declval<Conn&>())) {
  auto guard = db.lock();
  ForeignKeysOff keys_off(guard.conn());
  auto tx = Transaction::begin(guard.conn(), Transaction::Mode::Immediate);
  if (!tx) return err(std::move(tx.error()));
  auto written = write(guard.conn());
  if (!written) return written;
  if (auto committed = tx->commit(); !committed) return err(std::move(committed.error()));
  return written;
}

// Sets the connection pragmas: WAL, foreign keys, synchronous NORMAL, 16 MiB cache,
// 256 MiB memory map, in-memory temp store, busy timeout 5000 ms.
Result<void, DbError> apply_connection_pragmas(Conn& conn);

// Creates the data folder (mode 0700) when it does not exist; an existing folder is left as it is.
Result<void, DbError> create_private_data_dir(const std::filesystem::path& dir);
// Creates the database file empty with mode 0600 when it does not exist.
Result<void, DbError> create_private_db_file(const std::filesystem::path& file);

// A second connection to the database file of `db`, for reading beside it: in WAL mode the two
// read and write at once, each seeing what was committed. None for a database without a file or
// not in WAL mode, or when the file does not open. Does not wait for the lock of `db`.
std::unique_ptr<Db> open_reader(Db& db);

// Creates the file (0600) when missing, opens it and sets the connection pragmas.
Result<Conn, DbError> open_database_file(const std::filesystem::path& file);

}  // namespace nvs::store
