/*
 * Row accessors, parameter helpers, URL dispatch to the SQLite or PostgreSQL opener, and a bounded
 * pool. The pool keeps idle connections plus open_, the count of all that exist. acquire reuses an
 * idle one or reserves a slot and opens a new one outside the lock. A Lease's destructor either
 * hands the connection to give_back or, once discarded, frees its slot.
 */
#include "server/db.h"

#include <cstdlib>

std::int64_t DbRow::i64(std::size_t k) const {
  if (null(k)) return 0;
  // Base 10; text that is not a number gives 0 ("abc" gives 0), and parsing stops at the first
  // non-digit ("12x" gives 12).
  return std::strtoll(cols[k]->c_str(), nullptr, 10);
}

const std::string& DbRow::str(std::size_t k) const {
  // Static, so the returned reference outlives the call.
  static const std::string kEmpty;
  return null(k) ? kEmpty : *cols[k];
}

std::string limit_clause(std::size_t limit) { return limit ? " LIMIT " + std::to_string(limit) : ""; }

std::string add_param(DbParams& params, DbParam v) {
  params.push_back(std::move(v));
  // The placeholder is the parameter's position after the push: the third one added gives "$3".
  return "$" + std::to_string(params.size());
}

bool db_url_is_postgres(std::string_view url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::unique_ptr<Db> db_open(const std::string& url, std::string* error) {
  // Drops the 7-character "sqlite:" prefix, so "sqlite:/var/db" opens "/var/db".
  if (url.starts_with("sqlite:")) return sqlite_open(url.substr(7), error);
  if (db_url_is_postgres(url)) return postgres_open(url, error);
  if (error) *error = "unknown database URL (want sqlite:PATH or postgresql://...)";
  return nullptr;
}

DbPool::DbPool(std::string url, std::size_t max)
    : url_(std::move(url)), kind_(db_url_is_postgres(url_) ? DbKind::postgresql : DbKind::sqlite),
      max_(max == 0 ? 1 : max) {}

DbPool::~DbPool() = default;

DbPool::Lease::~Lease() {
  if (pool_ != nullptr && db_) pool_->give_back(std::move(db_));
  else if (pool_ != nullptr) {
    // A discarded connection leaves room for a new one.
    std::lock_guard<std::mutex> lock(pool_->mu_);
    --pool_->open_;
    pool_->cv_.notify_one();
  }
}

DbPool::Lease DbPool::acquire(std::string* error) {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits until a connection is idle or the limit allows another.
  cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
  if (!idle_.empty()) {
    std::unique_ptr<Db> db = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(db));
  }
  // The slot is reserved before unlocking, so a slow connect blocks no other thread while the
  // count stays within max_.
  ++open_;
  lock.unlock();
  std::string why;
  std::unique_ptr<Db> db = db_open(url_, &why);
  if (!db) {
    // A failed open frees its slot and wakes one waiter.
    lock.lock();
    --open_;
    cv_.notify_one();
    if (error) *error = why;
    return Lease();
  }
  return Lease(this, std::move(db));
}

void DbPool::give_back(std::unique_ptr<Db> db) {
  std::lock_guard<std::mutex> lock(mu_);
  // A broken connection is dropped rather than reused, freeing its slot for a fresh one.
  if (db->broken()) {
    --open_;
  } else {
    idle_.push_back(std::move(db));
  }
  cv_.notify_one();
}
