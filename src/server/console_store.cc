/*
 * Stores and reads the console's own records (users, sessions, API tokens, sign-in throttle
 * counts, audit entries) and answers the dashboard's questions about the fleet, all through SQL.
 * Every method leases a connection from the fleet Store's pool with LEASE_OR_RETURN, runs one or
 * more statements, fills its out-parameters and returns the DbStatus. Found and exists flags are
 * reset first, so an early return leaves them false. Changes that span several statements run
 * inside a DbTxn that is committed only as the last step. Roles are stored as text through
 * role_name and read back through role_from.
 */
#include "server/console_store.h"

#include "server/secrets.h"

namespace {

// Reads a row in kTokenSelect's column order, so the indexes here must change with that query. An
// unrecognised stored role reads as viewer, and any nonzero revoked value reads as true.
ApiToken token_of(const DbRow& r) {
  ApiToken t;
  t.id = r.i64(0);
  t.name = r.str(1);
  t.tail = r.str(2);
  t.role = role_from(r.str(3)).value_or(Role::viewer);
  t.owner = r.str(4);
  t.created_at = r.i64(5);
  t.expires_at = r.i64(6);
  t.last_used = r.i64(7);
  t.revoked = r.i64(8) != 0;
  return t;
}

// The LEFT JOIN keeps tokens whose user row is gone, with owner read as an empty string through
// COALESCE. remove_user revokes tokens instead of deleting them, so such tokens exist.
constexpr char kTokenSelect[] =
    "SELECT t.id, t.name, t.tail, t.role, COALESCE(u.name, ''), t.created_at, t.expires_at, t.last_used, t.revoked "
    "FROM api_tokens t LEFT JOIN users u ON u.id = t.user_id";

}  // namespace

// Each setting that is present adds " key=value" with a leading space, and absent ones are
// skipped, so a change with no settings gives "". For example, realtime=true and scan_hours=4 give
// " realtime=on scan_hours=4". An empty heuristics string is written as "local".
std::string group_change_text(const GroupChange& g) {
  std::string t;
  if (g.realtime) t += std::string(" realtime=") + (*g.realtime ? "on" : "off");
  if (g.scan_hours) t += " scan_hours=" + std::to_string(*g.scan_hours);
  if (g.missing_days) t += " missing_days=" + std::to_string(*g.missing_days);
  if (g.expire_days) t += " expire_days=" + std::to_string(*g.expire_days);
  if (g.heuristics) t += " heuristics=" + (g.heuristics->empty() ? std::string("local") : *g.heuristics);
  return t;
}

// The default branch names viewer and any other value.
const char* role_name(Role r) {
  switch (r) {
    case Role::admin: return "admin";
    case Role::operator_: return "operator";
    default: return "viewer";
  }
}

// Only exact, case-sensitive names match. Callers reading stored rows turn nullopt into viewer.
std::optional<Role> role_from(std::string_view name) {
  if (name == "admin") return Role::admin;
  if (name == "operator") return Role::operator_;
  if (name == "viewer") return Role::viewer;
  return std::nullopt;
}

// A constraint status from the insert is reported as the name being taken: exists is set and ok is
// returned, so callers can tell it apart from a failure.
DbStatus ConsoleStore::add_user(const std::string& name, Role role, const std::string& password_hash,
                                std::int64_t now, bool* exists) {
  *exists = false;
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec("INSERT INTO users (name, role, password_hash, created_at) VALUES ($1, $2, $3, $4)",
                        {name, std::string(role_name(role)), password_hash, now});
  if (r.status == DbStatus::constraint) {
    *exists = true;
    return DbStatus::ok;
  }
  return r.status;
}

