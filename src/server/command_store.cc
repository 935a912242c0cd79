/*
 * Keeps the agent command queue and each host's reported quarantine in the database, and each call
 * leases its own connection from the Store's pool. Command reads share one column list and one
 * join, so command_of can map any such row by position; the hostname is empty when the host's row
 * is gone. add inserts commands and announces the changed hosts inside its transaction, and marks
 * them applied only after the commit. pending hands out the oldest pending rows and stamps their
 * delivery, and finish settles one of them.
 */
#include "server/command_store.h"

namespace {

// The order of these columns is the index order that command_of reads, so adding or moving a
// column means changing both.
constexpr char kCommandColumns[] =
    "c.id, c.install_id, COALESCE(h.hostname, ''), c.type, c.args, c.state, c.created_by, c.created_at, "
    "c.expires_at, c.delivered_at, c.result_output, c.result_at, c.received_at";
constexpr char kCommandFrom[] = " FROM commands c LEFT JOIN hosts h ON h.install_id = c.install_id";

AgentCommand command_of(const DbRow& r) {
  AgentCommand c;
  c.id = r.i64(0);
  c.install_id = r.str(1);
  c.hostname = r.str(2);
  c.type = r.str(3);
  c.args = r.str(4);
  c.state = r.str(5);
  c.created_by = r.str(6);
  c.created_at = r.i64(7);
  c.expires_at = r.i64(8);
  c.delivered_at = r.i64(9);
  c.output = r.str(10);
  c.result_at = r.i64(11);
  c.received_at = r.i64(12);
  return c;
}

}  // namespace

DbStatus CommandStore::add(const std::vector<std::string>& install_ids, const std::string& type,
                           const std::string& args, const std::string& created_by, std::int64_t now,
                           std::int64_t expires_at, std::vector<std::int64_t>* ids) {
  ids->clear();
  LEASE_OR_RETURN(db, store_.pool());
  DbTxn txn(*db);
  if (!txn.begun().ok()) return txn.begun().status;
  // For a host missing from hosts, the INSERT ... SELECT matches no row and returns no id, so that
  // host is skipped and the batch goes on; ids can end up shorter than install_ids.
  for (const std::string& id : install_ids) {
    DbResult r = db->exec(
        "INSERT INTO commands (install_id, type, args, created_by, created_at, expires_at) "
        "SELECT install_id, $2, $3, $4, $5, $6 FROM hosts WHERE install_id = $1 RETURNING id",
        {id, type, args, created_by, now, expires_at});
    if (!r.ok()) return r.status;
    if (!r.rows.empty()) ids->push_back(r.rows[0].i64(0));
  }
  // The hosts' servers ask for their commands at the next heartbeat.
  std::vector<FleetChange> changes;
  // Past kMaxHostChanges queued commands, a single default FleetChange is announced instead of one
  // per host. At or below that count, each id of install_ids gets its own host change.
  if (ids->size() > kMaxHostChanges) {
    changes.push_back({});
  } else {
    for (const std::string& id : install_ids) changes.push_back({FleetChange::Kind::host, id});
  }
  for (const FleetChange& c : changes) {
    // The announcement goes out on the transaction's own connection; a failure empties ids and
    // returns before the commit.
    if (const DbStatus st = store_.announce(*db, c); st != DbStatus::ok) {
      ids->clear();
      return st;
    }
  }
  const DbStatus st = txn.commit().status;
  if (st != DbStatus::ok) {
    ids->clear();
    return st;
  }
  // applied runs only after a successful commit, so no change is marked for rows that never
  // reached the database.
  for (const FleetChange& c : changes) store_.applied(c);
  return st;
}

DbStatus CommandStore::pending(const std::string& install_id, std::int64_t now, std::vector<AgentCommand>* out) {
  out->clear();
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec(std::string("SELECT ") + kCommandColumns + kCommandFrom +
                            " WHERE c.install_id = $1 AND c.state = $2 ORDER BY c.id" +
                            limit_clause(kMaxCommandsPerReply),
                        {install_id, std::string(kCommandPending)});
  if (!r.ok()) return r.status;
  bool undelivered = false;
  for (const DbRow& row : r.rows) {
    out->push_back(command_of(row));
    // delivered_at 0 means the row was never handed out; a single such row is enough to run the
    // update below.
    undelivered = undelivered || out->back().delivered_at == 0;
  }
  // The update only reaches ids up to the last row returned, so pending commands beyond this
  // reply's kMaxCommandsPerReply keep delivered_at 0 until a later reply carries them. The
  // delivered_at = 0 guard keeps each row's first delivery time.
  if (undelivered) {
    // Only a note for the console: the reply goes out whether it is written
    // or not.
    (void)db->exec("UPDATE commands SET delivered_at = $1 WHERE install_id = $2 AND state = $3 AND delivered_at = 0 "
                   "AND id <= $4",
                   {now, install_id, std::string(kCommandPending), out->back().id});
  }
  return DbStatus::ok;
}

