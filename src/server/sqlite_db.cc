// The SQLite engine: one connection in WAL mode, so readers never wait for
// the writer; writers wait for each other up to the busy time-out.
#include <sqlite3.h>

#include <cstdio>
#include <map>

#include "server/db.h"

namespace {

// How long a statement waits on a locked database before failing as busy.
constexpr int kBusyTimeoutMs = 5000;

DbStatus status_of(int rc) {
  // Masking keeps the primary result code, so extended codes such as a unique-constraint failure
  // map by their primary one.
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return DbStatus::ok;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return DbStatus::busy;
    case SQLITE_CONSTRAINT: return DbStatus::constraint;
    // A value too large or of the wrong type.
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH: return DbStatus::invalid;
    default: return DbStatus::error;
  }
}

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  ~SqliteDb() override {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  DbKind kind() const override { return DbKind::sqlite; }

  DbResult exec(std::string_view sql, const DbParams& params) override {
    DbResult r;
    sqlite3_stmt* stmt = prepared(sql, &r);
    if (stmt == nullptr) return r;
    for (std::size_t i = 0; i < params.size(); ++i) {
      char name[24];
      // Parameters are bound by name, "$1" for params[0], "$2" for params[1]; a name the statement
      // lacks gives index 0 and is skipped, so one parameter list can serve statements that use
      // only some of it.
      std::snprintf(name, sizeof name, "$%zu", i + 1);
      const int idx = sqlite3_bind_parameter_index(stmt, name);
      if (idx == 0) continue;  // a parameter this statement does not use
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(stmt, idx, *n);
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the call.
        rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(stmt, idx);
      }
      if (rc != SQLITE_OK) return fail(stmt, rc, &r);
    }
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(stmt, rc, &r);
      DbRow row;
      const int n = sqlite3_column_count(stmt);
      row.cols.reserve(static_cast<std::size_t>(n));
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.cols.emplace_back(std::nullopt);
        } else {
          // Every non-null column is read as text, so integers arrive as their decimal digits; a
          // null text pointer for a non-null value becomes "".
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.cols.emplace_back(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
      r.rows.push_back(std::move(row));
    }
    r.changes = sqlite3_changes64(db_);
    // Reset and cleared, the cached statement is ready for the next call and holds no value bound
    // by this one.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return r;
  }

  DbResult exec_script(std::string_view sql) override {
    DbResult r;
    char* msg = nullptr;
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      r.status = status_of(rc);
      r.error = msg ? msg : sqlite3_errstr(rc);
    }
    sqlite3_free(msg);
    return r;
  }

  // IMMEDIATE takes the write lock at BEGIN, so waiting for another writer happens there under the
  // busy time-out.
  DbResult begin_write() override { return exec_script("BEGIN IMMEDIATE"); }
  DbStatus lock_schema() override { return DbStatus::ok; }
  void unlock_schema() override {}

 private:
  sqlite3_stmt* prepared(std::string_view sql, DbResult* r) {
    std::string key(sql);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    // Statements are cached per connection by their SQL text and finalized only in the destructor,
    // before the connection closes.
    const int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) {
      r->status = status_of(rc);
      r->error = sqlite3_errmsg(db_);
      return nullptr;
    }
    cache_.emplace(std::move(key), stmt);
    return stmt;
  }

  DbResult fail(sqlite3_stmt* stmt, int rc, DbResult* r) {
    r->status = status_of(rc);
    r->error = sqlite3_errmsg(db_);
    // Rows read before a failing step are dropped, so a failed result never carries a partial
    // answer.
    r->rows.clear();
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return std::move(*r);
  }

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

}  // namespace

std::unique_ptr<Db> sqlite_open(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves the connection without its own lock, so one SqliteDb may be used by one thread
  // at a time; NOFOLLOW refuses a path that is a symbolic link.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still give a handle, which carries the better message and must be closed.
    if (error) *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto conn = std::make_unique<SqliteDb>(db);
  // WAL: readers and the writer do not block each other. NORMAL: a commit
  // survives the process dying at once; a power cut may lose the last ones.
  DbResult r = conn->exec_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  if (!r.ok()) {
    if (error) *error = r.error;
    return nullptr;
  }
  return conn;
}