// password_hash may be null when the caller does not need the hash. found stays false both on a
// failed query and on an unknown name.
DbStatus ConsoleStore::user(const std::string& name, User* out, std::string* password_hash, bool* found) {
  *found = false;
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec("SELECT id, name, role, password_hash, created_at FROM users WHERE name = $1", {name});
  if (!r.ok() || r.rows.empty()) return r.status;
  *found = true;
  out->id = r.rows[0].i64(0);
  out->name = r.rows[0].str(1);
  out->role = role_from(r.rows[0].str(2)).value_or(Role::viewer);
  if (password_hash) *password_hash = r.rows[0].str(3);
  out->created_at = r.rows[0].i64(4);
  return DbStatus::ok;
}

// Appends to out without clearing it, and never selects the password hash.
DbStatus ConsoleStore::users(std::vector<User>* out) {
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec("SELECT id, name, role, created_at FROM users ORDER BY name");
  if (!r.ok()) return r.status;
  for (const DbRow& row : r.rows) {
    out->push_back({row.i64(0), row.str(1), role_from(row.str(2)).value_or(Role::viewer), row.i64(3)});
  }
  return DbStatus::ok;
}

// Runs three statements in one transaction: delete the user, end their sessions, and revoke their
// tokens. found reflects only the first delete.
DbStatus ConsoleStore::remove_user(std::int64_t id, bool* found) {
  *found = false;
  LEASE_OR_RETURN(db, store_.pool());
  DbTxn txn(*db);
  if (!txn.begun().ok()) return txn.begun().status;
  DbResult r = db->exec("DELETE FROM users WHERE id = $1", {id});
  if (!r.ok()) return r.status;
  *found = r.changes > 0;
  // These run even when no user row matched, which leaves found false.
  r = db->exec("DELETE FROM sessions WHERE user_id = $1", {id});
  if (r.ok()) r = db->exec("UPDATE api_tokens SET revoked = 1 WHERE user_id = $1", {id});
  if (!r.ok()) return r.status;
  return txn.commit().status;
}

// RETURNING id supplies the user id needed to delete that user's sessions. An unknown name returns
// the query's ok status with found false, before any commit.
DbStatus ConsoleStore::set_password(const std::string& name, const std::string& password_hash, bool* found) {
  *found = false;
  LEASE_OR_RETURN(db, store_.pool());
  DbTxn txn(*db);
  if (!txn.begun().ok()) return txn.begun().status;
  DbResult r = db->exec("UPDATE users SET password_hash = $1 WHERE name = $2 RETURNING id", {password_hash, name});
  if (!r.ok() || r.rows.empty()) return r.status;
  *found = true;
  r = db->exec("DELETE FROM sessions WHERE user_id = $1", {r.rows[0].i64(0)});
  if (!r.ok()) return r.status;
  return txn.commit().status;
}

// Counts rows by the stored role text 'admin'. An empty result reads as 0.
DbStatus ConsoleStore::admins(std::int64_t* count) {
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec("SELECT COUNT(*) FROM users WHERE role = 'admin'");
  if (r.ok()) *count = r.rows.empty() ? 0 : r.rows[0].i64(0);
  return r.status;
}

// The account's name goes in hashed: a name may hold any byte, and the
// pair's prefix must not match another account's.
std::string login_pair_prefix(const std::string& name) { return "pair:" + secret_hash(name) + ":"; }
// The account part is the hashed prefix, so login_pair_prefix(name) starts every pair key of that
// account, which login_unlock relies on.
std::string login_pair_key(const std::string& name, const std::string& address) {
  return login_pair_prefix(name) + address;
}
// The "user:", "addr:" and "pair:" prefixes keep the three key kinds from matching one another.
std::string login_account_key(const std::string& name) { return "user:" + name; }
std::string login_address_key(const std::string& address) { return "addr:" + address; }

