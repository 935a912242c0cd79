// The PostgreSQL engine: one libpq connection; parameters go as text with
// their types left to the server, results come back as text.
#include <libpq-fe.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "server/db.h"

namespace {

// The advisory lock key that serialises schema migrations between servers.
constexpr char kSchemaLockKey[] = "7291554028411";

// Deleter for unique_ptr so every return path frees the libpq result with PQclear.
struct ResultCloser {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using UniqueResult = std::unique_ptr<PGresult, ResultCloser>;

// Maps a five-character SQLSTATE to DbStatus: class 23, then class 22, then the listed transient
// codes, then class 08, else a plain error; a result with no SQLSTATE is an error.
DbStatus status_of_state(const char* sqlstate) {
  if (sqlstate == nullptr) return DbStatus::error;
  // Class 23: integrity constraint violations.
  if (std::strncmp(sqlstate, "23", 2) == 0) return DbStatus::constraint;
  // Class 22: data exceptions (bad encoding, numbers out of range, ...).
  if (std::strncmp(sqlstate, "22", 2) == 0) return DbStatus::invalid;
  // Serialization failure, deadlock, lock not available, too many
  // connections, server shutting down or starting: try again later.
  static const char* const kBusy[] = {"40001", "40P01", "55P03", "53300", "57P01", "57P03"};
  for (const char* s : kBusy) {
    if (std::strcmp(sqlstate, s) == 0) return DbStatus::busy;
  }
  // Class 08: connection exceptions.
  if (std::strncmp(sqlstate, "08", 2) == 0) return DbStatus::busy;
  return DbStatus::error;
}

// One owned libpq connection, closed with PQfinish when the object is destroyed.
class PgDb final : public Db {
 public:
  explicit PgDb(PGconn* conn) : conn_(conn) {}
  ~PgDb() override { PQfinish(conn_); }

  DbKind kind() const override { return DbKind::postgresql; }
  // Broken only when libpq itself reports CONNECTION_BAD; a failed statement alone does not mark
  // it.
  bool broken() const override { return PQstatus(conn_) == CONNECTION_BAD; }

  // Integer parameters become decimal text and strings are passed as they are; any other
  // alternative leaves its slot null, which libpq sends as SQL NULL. Null type and format arrays
  // let the server infer types from text, and result format 0 asks for text.
  DbResult exec(std::string_view sql, const DbParams& params) override {
    // Sized before the loop so no push ever reallocates and the c_str pointers in values stay
    // valid until PQexecParams returns.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        texts[i] = std::to_string(*n);
        values[i] = texts[i].c_str();
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        values[i] = s->c_str();
      }
    }
    // A string_view need not end in NUL, but libpq reads a C string, hence the copy.
    const std::string text(sql);
    UniqueResult res(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                                  nullptr, nullptr, 0));
    return collect(res.get());
  }

  // PQexec with no parameters can run several semicolon-separated statements; libpq returns the
  // result of the last one.
  DbResult exec_script(std::string_view sql) override {
    const std::string text(sql);
    UniqueResult res(PQexec(conn_, text.c_str()));
    return collect(res.get());
  }

  DbResult begin_write() override { return exec_script("BEGIN"); }

  // Session-level advisory lock: blocks until no other server holds it, and stays held until
  // unlock_schema or the connection closes.
  DbStatus lock_schema() override {
    return exec_script(std::string("SELECT pg_advisory_lock(") + kSchemaLockKey + ")").status;
  }
  // The result is dropped; if this fails, the lock goes only when the connection ends.
  void unlock_schema() override { exec_script(std::string("SELECT pg_advisory_unlock(") + kSchemaLockKey + ")"); }

 private:
  // Turns a result into DbResult. A null result, or any failure while the connection is bad, is
  // reported as busy, overriding the SQLSTATE class. Error text has trailing newlines trimmed.
  DbResult collect(PGresult* res) {
    DbResult r;
    const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      r.status = res ? status_of_state(PQresultErrorField(res, PG_DIAG_SQLSTATE)) : DbStatus::busy;
      if (PQstatus(conn_) == CONNECTION_BAD) r.status = DbStatus::busy;
      r.error = res ? PQresultErrorMessage(res) : PQerrorMessage(conn_);
      while (!r.error.empty() && r.error.back() == '\n') r.error.pop_back();
      return r;
    }
    const int nrows = PQntuples(res), ncols = PQnfields(res);
    r.rows.resize(static_cast<std::size_t>(nrows));
    for (int i = 0; i < nrows; ++i) {
      DbRow& row = r.rows[static_cast<std::size_t>(i)];
      row.cols.reserve(static_cast<std::size_t>(ncols));
      for (int c = 0; c < ncols; ++c) {
        // SQL NULL becomes nullopt; other values are copied by their reported length, so embedded
        // bytes survive.
        if (PQgetisnull(res, i, c)) row.cols.emplace_back(std::nullopt);
        else row.cols.emplace_back(std::string(PQgetvalue(res, i, c), static_cast<std::size_t>(PQgetlength(res, i, c))));
      }
    }
    // PQcmdTuples gives the count from the command tag, e.g. "3" for "INSERT 0 3", and "" for
    // commands without one, which gives 0.
    const char* changed = PQcmdTuples(res);
    r.changes = changed && *changed ? std::strtoll(changed, nullptr, 10) : 0;
    return r;
  }

  PGconn* conn_;
};

