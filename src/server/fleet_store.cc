// The Store's fleet policy: the allow-list and the exclusions of each group
// and of every group, and the version their agents hold.
#include "server/store.h"

namespace {

// The two lists are the same table but for the column of the entry.
struct FleetTable {
  const char* table;
  const char* value;    // "sha256" or "path"
  const char* columns;  // what a row of the list holds, after id and group
};
constexpr FleetTable kAllow = {"fleet_allow", "sha256", "sha256, note, added_by, added_at"};
constexpr FleetTable kExclude = {"fleet_exclusions", "path", "path, added_by, added_at"};

DbResult list_rows(Db& db, const FleetTable& t, std::optional<std::int64_t> group_id, bool with_every) {
  std::string sql = std::string("SELECT f.id, f.group_id, COALESCE(g.name, ''), ") + t.columns + " FROM " + t.table +
                    " f LEFT JOIN groups g ON g.id = f.group_id";
  DbParams params;
  if (group_id) {
    sql += " WHERE f.group_id = $1";
    params.push_back(*group_id);
    if (with_every) sql += " OR f.group_id = " + std::to_string(kEveryGroup);
  }
  // Every group's entries first, then by group name, each list as added.
  return db.exec(sql + " ORDER BY f.group_id <> 0, g.name, f.id", params);
}

std::vector<FleetAllowEntry> allow_of(const DbResult& r) {
  std::vector<FleetAllowEntry> out;
  for (const DbRow& row : r.rows) {
    out.push_back({row.i64(0), row.i64(1), row.str(2), row.str(3), row.str(4), row.str(5), row.i64(6)});
  }
  return out;
}

std::vector<FleetExclusion> exclusions_of(const DbResult& r) {
  std::vector<FleetExclusion> out;
  for (const DbRow& row : r.rows) out.push_back({row.i64(0), row.i64(1), row.str(2), row.str(3), row.str(4), row.i64(5)});
  return out;
}

template <class Entry>
DbStatus read_list(DbPool& pool, const FleetTable& t, std::optional<std::int64_t> group_id, bool with_every,
                   std::vector<Entry> (*of)(const DbResult&), std::vector<Entry>* out) {
  LEASE_OR_RETURN(db, pool);
  DbResult r = list_rows(*db, t, group_id, with_every);
  if (r.ok()) *out = of(r);
  return r.status;
}

// Raises the version of `group_id`'s policy (of every group's for
// kEveryGroup), which also locks the rows until the transaction ends, so
// that two additions cannot both pass the bound. `found` false when there
// is no such group.
DbResult bump_versions(Db& db, std::int64_t group_id, bool* found) {
  DbResult r = group_id == kEveryGroup
                   ? db.exec("UPDATE groups SET policy_version = policy_version + 1")
                   : db.exec("UPDATE groups SET policy_version = policy_version + 1 WHERE id = $1", {group_id});
  *found = r.ok() && (group_id == kEveryGroup || r.changes > 0);
  return r;
}

// Adds `value` (with `extra` columns after it) to `t` for `group_id`.
// Announces the change of `group_id`'s policy (of each group's for
// kEveryGroup) to the fleet caches, in the transaction of `db`.
DbStatus announce_groups(Store& store, Db& db, std::int64_t group_id, std::vector<FleetChange>* changes) {
  if (group_id != kEveryGroup) {
    changes->push_back(FleetChange{FleetChange::Kind::group, {}, group_id});
  } else {
    DbResult r = db.exec("SELECT id FROM groups");
    if (!r.ok()) return r.status;
    for (const DbRow& row : r.rows) changes->push_back(FleetChange{FleetChange::Kind::group, {}, row.i64(0)});
  }
  for (const FleetChange& c : *changes) {
    if (DbStatus st = store.announce(db, c); st != DbStatus::ok) return st;
  }
  return DbStatus::ok;
}

DbStatus add_entry(Store& store, const FleetTable& t, std::int64_t group_id, const std::string& value,
                   const std::string& extra_columns, const DbParams& extra, std::size_t max, FleetAdd* outcome) {
  LEASE_OR_RETURN(db, store.pool());
  DbTxn txn(*db);
  if (!txn.begun().ok()) return txn.begun().status;
  bool found = false;
  DbResult r = bump_versions(*db, group_id, &found);
  if (!r.ok()) return r.status;
  if (!found) {
    *outcome = FleetAdd::no_group;
    return DbStatus::ok;
  }
  r = db->exec(std::string("SELECT COUNT(*), COALESCE(SUM(CASE WHEN ") + t.value + " = $2 THEN 1 ELSE 0 END), 0) FROM " +
                   t.table + " WHERE group_id = $1",
               {group_id, value});
  if (!r.ok()) return r.status;
  if (r.rows[0].i64(1) > 0) {
    *outcome = FleetAdd::exists;  // nothing changed: the raised version rolls back
    return DbStatus::ok;
  }
  if (static_cast<std::size_t>(r.rows[0].i64(0)) >= max) {
    *outcome = FleetAdd::full;
    return DbStatus::ok;
  }
  DbParams params = {group_id, value};
  params.insert(params.end(), extra.begin(), extra.end());
  std::string places;
  for (std::size_t i = 3; i <= params.size(); ++i) places += ", $" + std::to_string(i);
  r = db->exec(std::string("INSERT INTO ") + t.table + " (group_id, " + t.value + ", " + extra_columns +
                   ") VALUES ($1, $2" + places + ")",
               params);
  std::vector<FleetChange> changes;
  if (r.ok()) r.status = announce_groups(store, *db, group_id, &changes);
  if (r.ok()) r = txn.commit();
  if (!r.ok()) return r.status;
  for (const FleetChange& c : changes) store.applied(c);
  *outcome = FleetAdd::added;
  return DbStatus::ok;
}

DbStatus remove_entry(Store& store, const FleetTable& t, std::int64_t group_id, const std::string& value,
                      bool* found) {
  *found = false;
  LEASE_OR_RETURN(db, store.pool());
  DbTxn txn(*db);
  if (!txn.begun().ok()) return txn.begun().status;
  DbResult r = db->exec(std::string("DELETE FROM ") + t.table + " WHERE group_id = $1 AND " + t.value + " = $2",
                        {group_id, value});
  if (!r.ok() || r.changes == 0) return r.status;
  bool group = false;
  r = bump_versions(*db, group_id, &group);
  std::vector<FleetChange> changes;
  if (r.ok()) r.status = announce_groups(store, *db, group_id, &changes);
  if (r.ok()) r = txn.commit();
  if (!r.ok()) return r.status;
  for (const FleetChange& c : changes) store.applied(c);
  *found = true;
  return DbStatus::ok;
}

}  // namespace

