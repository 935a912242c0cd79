/*
 * Keeps webhooks, the per-target outbox and each target's shared delivery state in the database,
 * each call on a connection leased from the pool. A deliverer calls lease, then waiting, then
 * delivered or failed. The last two change the target only while lease_by still names the owner,
 * and both clear the lease. Target rows are created on demand with INSERT … ON CONFLICT DO
 * NOTHING, so a target without a row reads as default state. Queue lengths come from a grouped
 * count of the outbox, not from the target row.
 */
#include "server/alert_store.h"

#include <map>

namespace {

// The order must match the offsets target_of reads, k through k+7.
constexpr char kTargetColumns[] =
    "t.attempts, t.next_at, t.last_success, t.last_error_at, t.failing_since, t.last_error, t.delivered, t.dropped";

// The target columns from `k` on.
void target_of(const DbRow& r, std::size_t k, AlertTargetState* t) {
  t->attempts = r.i64(k);
  t->next_at = r.i64(k + 1);
  t->last_success = r.i64(k + 2);
  t->last_error_at = r.i64(k + 3);
  t->failing_since = r.i64(k + 4);
  t->last_error = r.str(k + 5);
  t->delivered = r.i64(k + 6);
  t->dropped = r.i64(k + 7);
}

// Empty pieces are skipped, so ",a,b," gives {"a","b"} (pieces at 0 and at the end are empty) and
// "" or "," gives nothing.
std::vector<std::string> split_events(const std::string& stored) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < stored.size()) {
    std::size_t end = stored.find(',', at);
    if (end == std::string::npos) end = stored.size();
    if (end > at) out.push_back(stored.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// One grouped count covers every target; a target with nothing queued is absent and later reads 0
// through the map's operator[].
DbStatus queue_lengths(Db& db, std::map<std::string, std::int64_t>* out) {
  DbResult r = db.exec("SELECT target, COUNT(*) FROM alert_outbox GROUP BY target");
  if (!r.ok()) return r.status;
  for (const DbRow& row : r.rows) (*out)[row.str(0)] = row.i64(1);
  return DbStatus::ok;
}

}  // namespace

// The secret itself never appears; "signed" only says whether one is set.
nlohmann::json hook_json(const AlertHook& h) {
  const AlertTargetState& t = h.target;
  return {{"id", h.id},
          {"url", h.url},
          {"events", h.events},
          {"signed", h.has_secret},
          {"created_by", h.created_by},
          {"created_at", h.created_at},
          {"state", t.state()},
          {"queued", t.queued},
          {"delivered", t.delivered},
          {"dropped", t.dropped},
          {"attempts", t.attempts},
          {"last_success", t.last_success},
          {"last_error", t.last_error},
          {"last_error_at", t.last_error_at},
          {"failing_since", t.failing_since},
          {"next_attempt", t.next_at}};
}

const char* AlertTargetState::state() const {
  // With kFailingAfter at 2: 0 failed attempts give "ok", 1 gives "retrying", 2 or more give
  // "failing".
  if (attempts >= kFailingAfter) return "failing";
  return attempts > 0 ? "retrying" : "ok";
}

DbStatus AlertStore::add_hook(const std::string& url, const std::vector<std::string>& events,
                              const std::string& secret, const std::string& created_by, std::int64_t now,
                              std::int64_t* id) {
  // Stored between commas, so that one LIKE finds the hooks of an event.
  std::string stored = ",";
  for (const std::string& e : events) stored += e + ",";
  LEASE_OR_RETURN(db, pool_);
  DbResult r = db->exec(
      "INSERT INTO alert_hooks (url, events, secret, created_by, created_at) VALUES ($1, $2, $3, $4, $5) "
      "RETURNING id",
      {url, stored, secret, created_by, now});
  // `id` is written only when a row came back.
  if (r.ok() && !r.rows.empty()) *id = r.rows[0].i64(0);
  return r.status;
}

DbStatus AlertStore::remove_hook(std::int64_t id, bool* found) {
  *found = false;
  LEASE_OR_RETURN(db, pool_);
  // The three deletes run in one transaction. `found` reflects only the hook row, but the outbox
  // and target rows of that name are removed either way.
  DbTxn txn(*db);
  if (!txn.begun().ok()) return txn.begun().status;
  const std::string target = "hook:" + std::to_string(id);
  DbResult r = db->exec("DELETE FROM alert_hooks WHERE id = $1", {id});
  if (!r.ok()) return r.status;
  *found = r.changes > 0;
  r = db->exec("DELETE FROM alert_outbox WHERE target = $1", {target});
  if (r.ok()) r = db->exec("DELETE FROM alert_targets WHERE name = $1", {target});
  if (!r.ok()) return r.status;
  return txn.commit().status;
}

DbStatus AlertStore::hooks(std::vector<AlertHook>* out) {
  LEASE_OR_RETURN(db, pool_);
  // Only whether a secret is set is selected, not the secret. Targets are joined by the text name
  // "hook:" followed by the id, and hooks without a target row still appear.
  DbResult r = db->exec(std::string("SELECT h.id, h.url, h.events, CASE WHEN h.secret = '' THEN 0 ELSE 1 END, "
                                    "h.created_by, h.created_at, ") +
                        kTargetColumns +
                        " FROM alert_hooks h LEFT JOIN alert_targets t ON t.name = 'hook:' || CAST(h.id AS TEXT) "
                        "ORDER BY h.id");
  if (!r.ok()) return r.status;
  std::map<std::string, std::int64_t> queued;
  if (const DbStatus st = queue_lengths(*db, &queued); st != DbStatus::ok) return st;
  for (const DbRow& row : r.rows) {
    AlertHook h;
    h.id = row.i64(0);
    h.url = row.str(1);
    h.events = split_events(row.str(2));
    h.has_secret = row.i64(3) != 0;
    h.created_by = row.str(4);
    h.created_at = row.i64(5);
    h.target.name = "hook:" + std::to_string(h.id);
    target_of(row, 6, &h.target);
    h.target.queued = queued[h.target.name];
    out->push_back(std::move(h));
  }
  return DbStatus::ok;
}

DbStatus AlertStore::target_states(const std::vector<std::string>& names, std::vector<AlertTargetState>* out) {
  LEASE_OR_RETURN(db, pool_);
  std::map<std::string, std::int64_t> queued;
  if (const DbStatus st = queue_lengths(*db, &queued); st != DbStatus::ok) return st;
  for (const std::string& name : names) {
    AlertTargetState t;
    t.name = name;
    // One query per name; without a row the state keeps its defaults.
    DbResult r = db->exec(std::string("SELECT ") + kTargetColumns + " FROM alert_targets t WHERE t.name = $1", {name});
    if (!r.ok()) return r.status;
    if (!r.rows.empty()) target_of(r.rows[0], 0, &t);
    t.queued = queued[name];
    out->push_back(std::move(t));
  }
  return DbStatus::ok;
}

DbStatus AlertStore::hook_secret(std::int64_t id, std::string* url, std::string* secret, bool* found) {
  *found = false;
  LEASE_OR_RETURN(db, pool_);
  DbResult r = db->exec("SELECT url, secret FROM alert_hooks WHERE id = $1", {id});
  // An unknown id returns ok with `found` left false.
  if (!r.ok() || r.rows.empty()) return r.status;
  *found = true;
  *url = r.rows[0].str(0);
  *secret = r.rows[0].str(1);
  return DbStatus::ok;
}

DbStatus AlertStore::lease(const std::string& name, const std::string& owner, std::int64_t now, std::int64_t until,
                           bool* taken) {
  *taken = false;
  LEASE_OR_RETURN(db, pool_);
  // Ensures a row exists so that the UPDATE below has something to match.
  DbResult r = db->exec("INSERT INTO alert_targets (name) VALUES ($1) ON CONFLICT DO NOTHING", {name});
  if (!r.ok()) return r.status;
  // One statement: of two servers asking at once, the row's lock lets one
  // through and the other then finds the lease taken.
  r = db->exec(
      "UPDATE alert_targets SET lease_until = $3, lease_by = $2 WHERE name = $1 AND (lease_until < $4 OR "
      "lease_by = $2) AND next_at <= $4",
      {name, owner, until, now});
  *taken = r.ok() && r.changes == 1;
  // `taken` needs exactly one changed row: the lease expired (lease_until < now) or already
  // belongs to `owner`, which renews it, and next_at is due. After failed sets next_at, the target
  // stays untaken until then.
  return r.status;
}

DbStatus AlertStore::release_all() {
  LEASE_OR_RETURN(db, pool_);
  // Only rows holding a lease are touched.
  return db->exec("UPDATE alert_targets SET lease_until = 0, lease_by = '' WHERE lease_until <> 0").status;
}

DbStatus AlertStore::waiting(const std::string& name, std::size_t limit, std::vector<OutboxRow>* out) {
  LEASE_OR_RETURN(db, pool_);
  // Ordered by id, so the rows come oldest first.
  DbResult r = db->exec("SELECT id, event_id, kind, body FROM alert_outbox WHERE target = $1 ORDER BY id" +
                            limit_clause(limit),
                        {name});
  if (!r.ok()) return r.status;
  for (const DbRow& row : r.rows) out->push_back({row.i64(0), row.str(1), row.str(2), row.str(3)});
  return DbStatus::ok;
}

DbStatus AlertStore::delivered(const std::string& name, const std::string& owner,
                               const std::vector<std::int64_t>& ids, std::int64_t now, bool* held) {
  *held = false;
  LEASE_OR_RETURN(db, pool_);
  DbTxn txn(*db);
  if (!txn.begun().ok()) return txn.begun().status;
  // The deletes commit even when the lease was lost meanwhile; `held` tells the caller which case
  // it was.
  for (std::int64_t id : ids) {
    DbResult r = db->exec("DELETE FROM alert_outbox WHERE id = $1", {id});
    if (!r.ok()) return r.status;
  }
  // Zeroing attempts, next_at and failing_since puts state() back to "ok"; `delivered` grows by
  // the number of ids.
  DbResult r = db->exec(
      "UPDATE alert_targets SET attempts = 0, next_at = 0, failing_since = 0, last_success = $3, "
      "delivered = delivered + $4, lease_until = 0, lease_by = '' WHERE name = $1 AND lease_by = $2",
      {name, owner, now, static_cast<std::int64_t>(ids.size())});
  if (!r.ok()) return r.status;
  *held = r.changes == 1;
  return txn.commit().status;
}

DbStatus AlertStore::failed(const std::string& name, const std::string& owner, const std::string& error,
                            std::int64_t now, std::int64_t retry_in) {
  LEASE_OR_RETURN(db, pool_);
  // For example, attempts 1 becomes 2 (now "failing"), and with now 1000 and retry_in 60, next_at
  // is 1060, before which lease refuses. failing_since keeps the time of the first failure in the
  // run.
  return db
      ->exec(
          "UPDATE alert_targets SET attempts = attempts + 1, next_at = $4, last_error = $3, last_error_at = $5, "
          "failing_since = CASE WHEN failing_since = 0 THEN $5 ELSE failing_since END, lease_until = 0, "
          "lease_by = '' WHERE name = $1 AND lease_by = $2",
          {name, owner, error, now + retry_in, now})
      .status;
}

DbStatus AlertStore::enforce_cap(std::vector<std::pair<std::string, std::int64_t>>* dropped) {
  LEASE_OR_RETURN(db, pool_);
  // The targets over the cap are found first; each is then trimmed in its own transaction.
  DbResult over = db->exec("SELECT target FROM alert_outbox GROUP BY target HAVING COUNT(*) > $1", {kOutboxCap});
  if (!over.ok()) return over.status;
  for (const DbRow& row : over.rows) {
    const std::string target = row.str(0);
    DbTxn txn(*db);
    if (!txn.begun().ok()) return txn.begun().status;
    // The subquery picks the row at offset kOutboxCap counting from the newest, and it and every
    // older row go. With 100003 rows, index 100000 from the newest is the third oldest, so 3 rows
    // are deleted and 100000 remain.
    DbResult r = db->exec(
        "DELETE FROM alert_outbox WHERE target = $1 AND id <= (SELECT id FROM alert_outbox WHERE target = $1 "
        "ORDER BY id DESC LIMIT 1 OFFSET $2)",
        {target, kOutboxCap});
    if (!r.ok()) return r.status;
    const std::int64_t n = r.changes;
    // Creates the target row if needed, so the drop count has a row to be added to.
    r = db->exec("INSERT INTO alert_targets (name) VALUES ($1) ON CONFLICT DO NOTHING", {target});
    if (r.ok()) r = db->exec("UPDATE alert_targets SET dropped = dropped + $2 WHERE name = $1", {target, n});
    if (!r.ok()) return r.status;
    if (const DbStatus st = txn.commit().status; st != DbStatus::ok) return st;
    // Reported only after the commit, and only when something was deleted.
    if (n > 0) dropped->emplace_back(target, n);
  }
  return DbStatus::ok;
}
