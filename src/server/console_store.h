// The console's records beside the fleet's: users and their sessions, API
// tokens, the login throttle and the audit log, and the questions only the
// pages ask of the fleet (the dashboard's counts, versions in use); the
// lists of hosts and detections are the Store's. Like the Store, every
// query is written once for both engines.
//
// Secrets (session ids, API tokens) are kept only as SHA-256 hex; passwords
// only as Argon2id strings (server/password.h).
//
// Threads: safe from any number of threads; each call leases its own
// connection from the Store's pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/store.h"

enum class Role { viewer = 0, operator_ = 1, admin = 2 };
const char* role_name(Role r);
std::optional<Role> role_from(std::string_view name);

struct User {
  std::int64_t id = 0;
  std::string name;
  Role role = Role::viewer;
  std::int64_t created_at = 0;
};

struct SessionInfo {
  std::int64_t user_id = 0;
  std::string user;
  Role role = Role::viewer;
  std::string csrf;
};

struct ApiToken {
  std::int64_t id = 0;
  std::string name, tail, owner;
  Role role = Role::viewer;
  std::int64_t created_at = 0, expires_at = 0, last_used = 0;
  bool revoked = false;
};

struct AuditEntry {
  std::int64_t id = 0, at = 0;
  std::string actor, address, action, detail;
};

struct Dashboard {
  std::int64_t hosts = 0, online = 0, offline = 0, missing = 0, duplicates = 0;
  std::int64_t lagging = 0;  // sigs_version below the published one
  std::int64_t detections_day = 0, detections_week = 0;
  // Online hosts whose agent says a daemon protects them, online hosts
  // otherwise, and hosts not heard from within the online window.
  std::int64_t protected_now = 0, unprotected = 0, not_reporting = 0;
};

struct VersionCount {
  std::string version;
  std::int64_t hosts = 0;
};

// The settings a group change sets, as the audit log records them:
// " realtime=on scan_hours=4" (empty when it sets none).
std::string group_change_text(const GroupChange& g);

// The sign-in throttle's keys: one account from one address, one account
// from anywhere, one address whatever the account.
std::string login_pair_key(const std::string& name, const std::string& address);
std::string login_pair_prefix(const std::string& name);  // of every pair of the account
std::string login_account_key(const std::string& name);
std::string login_address_key(const std::string& address);

class ConsoleStore {
 public:
  explicit ConsoleStore(Store& store) : store_(store) {}
  Store& fleet() { return store_; }

  // --- Users ------------------------------------------------------------
  // `exists` true (and nothing added) when the name is taken.
  DbStatus add_user(const std::string& name, Role role, const std::string& password_hash, std::int64_t now,
                    bool* exists);
  DbStatus user(const std::string& name, User* out, std::string* password_hash, bool* found);
  DbStatus users(std::vector<User>* out);
  // Removes a user with their sessions and tokens.
  DbStatus remove_user(std::int64_t id, bool* found);
  DbStatus admins(std::int64_t* count);

  // Sets a user's password and ends their sessions.
  DbStatus set_password(const std::string& name, const std::string& password_hash, bool* found);

  // --- Login throttle ---------------------------------------------------
  // Counts a sign-in attempt under `key` before it is checked, in one step:
  // false in `allowed` when it is past the `limit` of the `window` (s) the
  // key's count began. However many attempts run at once, at most `limit`
  // of a window are allowed. A successful sign-in gives its count back.
  DbStatus login_attempt(const std::string& key, std::int64_t limit, std::int64_t window, std::int64_t now,
                         bool* allowed);
  DbStatus login_given_back(const std::string& key);
  DbStatus login_cleared(const std::string& key);
  // Clears every count of keys equal to `key` or starting with `prefix`.
  DbStatus login_unlock(const std::string& key, const std::string& prefix, std::int64_t* cleared);

  // --- Sessions ---------------------------------------------------------
  DbStatus add_session(const std::string& id_hash, std::int64_t user_id, const std::string& csrf, std::int64_t now);
  // The live session with this id hash; a session idle longer than `idle`
  // or older than `absolute` seconds is ended and not found.
  DbStatus session(const std::string& id_hash, std::int64_t now, std::int64_t idle, std::int64_t absolute,
                   SessionInfo* out, bool* found);
  DbStatus end_session(const std::string& id_hash);

  // --- API tokens -------------------------------------------------------
  DbStatus add_token(const ApiToken& t, const std::string& token_hash, std::int64_t user_id, std::int64_t* id);
  // The token with this hash, whatever its state; its last use is noted.
  DbStatus token(const std::string& token_hash, std::int64_t now, ApiToken* out, bool* found);
  DbStatus tokens(std::vector<ApiToken>* out);
  DbStatus revoke_token(std::int64_t id, bool* found);

  // --- Audit log --------------------------------------------------------
  // Whoever made the change: a console user's name, "token:NAME", or
  // command_line_actor() (server/console_cli.h).
  DbStatus audit(const std::string& actor, const std::string& address, const std::string& action,
                 const std::string& detail, std::int64_t now);
  // Newest first; before_id 0: from the newest.
  DbStatus audit_log(std::int64_t before_id, std::size_t limit, std::vector<AuditEntry>* out);

  // --- The fleet, as the dashboard and the updates page see it ---
  // The hosts' counts and the detections' (of the last day and week).
  DbStatus dashboard(std::int64_t now, std::int64_t published_sigs, Dashboard* out);
  // The hosts' counts only, a pass over every host (server/fleet_summary.h
  // keeps them off the request path).
  DbStatus host_counts(std::int64_t now, std::int64_t published_sigs, Dashboard* out);
  // The detections' counts only, from their counts per hour.
  DbStatus detection_counts(std::int64_t now, Dashboard* out);
  DbStatus agent_versions(std::vector<VersionCount>* out);
  DbStatus sigs_versions(std::vector<VersionCount>* out);
  // The same for the published rules' versions (0: none).
  DbStatus rules_versions(std::vector<VersionCount>* out);

 private:
  // Hosts by the value of the hosts column `column` (one of ours), highest
  // first, at most 50.
  DbStatus version_counts(const char* column, std::vector<VersionCount>* out);
  Store& store_;
};