// Notice processor that drops every server notice instead of printing it.
void ignore_notice(void*, const char*) {}

struct ConnCloser {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using UniqueConn = std::unique_ptr<PGconn, ConnCloser>;

struct NotifyFreer {
  void operator()(PGnotify* n) const noexcept { PQfreemem(n); }
};

// A second, separate connection that only LISTENs and hands over notification payloads; it owns
// its connection through UniqueConn.
class PgListener final : public DbListener {
 public:
  explicit PgListener(UniqueConn conn) : conn_(std::move(conn)) {}

  // Appends payloads to out without clearing it. A timeout or an EINTR returns ok with nothing
  // added, so the caller just waits again. Only a bad socket, a poll error or a failed read
  // returns error.
  DbStatus wait(int timeout_ms, std::vector<std::string>* out) override {
    // What came with an earlier reply is already read.
    if (take(out)) return DbStatus::ok;
    // Notifications that libpq already buffered while reading an earlier reply, such as ping's, no
    // longer make the socket readable; take() above catches them first.
    pollfd p{PQsocket(conn_.get()), POLLIN, 0};
    if (p.fd < 0) return DbStatus::error;
    const int n = poll(&p, 1, timeout_ms);
    if (n < 0) return errno == EINTR ? DbStatus::ok : DbStatus::error;
    if (n == 0) return DbStatus::ok;
    if (PQconsumeInput(conn_.get()) == 0 || PQstatus(conn_.get()) == CONNECTION_BAD) return DbStatus::error;
    take(out);
    return DbStatus::ok;
  }

  DbStatus ping() override {
    UniqueResult res(PQexec(conn_.get(), "SELECT 1"));
    if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK) return DbStatus::error;
    return DbStatus::ok;
  }

 private:
  // Drains every queued notification, freeing each with PQfreemem, and stores a null payload as
  // "". It returns whether any arrived.
  bool take(std::vector<std::string>* out) {
    bool any = false;
    while (PGnotify* raw = PQnotifies(conn_.get())) {
      std::unique_ptr<PGnotify, NotifyFreer> n(raw);
      out->emplace_back(n->extra ? n->extra : "");
      any = true;
    }
    return any;
  }

  UniqueConn conn_;
};

}  // namespace

// Connects, quotes the channel as an identifier so any name is safe in SQL, and issues LISTEN.
// Each failure returns null with the reason in error, and UniqueConn closes the connection.
std::unique_ptr<DbListener> postgres_listen(const std::string& url, const std::string& channel, std::string* error) {
  UniqueConn conn(PQconnectdb(url.c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    if (error) *error = conn ? PQerrorMessage(conn.get()) : "out of memory";
    while (error && !error->empty() && error->back() == '\n') error->pop_back();
    return nullptr;
  }
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  // The escaped identifier is libpq memory and is freed right after the SQL text is built from it.
  char* quoted = PQescapeIdentifier(conn.get(), channel.c_str(), channel.size());
  if (quoted == nullptr) {
    if (error) *error = PQerrorMessage(conn.get());
    return nullptr;
  }
  const std::string sql = std::string("LISTEN ") + quoted;
  PQfreemem(quoted);
  UniqueResult res(PQexec(conn.get(), sql.c_str()));
  if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
    if (error) *error = res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn.get());
    return nullptr;
  }
  return std::make_unique<PgListener>(std::move(conn));
}

// The connection is owned by hand until PgDb takes it; the failure path closes it itself.
std::unique_ptr<Db> postgres_open(const std::string& url, std::string* error) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    if (error) *error = conn ? PQerrorMessage(conn) : "out of memory";
    while (error && !error->empty() && error->back() == '\n') error->pop_back();
    PQfinish(conn);
    return nullptr;
  }
  // Notices ("relation already exists, skipping") are not the server's log.
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  return std::make_unique<PgDb>(conn);
}