DbStatus CommandStore::finish(const std::string& install_id, std::int64_t id, const std::string& state,
                              const std::string& output, std::int64_t result_at, std::int64_t now, bool* found) {
  *found = false;
  LEASE_OR_RETURN(db, store_.pool());
  // The pending-state guard means a second result for the same id, or one sent for another host's
  // command, changes no row: found stays false and the first result stands.
  DbResult r = db->exec(
      "UPDATE commands SET state = $1, result_output = $2, result_at = $3, received_at = $4 "
      "WHERE id = $5 AND install_id = $6 AND state = $7",
      {state, output, result_at, now, id, install_id, std::string(kCommandPending)});
  *found = r.changes > 0;
  return r.status;
}

DbStatus CommandStore::list(const CommandQuery& q, std::vector<AgentCommand>* out) {
  LEASE_OR_RETURN(db, store_.pool());
  DbParams params;
  std::string where;
  // The install_id is bound as a parameter; the text that add_param returns is its placeholder in
  // the SQL.
  if (!q.install_id.empty()) where = " WHERE c.install_id = " + add_param(params, q.install_id);
  DbResult r = db->exec(std::string("SELECT ") + kCommandColumns + kCommandFrom + where + " ORDER BY c.id DESC" +
                            limit_clause(q.limit),
                        params);
  if (!r.ok()) return r.status;
  // Rows are appended, and out is not cleared first.
  for (const DbRow& row : r.rows) out->push_back(command_of(row));
  return DbStatus::ok;
}

DbStatus CommandStore::set_quarantine(const std::string& install_id, const std::vector<QuarantineEntry>& entries) {
  LEASE_OR_RETURN(db, store_.pool());
  DbTxn txn(*db);
  if (!txn.begun().ok()) return txn.begun().status;
  DbResult r = db->exec("DELETE FROM host_quarantine WHERE install_id = $1", {install_id});
  // The loop stops at the first failed statement, r then holds that failure, and the commit is
  // skipped. Entries that repeat an entry_id are dropped by ON CONFLICT, and the first one is
  // kept.
  for (std::size_t i = 0; r.ok() && i < entries.size(); ++i) {
    const QuarantineEntry& e = entries[i];
    r = db->exec(
        "INSERT INTO host_quarantine (install_id, entry_id, quarantined_at, threat, path, size, sha256) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (install_id, entry_id) DO NOTHING",
        {install_id, e.entry_id, e.quarantined_at, e.threat, e.path, e.size, e.sha256});
  }
  if (!r.ok()) return r.status;
  return txn.commit().status;
}

DbStatus CommandStore::quarantine(const std::string& install_id, std::vector<QuarantineEntry>* out) {
  LEASE_OR_RETURN(db, store_.pool());
  DbResult r = db->exec(
      "SELECT install_id, entry_id, quarantined_at, threat, path, size, sha256 FROM host_quarantine "
      "WHERE install_id = $1 ORDER BY quarantined_at DESC, entry_id",
      {install_id});
  if (!r.ok()) return r.status;
  for (const DbRow& row : r.rows) {
    // The fields are listed in QuarantineEntry's member order; size is the only integer.
    out->push_back({row.str(0), row.str(1), row.str(2), row.str(3), row.str(4), row.i64(5), row.str(6)});
  }
  return DbStatus::ok;
}

DbStatus CommandStore::quarantine_matches(const std::vector<std::int64_t>& detections,
                                          std::vector<std::pair<std::int64_t, std::string>>* out) {
  if (detections.empty()) return DbStatus::ok;
  LEASE_OR_RETURN(db, store_.pool());
  DbParams params;
  std::string ids;
  // Builds the IN list, one placeholder per detection id, joined by commas.
  for (std::int64_t id : detections) ids += (ids.empty() ? "" : ", ") + add_param(params, id);
  // Detections with an empty digest never match. When several entries match, the smallest entry_id
  // is kept, giving one pair per detection; unmatched detections are left out of out.
  DbResult r = db->exec(
      "SELECT d.id, MIN(q.entry_id) FROM detections d JOIN host_quarantine q ON q.install_id = d.install_id "
      "AND q.path = d.path AND q.sha256 = d.sha256 WHERE d.sha256 <> '' AND d.id IN (" +
          ids + ") GROUP BY d.id",
      params);
  if (!r.ok()) return r.status;
  for (const DbRow& row : r.rows) out->emplace_back(row.i64(0), row.str(1));
  return DbStatus::ok;
}
