#include "server/copy_db.h"

#include <charconv>

#include "core/utf8.h"
#include "server/db.h"
#include "server/store.h"

namespace {

constexpr std::size_t kBatchRows = 2000;

// A table with its key (the order rows are read in) and its columns.
struct TableCopy {
  const char* name;
  const char* key;
  bool numeric_key;
  const char* columns;
  int ncols;
  std::int64_t CopyCounts::*count;
  bool identity;  // its key is generated: the target's sequence follows it
  // Columns (by position, -1 for none) of counters an agent reported.
  int counters[6] = {-1, -1, -1, -1, -1, -1};
};

const TableCopy kTables[] = {
    {"groups", "id", true,
     "id, name, realtime, scan_hours, missing_days, expire_days, created_at, heuristics, policy_version", 9,
     &CopyCounts::groups, true},
    {"fleet_allow", "id", true, "id, group_id, sha256, note, added_by, added_at", 6, &CopyCounts::fleet_policy, true},
    {"fleet_exclusions", "id", true, "id, group_id, path, added_by, added_at", 5, &CopyCounts::fleet_policy, true},
    {"enrolments", "id", true, "id, secret_hash, hint, group_id, created_at, expires_at, max_uses, uses, revoked", 9,
     &CopyCounts::enrolments, true},
    {"hosts", "install_id", false,
     "install_id, token_hash, group_id, enrolment_id, hostname, address, version, platform, sigs_version, scanned, "
     "detected, last_quick, last_full, reports_dropped, update_state, extra, first_seen, last_seen, duplicate_of, "
     "state_at, protection, protection_reason, rules_version, realtime_mode, blocked, allowed_on_timeout, "
     "cached_decisions",
     27, &CopyCounts::hosts, false, {9, 10, 13, 24, 25, 26}},
    {"detections", "id", true,
     "id, install_id, hostname, address, received_at, threat, path, sha256, action, extra", 10,
     &CopyCounts::detections, true},
    // The console's people and their history. Sessions are left behind: a
    // move is a stop of the old server, and its sign-ins (at most 12 hours
    // old anyway) should not outlive it on a new database; each user signs
    // in again. Nor is the sign-in throttle copied: it forgets in 15 minutes.
    {"users", "id", true, "id, name, role, password_hash, created_at", 5, &CopyCounts::users, true},
    {"api_tokens", "id", true,
     "id, name, token_hash, tail, role, user_id, created_at, expires_at, last_used, revoked", 10,
     &CopyCounts::tokens, true},
    {"audit_log", "id", true, "id, at, actor, address, action, detail", 6, &CopyCounts::audit, true},
};

// Older servers stored what agents sent as it came: text that is not UTF-8
// (or holds a NUL), which PostgreSQL refuses, and counters past 64 bits or
// below zero. Such values are cleaned on the way (U+FFFD for each bad part,
// counters brought into 0..kMaxCounter); true when `col` was changed.
bool clean_text(std::string* col) {
  if (utf8_valid(*col) && col->find('\0') == std::string::npos) return false;
  std::string out = utf8_clean(*col);
  std::string::size_type nul;
  while ((nul = out.find('\0')) != std::string::npos) out.replace(nul, 1, "\xef\xbf\xbd");
  *col = std::move(out);
  return true;
}

bool clean_counter(std::string* col) {
  std::int64_t v = 0;
  const char* end = col->data() + col->size();
  auto [ptr, ec] = std::from_chars(col->data(), end, v);
  if (ec == std::errc() && ptr == end && v >= 0 && v <= kMaxCounter) return false;
  // Negative (wrapped) or not an integer at all (SQLite made it a real).
  *col = std::to_string(ec == std::errc::result_out_of_range || (ec == std::errc() && v > kMaxCounter) ||
                                (ec != std::errc() && !col->starts_with("-"))
                            ? kMaxCounter
                            : 0);
  return true;
}

bool prepare(const std::string& url, const char* role, std::string* why) {
  Store store(url, 1);
  int applied = 0;
  std::string err;
  if (store.migrate(&applied, &err) != DbStatus::ok) {
    *why = std::string("cannot use the ") + role + " database: " + err;
    return false;
  }
  return true;
}

}  // namespace

