// The management server's database connection: one interface over SQLite
// and PostgreSQL, so that every query is written once in the SQL both
// engines share. Parameters are written $1, $2, ... in the text and always
// bound, never pasted in. Values travel as text (or NULL) both ways; the
// store reads them back with DbRow's typed accessors.
//
// Nothing here throws: every call reports a DbStatus.
//
// Threads: a Db is one connection and belongs to one thread at a time;
// DbPool hands connections to threads and takes them back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

enum class DbKind { sqlite, postgresql };

enum class DbStatus {
  ok,
  busy,        // locked or overloaded for now: worth answering 503
  constraint,  // a uniqueness or foreign-key rule refused the change
  invalid,     // a value the engine refuses (bad text, a number out of range): worth a 400
  error,       // anything else (broken schema, lost connection, bad SQL)
};

using DbParam = std::variant<std::nullptr_t, std::int64_t, std::string>;
using DbParams = std::vector<DbParam>;

struct DbRow {
  std::vector<std::optional<std::string>> cols;
  // The column as a number (0 for NULL or text that is none).
  std::int64_t i64(std::size_t k) const;
  // The column as text ("" for NULL).
  const std::string& str(std::size_t k) const;
  bool null(std::size_t k) const { return k >= cols.size() || !cols[k]; }
};

struct DbResult {
  DbStatus status = DbStatus::ok;
  std::string error;        // the engine's message when not ok
  std::vector<DbRow> rows;  // of a query or a RETURNING clause
  std::int64_t changes = 0; // rows an INSERT, UPDATE or DELETE touched
  bool ok() const { return status == DbStatus::ok; }
};

class Db {
 public:
  virtual ~Db() = default;
  virtual DbKind kind() const = 0;
  // One statement with its parameters.
  virtual DbResult exec(std::string_view sql, const DbParams& params = {}) = 0;
  // Several statements without parameters (migrations, fixed set-up).
  virtual DbResult exec_script(std::string_view sql) = 0;
  // Starts a transaction that will write: on SQLite it takes the write lock
  // at once (BEGIN IMMEDIATE), so two writers never deadlock on upgrading.
  virtual DbResult begin_write() = 0;
  DbResult commit() { return exec_script("COMMIT"); }
  DbResult rollback() { return exec_script("ROLLBACK"); }
  // The lock that serialises schema migrations between processes: an
  // advisory lock on PostgreSQL; on SQLite the write transaction of each
  // step is the lock, so these do nothing.
  virtual DbStatus lock_schema() = 0;
  virtual void unlock_schema() = 0;
  // True once the connection is lost for good: the pool then drops it and
  // opens another when one is needed.
  virtual bool broken() const { return false; }
};

// A transaction that rolls back unless committed.
class DbTxn {
 public:
  explicit DbTxn(Db& db) : db_(db) { begin_ = db_.begin_write(); }
  ~DbTxn() {
    if (begin_.ok() && !done_) db_.rollback();
  }
  DbTxn(const DbTxn&) = delete;
  DbTxn& operator=(const DbTxn&) = delete;
  const DbResult& begun() const { return begin_; }
  DbResult commit() {
    done_ = true;
    DbResult r = db_.commit();
    if (!r.ok()) db_.rollback();
    return r;
  }

 private:
  Db& db_;
  DbResult begin_;
  bool done_ = false;
};

// Opens a connection. `url` is "sqlite:PATH" or "postgresql://..." (also
// "postgres://..."); nullptr with the reason in `error` when it cannot be
// opened or the engine is unknown.
std::unique_ptr<Db> db_open(const std::string& url, std::string* error);
std::unique_ptr<Db> sqlite_open(const std::string& path, std::string* error);
std::unique_ptr<Db> postgres_open(const std::string& url, std::string* error);

// A connection of its own that waits for the notifications sent on one
// channel (PostgreSQL's LISTEN). It belongs to the one thread that waits
// on it.
class DbListener {
 public:
  virtual ~DbListener() = default;
  // Waits at most `timeout_ms` for notifications and adds their payloads to
  // `out` (none when the time ran out). Not ok once the connection is lost:
  // the listener is then of no more use.
  virtual DbStatus wait(int timeout_ms, std::vector<std::string>* out) = 0;
  // Asks the server something, to find out whether the connection still
  // stands when nothing has come for a while.
  virtual DbStatus ping() = 0;
};
// Listens on `channel` (a plain identifier) of the PostgreSQL database at
// `url`; nullptr with the reason in `error`.
std::unique_ptr<DbListener> postgres_listen(const std::string& url, const std::string& channel, std::string* error);

// Connections to one database, opened as threads need them (at most `max`
// at once; a thread waits for one when all are out).
class DbPool {
 public:
  DbPool(std::string url, std::size_t max);
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // A connection for the caller's use; returned to the pool when the lease
  // goes. An empty lease (false) when none can be opened.
  class Lease {
   public:
    Lease() = default;
    Lease(DbPool* pool, std::unique_ptr<Db> db) : pool_(pool), db_(std::move(db)) {}
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), db_(std::move(o.db_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    explicit operator bool() const { return db_ != nullptr; }
    Db* operator->() const { return db_.get(); }
    Db& operator*() const { return *db_; }
    // The connection is not returned to the pool (after a lost connection).
    void discard() { db_.reset(); }

   private:
    DbPool* pool_ = nullptr;
    std::unique_ptr<Db> db_;
  };
  Lease acquire(std::string* error = nullptr);
  const std::string& url() const { return url_; }
  DbKind kind() const { return kind_; }

 private:
  void give_back(std::unique_ptr<Db> db);
  std::string url_;
  DbKind kind_;
  std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Db>> idle_;
  std::size_t open_ = 0;  // connections in existence (idle or leased)
};

// In a function answering a DbStatus: a connection of `pool` leased as
// `db`, or DbStatus::busy returned when none can be had.
#define LEASE_OR_RETURN(db, pool)      \
  DbPool::Lease db = (pool).acquire(); \
  if (!db) return DbStatus::busy

// " LIMIT n", or "" for 0 (no limit).
std::string limit_clause(std::size_t limit);
// Adds a parameter and gives its placeholder ("$3").
std::string add_param(DbParams& params, DbParam v);

// True when `url` names a PostgreSQL database.
bool db_url_is_postgres(std::string_view url);