std::string fleet_policy_version(std::int64_t group_id, std::int64_t policy_version) {
  return std::to_string(group_id) + "." + std::to_string(policy_version);
}

DbStatus Store::group_fleet_policy(std::int64_t group_id, FleetPolicy* out, bool* found) {
  *found = false;
  LEASE_OR_RETURN(db, pool_);
  // One snapshot: the version read names exactly the lists read with it.
  DbTxn txn(*db);
  if (!txn.begun().ok()) return txn.begun().status;
  DbResult r = db->exec("SELECT heuristics, policy_version FROM groups WHERE id = $1", {group_id});
  if (!r.ok() || r.rows.empty()) return r.status;
  FleetPolicy p;
  p.heuristics = r.rows[0].str(0);
  p.version = fleet_policy_version(group_id, r.rows[0].i64(1));
  r = list_rows(*db, kAllow, group_id, true);
  if (!r.ok()) return r.status;
  p.allow = allow_of(r);
  r = list_rows(*db, kExclude, group_id, true);
  if (!r.ok()) return r.status;
  p.exclude = exclusions_of(r);
  *out = std::move(p);
  *found = true;
  return DbStatus::ok;
}

DbStatus Store::fleet_allow_list(std::optional<std::int64_t> group_id, bool with_every,
                                 std::vector<FleetAllowEntry>* out) {
  return read_list(pool_, kAllow, group_id, with_every, allow_of, out);
}

DbStatus Store::fleet_exclusion_list(std::optional<std::int64_t> group_id, bool with_every,
                                     std::vector<FleetExclusion>* out) {
  return read_list(pool_, kExclude, group_id, with_every, exclusions_of, out);
}

DbStatus Store::fleet_allow_add(const FleetAllowEntry& e, std::size_t max, FleetAdd* outcome) {
  return add_entry(*this, kAllow, e.group_id, e.sha256, "note, added_by, added_at", {e.note, e.added_by, e.added_at},
                   max, outcome);
}

DbStatus Store::fleet_exclusion_add(const FleetExclusion& e, std::size_t max, FleetAdd* outcome) {
  return add_entry(*this, kExclude, e.group_id, e.path, "added_by, added_at", {e.added_by, e.added_at}, max, outcome);
}

DbStatus Store::fleet_allow_remove(std::int64_t group_id, const std::string& sha256, bool* found) {
  return remove_entry(*this, kAllow, group_id, sha256, found);
}

DbStatus Store::fleet_exclusion_remove(std::int64_t group_id, const std::string& path, bool* found) {
  return remove_entry(*this, kExclude, group_id, path, found);
}