int copy_database(const std::string& from_url, const std::string& to_url, CopyCounts* counts, std::string* why) {
  *counts = {};
  if (!prepare(from_url, "source", why) || !prepare(to_url, "target", why)) return -1;
  std::string err;
  std::unique_ptr<Db> from = db_open(from_url, &err);
  std::unique_ptr<Db> to = from ? db_open(to_url, &err) : nullptr;
  if (!from || !to) {
    *why = err;
    return -1;
  }
  auto failed = [&](const DbResult& r, const std::string& what) {
    *why = what + ": " + r.error;
    return -1;
  };
  DbTxn txn(*to);
  if (!txn.begun().ok()) return failed(txn.begun(), "cannot write the target");
  DbResult r = to->exec(
      "SELECT (SELECT COUNT(*) FROM hosts) + (SELECT COUNT(*) FROM detections) + (SELECT COUNT(*) FROM enrolments) "
      "+ (SELECT COUNT(*) FROM groups WHERE name <> 'default') + (SELECT COUNT(*) FROM users) "
      "+ (SELECT COUNT(*) FROM api_tokens) + (SELECT COUNT(*) FROM audit_log)");
  if (!r.ok()) return failed(r, "cannot read the target");
  if (r.rows.empty() || r.rows[0].i64(0) != 0) {
    *why = "the target database is not empty";
    return -1;
  }
  r = to->exec("DELETE FROM groups");
  if (!r.ok()) return failed(r, "cannot clear the target's default group");

  for (const TableCopy& t : kTables) {
    std::string insert = std::string("INSERT INTO ") + t.name + " (" + t.columns + ") VALUES (";
    for (int i = 1; i <= t.ncols; ++i) insert += (i > 1 ? ", $" : "$") + std::to_string(i);
    insert += ")";
    const std::string select = std::string("SELECT ") + t.columns + " FROM " + t.name + " WHERE " + t.key +
                               " > $1 ORDER BY " + t.key + " LIMIT " + std::to_string(kBatchRows);
    DbParam after = t.numeric_key ? DbParam(std::int64_t{-1}) : DbParam(std::string());
    for (;;) {
      DbResult rows = from->exec(select, {after});
      if (!rows.ok()) return failed(rows, std::string("cannot read ") + t.name);
      for (DbRow& row : rows.rows) {
        bool cleaned = false;
        for (std::size_t k = 0; k < row.cols.size(); ++k) {
          if (!row.cols[k]) continue;
          bool counter = false;
          for (int c : t.counters) counter = counter || c == static_cast<int>(k);
          cleaned = (counter ? clean_counter(&*row.cols[k]) : clean_text(&*row.cols[k])) || cleaned;
        }
        if (cleaned) ++counts->cleaned;
        DbParams params;
        for (const auto& col : row.cols) params.push_back(col ? DbParam(*col) : DbParam(nullptr));
        DbResult w = to->exec(insert, params);
        if (!w.ok()) return failed(w, std::string("cannot write ") + t.name);
        ++(counts->*t.count);
      }
      if (rows.rows.size() < kBatchRows) break;
      const DbRow& last = rows.rows.back();
      after = t.numeric_key ? DbParam(last.i64(0)) : DbParam(last.str(0));
    }
    if (t.identity && to->kind() == DbKind::postgresql) {
      r = to->exec(std::string("SELECT setval(pg_get_serial_sequence('") + t.name + "', 'id'), " +
                   "COALESCE((SELECT MAX(id) FROM " + t.name + "), 0) + 1, false)");
      if (!r.ok()) return failed(r, std::string("cannot move the key sequence of ") + t.name);
    }
  }
  // Counted again rather than copied: the detections copied are what
  // they count.
  r = recount_detection_hours(*to);
  if (!r.ok()) return failed(r, "cannot count the detections per hour");
  r = txn.commit();
  if (!r.ok()) return failed(r, "cannot commit the copy");
  return 0;
}