// One upsert counts the attempt and returns the new total, so concurrent attempts each get a
// distinct count. $3 is now - window. A window_start at or before it means the window has run out,
// so the count restarts at 1 from now. Example with limit 5 and window 900: the first attempt at
// 1000 stores 1 from 1000. A sixth attempt at 1500 gives 6, which is refused. An attempt at 1900
// satisfies 1000 <= 1000, so it restarts at 1 and is allowed. Refused attempts are counted too.
DbStatus ConsoleStore::login_attempt(const std::string& key, std::int64_t limit, std::int64_t window,
                                     std::int64_t now, bool* allowed) {
  *allowed = false;
  LEASE_OR_RETURN(db, store_.pool());
  // An attempt after the window has passed starts a new one.
  DbResult r = db->exec(
      "INSERT INTO login_throttle (throttle_key, failures, window_start) VALUES ($1, 1, $2) "
      "ON CONFLICT (throttle_key) DO UPDATE SET "
      "failures = CASE WHEN login_throttle.window_start <= $3 THEN 1 ELSE login_throttle.failures + 1 END, "
      "window_start = CASE WHEN login_throttle.window_start <= $3 THEN $2 ELSE login_throttle.window_start END "
      "RETURNING failures",
      {key, now, now - window});
  if (!r.ok()) return r.status;
  *allowed = !r.rows.empty() && r.rows[0].i64(0) <= limit;
  return DbStatus::ok;
}

// The failures > 0 guard keeps the count from going below zero, and an unknown key changes
// nothing.
DbStatus ConsoleStore::login_given_back(const std::string& key) {
  LEASE_OR_RETURN(db, store_.pool());
  return db->exec("UPDATE login_throttle SET failures = failures - 1 WHERE throttle_key = $1 AND failures > 0", {key})
      .status;
}

// The substr comparison is a starts-with test on prefix. The CAST gives the parameter a text type
// for length(). The exact key and the prefix matches are deleted in one statement.
DbStatus ConsoleStore::login_unlock(const std::string& key, const std::string& prefix, std::int64_t* cleared) {
  *cleared = 0;
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec(
      "DELETE FROM login_throttle WHERE throttle_key = $1 OR substr(throttle_key, 1, length(CAST($2 AS TEXT))) = $2",
      {key, prefix});
  *cleared = r.changes;
  return r.status;
}

// Removes only the one exact key, unlike login_unlock.
DbStatus ConsoleStore::login_cleared(const std::string& key) {
  LEASE_OR_RETURN(db, store_.pool());
  return db->exec("DELETE FROM login_throttle WHERE throttle_key = $1", {key}).status;
}

// last_used starts equal to created_at, so the idle clock runs from creation.
DbStatus ConsoleStore::add_session(const std::string& id_hash, std::int64_t user_id, const std::string& csrf,
                                   std::int64_t now) {
  LEASE_OR_RETURN(db, store_.pool());
  return db
      ->exec("INSERT INTO sessions (id_hash, user_id, csrf, created_at, last_used) VALUES ($1, $2, $3, $4, $4)",
             {id_hash, user_id, csrf, now})
      .status;
}

// The inner JOIN hides sessions whose user row is gone. An expired session is deleted here, and
// the method returns that delete's status with found false.
DbStatus ConsoleStore::session(const std::string& id_hash, std::int64_t now, std::int64_t idle,
                               std::int64_t absolute, SessionInfo* out, bool* found) {
  *found = false;
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec(
      "SELECT s.user_id, u.name, u.role, s.csrf, s.created_at, s.last_used FROM sessions s "
      "JOIN users u ON u.id = s.user_id WHERE s.id_hash = $1",
      {id_hash});
  if (!r.ok() || r.rows.empty()) return r.status;
  const DbRow& row = r.rows[0];
  // Column 5 is last_used and column 4 is created_at. The comparisons are strict, so with idle
  // 1800 and last_used 1000 the session is still live at 2800 and ended at 2801.
  if (now - row.i64(5) > idle || now - row.i64(4) > absolute) {
    return db->exec("DELETE FROM sessions WHERE id_hash = $1", {id_hash}).status;
  }
  *found = true;
  out->user_id = row.i64(0);
  out->user = row.str(1);
  out->role = role_from(row.str(2)).value_or(Role::viewer);
  out->csrf = row.str(3);
  // The idle clock moves at most once a minute, so reading pages does not
  // write on every request.
  if (now - row.i64(5) >= 60) {
    r = db->exec("UPDATE sessions SET last_used = $1 WHERE id_hash = $2", {now, id_hash});
    if (!r.ok()) return r.status;
  }
  return DbStatus::ok;
}

