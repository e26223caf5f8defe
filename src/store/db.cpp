#include "store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "core/io_error.h"

namespace nvs::store {
namespace {

DbError error_of(sqlite3* db, int code) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return DbError{code, text ? text : "unknown error", db ? sqlite3_system_errno(db) : 0};
}

DbError errno_error(const std::string& what, int err) {
  return DbError{SQLITE_CANTOPEN, what + " : " + io_error_from_errno(err).message, err};
}

std::string type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

DbError conversion_error(std::string message) { return DbError{SQLITE_MISMATCH, std::move(message)}; }

bool is_disk_full(const DbError& e) {
  const int primary = e.code & 0xff;
  // The system's error is kept by the library across calls: read it only where an I/O step failed.
  return primary == SQLITE_FULL ||
         ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && is_disk_full_errno(e.system_errno));
}

// ---- Conn

Conn::Conn(sqlite3* db) : db_(db) {
  static std::atomic<std::uint64_t> opened{0};
  serial_ = opened.fetch_add(1) + 1;
}

Conn::~Conn() {
  if (db_) sqlite3_close_v2(db_);
}

Conn::Conn(Conn&& other) noexcept : db_(other.db_), serial_(other.serial_) { other.db_ = nullptr; }

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    serial_ = other.serial_;
    other.db_ = nullptr;
  }
  return *this;
}

Result<Conn, DbError> Conn::open_with_flags(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = error_of(db, rc);
    sqlite3_close_v2(db);
    return err(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Conn(db);
}

Result<Conn, DbError> Conn::open(const std::string& path) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Conn, DbError> Conn::open_read_only(const std::string& path) {
  return open_with_flags(path, SQLITE_OPEN_READONLY);
}

Result<void, DbError> Conn::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError e{rc, message ? message : sqlite3_errstr(rc), sqlite3_system_errno(db_)};
    sqlite3_free(message);
    return err(std::move(e));
  }
  return {};
}

Result<Stmt, DbError> Conn::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return err(error_of(db_, rc));
  if (!stmt) return err(DbError{SQLITE_MISUSE, "empty statement"});
  return Stmt(db_, stmt);
}

std::int64_t Conn::changes() const { return sqlite3_changes64(db_); }

DbError Conn::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

// ---- Stmt

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

DbError Stmt::error_here() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

int Stmt::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<void, DbError> Stmt::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return err(error_of(db_, rc));
  return {};
}

Result<void, DbError> Stmt::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return err(error_of(db_, rc));
  return {};
}

Result<void, DbError> Stmt::bind(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(error_of(db_, rc));
  return {};
}

Result<void, DbError> Stmt::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return err(error_of(db_, rc));
  return {};
}

Result<void, DbError> Stmt::bind_static(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(error_of(db_, rc));
  return {};
}

Result<bool, DbError> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(error_of(db_, rc));
}

Result<void, DbError> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return err(std::move(r.error()));
    if (!*r) return {};
  }
}

Result<void, DbError> Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

void Stmt::reset_keeping_bindings() { sqlite3_reset(stmt_); }

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

std::string Stmt::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