DbStatus ConsoleStore::end_session(const std::string& id_hash) {
  LEASE_OR_RETURN(db, store_.pool());
  return db->exec("DELETE FROM sessions WHERE id_hash = $1", {id_hash}).status;
}

// id is written only when the insert succeeds and returns a row. The role is stored as its name.
DbStatus ConsoleStore::add_token(const ApiToken& t, const std::string& token_hash, std::int64_t user_id,
                                 std::int64_t* id) {
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec(
      "INSERT INTO api_tokens (name, token_hash, tail, role, user_id, created_at, expires_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
      {t.name, token_hash, t.tail, std::string(role_name(t.role)), user_id, t.created_at, t.expires_at});
  if (r.ok() && !r.rows.empty()) *id = r.rows[0].i64(0);
  return r.status;
}

// Returns revoked and expired tokens too, leaving those checks to the caller. last_used is
// refreshed at most every 60 seconds, and out is updated to match.
DbStatus ConsoleStore::token(const std::string& token_hash, std::int64_t now, ApiToken* out, bool* found) {
  *found = false;
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec(std::string(kTokenSelect) + " WHERE t.token_hash = $1", {token_hash});
  if (!r.ok() || r.rows.empty()) return r.status;
  *found = true;
  *out = token_of(r.rows[0]);
  if (now - out->last_used >= 60) {
    r = db->exec("UPDATE api_tokens SET last_used = $1 WHERE id = $2", {now, out->id});
    if (!r.ok()) return r.status;
    out->last_used = now;
  }
  return DbStatus::ok;
}

// Appends every token, in id order.
DbStatus ConsoleStore::tokens(std::vector<ApiToken>* out) {
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec(std::string(kTokenSelect) + " ORDER BY t.id");
  if (!r.ok()) return r.status;
  for (const DbRow& row : r.rows) out->push_back(token_of(row));
  return DbStatus::ok;
}

// The revoked = 0 condition makes a token that is already revoked report found false.
DbStatus ConsoleStore::revoke_token(std::int64_t id, bool* found) {
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec("UPDATE api_tokens SET revoked = 1 WHERE id = $1 AND revoked = 0", {id});
  *found = r.changes > 0;
  return r.status;
}

DbStatus ConsoleStore::audit(const std::string& actor, const std::string& address, const std::string& action,
                             const std::string& detail, std::int64_t now) {
  LEASE_OR_RETURN(db, store_.pool());
  return db
      ->exec("INSERT INTO audit_log (at, actor, address, action, detail) VALUES ($1, $2, $3, $4, $5)",
             {now, actor, address, action, detail})
      .status;
}

// A positive before_id adds a bound parameter, so passing the last id of one page fetches the
// next, older page. The limit text comes from limit_clause.
DbStatus ConsoleStore::audit_log(std::int64_t before_id, std::size_t limit, std::vector<AuditEntry>* out) {
  LEASE_OR_RETURN(db, store_.pool());
  DbParams params;
  std::string sql = "SELECT id, at, actor, address, action, detail FROM audit_log";
  if (before_id > 0) sql += " WHERE id < " + add_param(params, before_id);
  sql += " ORDER BY id DESC" + limit_clause(limit);
  DbResult r = db->exec(sql, params);
  if (!r.ok()) return r.status;
  for (const DbRow& row : r.rows) {
    out->push_back({row.i64(0), row.i64(1), row.str(2), row.str(3), row.str(4), row.str(5)});
  }
  return DbStatus::ok;
}