std::optional<int> Stmt::column_index(std::string_view name) const {
  for (int i = 0, n = column_count(); i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  return std::nullopt;
}

bool Stmt::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

DbError Stmt::type_error(int index) const {
  return conversion_error("Invalid column type " + type_name(sqlite3_column_type(stmt_, index)) +
                          " at index: " + std::to_string(index) + ", name: " + column_name(index));
}

Result<std::int64_t, DbError> Stmt::get_int(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return err(type_error(index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double, DbError> Stmt::get_real(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return err(type_error(index));
  return sqlite3_column_double(stmt_, index);
}

Result<std::string, DbError> Stmt::get_text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return err(type_error(index));
  return std::string(text_view(index));
}

std::string_view Stmt::text_view(int index) const {
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<std::optional<std::int64_t>, DbError> Stmt::get_opt_int(int index) const {
  if (is_null(index)) return std::optional<std::int64_t>();
  auto v = get_int(index);
  if (!v) return err(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

Result<std::optional<double>, DbError> Stmt::get_opt_real(int index) const {
  if (is_null(index)) return std::optional<double>();
  auto v = get_real(index);
  if (!v) return err(std::move(v.error()));
  return std::optional<double>(*v);
}

Result<std::optional<std::string>, DbError> Stmt::get_opt_text(int index) const {
  if (is_null(index)) return std::optional<std::string>();
  auto v = get_text(index);
  if (!v) return err(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

ColumnMap::ColumnMap(const Stmt& stmt) {
  for (int i = 0, n = stmt.column_count(); i < n; ++i) by_name_.emplace(stmt.column_name(i), i);
}

Result<int, DbError> ColumnMap::index(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return err(DbError{SQLITE_RANGE, "Invalid column name: " + std::string(name)});
  return it->second;
}

// ---- Db, its readers and checkpoints

namespace {

// SQLite's own threshold for a checkpoint after a commit, in WAL frames.
constexpr int kCheckpointFrames = 1000;
// A WAL this long (64 MiB of 4 KiB pages) is truncated before the next write, which waits for it:
// writes back to back never leave the checkpoints a moment without a writer, and the WAL, which can
// only start again from its beginning once it is all copied, would keep growing.
constexpr int kWalBoundFrames = 16384;
// How long a truncation, holding the writer's lock, waits for readers still in the WAL.
constexpr int kTruncateReaderWaitMs = 200;

std::unique_ptr<Db> open_reader_at(const std::string& path) {
  auto conn = Conn::open_read_only(path);
  if (!conn) return nullptr;
  if (sqlite3_busy_timeout(conn->raw(), 5000) != SQLITE_OK ||
      !conn->exec("PRAGMA cache_size = -16384; PRAGMA mmap_size = 268435456;"))
    return nullptr;
  return std::make_unique<Db>(std::move(*conn));
}

bool in_wal_mode(Conn& conn) {
  auto mode = conn.prepare("PRAGMA journal_mode");
  if (!mode) return false;
  auto row = mode->step();
  return row && *row && mode->text_view(0) == "wal";
}

}  // namespace

struct Db::Beside {
  explicit Beside(Db& writer) : owner(writer) {}
  Db& owner;
  std::mutex mutex;
  // Readers: idle ones wait here; `open` counts them with the lent ones.
  std::condition_variable returned;
  std::vector<std::unique_ptr<Db>> idle;
  std::size_t open = 0;
  // Checkpoints, on a connection and a thread of their own, started by the first long WAL. Lock
  // order: the writer's lock, then `mutex`; the checkpoint thread never waits for the writer's lock.
  Conn checkpoints;
  std::condition_variable wake;
  bool pending = false;
  bool stopping = false;
  std::thread thread;
  // The WAL reached kWalBoundFrames: the next holder of the writer's lock hands it to a truncation
  // before it writes (`truncate_for_holder`), and waits on `truncated` until the thread has done it.
  std::atomic<bool> too_long{false};
  bool holder_waits = false;
  std::condition_variable truncated;

  void run_checkpoints() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return pending || holder_waits || stopping; });
      if (stopping) return;
      const bool for_holder = holder_waits;
      pending = false;
      // Tried once per long WAL: a reader still in it keeps it until the next commit.
      if (for_holder) too_long.store(false);
      lock.unlock();
      const bool again = checkpoint_pass(for_holder);
      lock.lock();
      if (for_holder) {
        holder_waits = false;
        truncated.notify_all();
      } else if (again && !wake.wait_for(lock, std::chrono::milliseconds(100),
                                         [this] { return holder_waits || stopping; })) {
        pending = true;
      }
    }
  }

  // A passive copy, which never waits and never stops the writer; then, once the WAL is all copied,
  // a truncation to zero under the writer's lock, so that no write of the application meets it: the
  // lock when free, or the one its holder hands over (`for_holder`, when the WAL is too long). True
  // when something is left for a pass a little later: frames a reader still needed, a writer at
  // work, another checkpoint under way.
  bool checkpoint_pass(bool for_holder) {
    int frames = 0, copied = 0;
    int rc =
        sqlite3_wal_checkpoint_v2(checkpoints.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if ((rc & 0xff) == SQLITE_BUSY) return true;
    if (rc != SQLITE_OK || frames <= 0) return false;
    if (copied < frames && !for_holder) return true;
    std::optional<DbGuard> writer = for_holder ? std::nullopt : owner.try_lock();
    if (!for_holder && !writer) return true;
    // Copies what is left, waits a little for readers still in the WAL, then empties the file.
    rc = sqlite3_wal_checkpoint_v2(checkpoints.raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK) return true;
    too_long.store(false);
    return false;
  }

  // In the thread that has just taken the writer's lock, before it writes: a WAL that back-to-back
  // writes left too long is truncated first, so that it never grows much past kWalBoundFrames.
  void truncate_for_holder() {
    std::unique_lock lock(mutex);
    if (!thread.joinable() || stopping) return;
    holder_waits = true;
    wake.notify_one();
    truncated.wait(lock, [this] { return !holder_waits || stopping; });
  }

  // After each commit of the writer, in its thread: a long WAL wakes the checkpoint thread.
  static int after_commit(void* self, sqlite3*, const char*, int frames) {
    if (frames < kCheckpointFrames) return SQLITE_OK;
    auto* b = static_cast<Beside*>(self);
    if (frames >= kWalBoundFrames) b->too_long.store(true);
    {
      std::lock_guard lock(b->mutex);
      b->pending = true;
      if (!b->thread.joinable() && !b->stopping) b->thread = std::thread([b] { b->run_checkpoints(); });
    }
    b->wake.notify_one();
    return SQLITE_OK;
  }
};

Db::Db(Conn conn) : conn_(std::move(conn)) {
  if (!conn_.is_open() || sqlite3_db_readonly(conn_.raw(), "main") != 0) return;
  const char* file = sqlite3_db_filename(conn_.raw(), "main");
  if (file == nullptr || *file == '\0' || !in_wal_mode(conn_)) return;
  path_ = file;
  beside_ = std::make_unique<Beside>(*this);
  // The checkpoint connection reads the header once, so that it knows the file is in WAL mode.
  auto checkpoints = Conn::open(path_);
  if (!checkpoints || !checkpoints->exec("SELECT count(*) FROM sqlite_master") ||
      sqlite3_busy_timeout(checkpoints->raw(), kTruncateReaderWaitMs) != SQLITE_OK)
    return;  // checkpoints at commit
  beside_->checkpoints = std::move(*checkpoints);
  sqlite3_wal_hook(conn_.raw(), &Beside::after_commit, beside_.get());
}

Db::~Db() {
  if (!beside_) return;
  {
    std::lock_guard lock(beside_->mutex);
    beside_->stopping = true;
  }
  beside_->wake.notify_all();
  beside_->truncated.notify_all();
  if (beside_->thread.joinable()) beside_->thread.join();
  sqlite3_wal_hook(conn_.raw(), nullptr, nullptr);
  beside_.reset();
}

namespace {

thread_local int t_no_writer_wait = 0;
std::atomic<std::uint64_t> g_writer_waits{0};

}  // namespace

NoWriterWait::NoWriterWait() { ++t_no_writer_wait; }
NoWriterWait::~NoWriterWait() { --t_no_writer_wait; }
std::uint64_t NoWriterWait::count() { return g_writer_waits.load(); }

void note_writer_wait() {
  if (t_no_writer_wait > 0) g_writer_waits.fetch_add(1);
}

DbGuard Db::lock() {
  if (writer_ == nullptr) note_writer_wait();
  std::unique_lock<std::mutex> held(mutex_);
  if (beside_ && beside_->too_long.load()) beside_->truncate_for_holder();
  return DbGuard(*this, std::move(held));
}

std::optional<DbGuard> Db::try_lock() {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return DbGuard(*this, std::move(lock));
}

ReadLease Db::read() {
  if (!beside_) return ReadLease(this, nullptr);
  std::unique_lock lock(beside_->mutex);
  for (;;) {
    if (!beside_->idle.empty()) {
      std::unique_ptr<Db> reader = std::move(beside_->idle.back());
      beside_->idle.pop_back();
      return ReadLease(this, std::move(reader));
    }
    if (beside_->open < kMaxReaders) {
      ++beside_->open;
      lock.unlock();
      std::unique_ptr<Db> reader = open_reader_at(path_);
      if (!reader) {
        lock.lock();
        --beside_->open;
        return ReadLease(this, nullptr);  // reads wait for the writer as they would without readers
      }
      reader->writer_ = this;
      return ReadLease(this, std::move(reader));
    }
    beside_->returned.wait(lock);
  }
}

void Db::give_back(std::unique_ptr<Db> reader) {
  // A reader left inside a transaction, or with a statement still open, would keep an old state.
  sqlite3* raw = reader->conn_.raw();
  const bool clean = sqlite3_get_autocommit(raw) != 0 && sqlite3_next_stmt(raw, nullptr) == nullptr;
  {
    std::lock_guard lock(beside_->mutex);
    if (clean)
      beside_->idle.push_back(std::move(reader));
    else
      --beside_->open;
  }
  beside_->returned.notify_one();
}

ReadLease::ReadLease(Db* owner, std::unique_ptr<Db> reader)
    : owner_(owner), reader_(std::move(reader)), db_(reader_ ? reader_.get() : owner) {}

ReadLease::ReadLease(ReadLease&& other) noexcept
    : owner_(other.owner_), reader_(std::move(other.reader_)), db_(other.db_) {
  other.db_ = nullptr;
}

ReadLease::~ReadLease() {
  if (reader_) owner_->give_back(std::move(reader_));
}

// ---- Transaction

ForeignKeysOff::ForeignKeysOff(Conn& conn) : conn_(&conn) {
  int on = 0;
  if (sqlite3_get_autocommit(conn.raw()) == 0) return;
  if (sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_FKEY, -1, &on) != SQLITE_OK || on == 0) return;
  active_ = sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_FKEY, 0, &on) == SQLITE_OK && on == 0;
}

ForeignKeysOff::~ForeignKeysOff() {
  int on = 0;
  if (active_) sqlite3_db_config(conn_->raw(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &on);
}

Result<Transaction, DbError> Transaction::begin(Conn& conn, Mode mode) {
  auto r = conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return err(std::move(r.error()));
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(other.open_) {
  other.open_ = false;
}

Transaction::~Transaction() {
  if (open_) (void)rollback();
}

Result<void, DbError> Transaction::commit() {
  auto r = conn_->exec("COMMIT");
  if (!r) {
    (void)rollback();
    return r;
  }
  open_ = false;
  return {};
}

Result<void, DbError> Transaction::rollback() {
  open_ = false;
  // A failed statement may already have ended the transaction.
  if (sqlite3_get_autocommit(conn_->raw())) return {};
  return conn_->exec("ROLLBACK");
}

// ---- Opening

Result<void, DbError> apply_connection_pragmas(Conn& conn) {
  // First: switching to WAL takes a lock that another process may hold for a while.
  int rc = sqlite3_busy_timeout(conn.raw(), 5000);
  if (rc != SQLITE_OK) return err(error_of(conn.raw(), rc));
  // Two processes switching a new file to WAL at once: SQLite refuses one of them at once instead
  // of waiting (each holds the read lock the other must clear), so the switch is tried again.
  for (int attempt = 0;; ++attempt) {
    auto r = conn.exec("PRAGMA journal_mode = WAL;");
    if (r) break;
    if ((r.error().code & 0xff) != SQLITE_BUSY || attempt >= 200) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (auto r = conn.exec("PRAGMA foreign_keys = ON;"
                         "PRAGMA synchronous = NORMAL;"
                         "PRAGMA cache_size = -16384;"
                         "PRAGMA mmap_size = 268435456;"
                         "PRAGMA temp_store = MEMORY;");
      !r)
    return r;
  return {};
}

Result<void, DbError> create_private_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && !dir.parent_path().empty()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return err(errno_error(dir.parent_path().string(), ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(errno_error(dir.string(), errno));
  return {};
}

Result<void, DbError> create_private_db_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return err(errno_error(file.string(), errno));
  }
  // The process umask may have narrowed the mode further; never wider than 0600.
  ::close(fd);
  return {};
}

std::unique_ptr<Db> open_reader(Db& db) {
  if (db.path_.empty()) return nullptr;
  std::unique_ptr<Db> reader = open_reader_at(db.path_);
  if (reader) reader->writer_ = &db;
  return reader;
}

Result<Conn, DbError> open_database_file(const std::filesystem::path& file) {
  if (auto r = create_private_db_file(file); !r) return err(std::move(r.error()));
  auto conn = Conn::open(file.string());
  if (!conn) return err(std::move(conn.error()));
  if (auto r = apply_connection_pragmas(*conn); !r) return err(std::move(r.error()));
  return std::move(*conn);
}

}  // namespace nvs::store