// Stops at the first non-ok status, so detection counts are not filled when host counts fail.
DbStatus ConsoleStore::dashboard(std::int64_t now, std::int64_t published_sigs, Dashboard* out) {
  const DbStatus st = host_counts(now, published_sigs, out);
  return st == DbStatus::ok ? detection_counts(now, out) : st;
}

// 86400 seconds is a day and 7 * 86400 is a week.
DbStatus ConsoleStore::detection_counts(std::int64_t now, Dashboard* out) {
  const DbStatus st = store_.detections_since(now - 86400, &out->detections_day);
  return st == DbStatus::ok ? store_.detections_since(now - 7 * 86400, &out->detections_week) : st;
}

// One pass over hosts joined to their groups. $1 is the online cutoff, $2 is now, and $3 is the
// published signature version. A host is missing when it is not online, its group's missing_days
// is positive, and it was last seen more than that many days before now. COALESCE turns the sums
// over an empty table into 0.
DbStatus ConsoleStore::host_counts(std::int64_t now, std::int64_t published_sigs, Dashboard* out) {
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec(
      "SELECT COUNT(*), "
      "COALESCE(SUM(CASE WHEN h.last_seen >= $1 THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN h.last_seen < $1 AND g.missing_days > 0 AND h.last_seen < $2 - g.missing_days * 86400 "
      "THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN h.sigs_version < $3 THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN h.duplicate_of <> '' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN h.last_seen >= $1 AND h.protection = 'ACTIVE' THEN 1 ELSE 0 END), 0) "
      "FROM hosts h JOIN groups g ON g.id = h.group_id",
      {now - kOnlineSeconds, now, published_sigs});
  if (!r.ok()) return r.status;
  // With no row, out keeps its previous values.
  if (!r.rows.empty()) {
    out->hosts = r.rows[0].i64(0);
    out->online = r.rows[0].i64(1);
    out->missing = r.rows[0].i64(2);
    // offline is what remains: 10 hosts with 6 online and 1 missing give 3 offline.
    out->offline = out->hosts - out->online - out->missing;
    out->lagging = r.rows[0].i64(3);
    out->duplicates = r.rows[0].i64(4);
    out->protected_now = r.rows[0].i64(5);
    out->unprotected = out->online - out->protected_now;
    out->not_reporting = out->hosts - out->online;
  }
  return DbStatus::ok;
}

DbStatus ConsoleStore::agent_versions(std::vector<VersionCount>* out) {
  LEASE_OR_RETURN(db, store_.pool());
  // At most 50 versions, the most common first, with ties ordered by version.
  DbResult r = db->exec("SELECT version, COUNT(*) FROM hosts GROUP BY version ORDER BY COUNT(*) DESC, version LIMIT 50");
  if (!r.ok()) return r.status;
  for (const DbRow& row : r.rows) out->push_back({row.str(0), row.i64(1)});
  return DbStatus::ok;
}

DbStatus ConsoleStore::rules_versions(std::vector<VersionCount>* out) { return version_counts("rules_version", out); }

DbStatus ConsoleStore::sigs_versions(std::vector<VersionCount>* out) { return version_counts("sigs_version", out); }

DbStatus ConsoleStore::version_counts(const char* column, std::vector<VersionCount>* out) {
  LEASE_OR_RETURN(db, store_.pool());
  const std::string c = column;
  // The column name is spliced into the SQL text. The only callers pass fixed names. Rows are
  // ordered by the column's value, not by count.
  DbResult r = db->exec("SELECT " + c + ", COUNT(*) FROM hosts GROUP BY " + c + " ORDER BY " + c + " DESC LIMIT 50");
  if (!r.ok()) return r.status;
  for (const DbRow& row : r.rows) out->push_back({row.str(0), row.i64(1)});
  return DbStatus::ok;
}
