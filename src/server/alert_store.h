// The alerts' records: webhooks, the outbox they are fed from
// (server/outbox.h) and each target's delivery state, with the lease that
// lets one server process at a time deliver a target (several servers may
// share one PostgreSQL database).
//
// Threads: as safe as the Store under it, from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/store.h"

// How many events wait for one target at most. Past it the oldest are
// dropped (counted in the target's `dropped`, logged by the delivery).
inline constexpr std::int64_t kOutboxCap = 100000;
// A target is shown failing after this many attempts in a row failed.
inline constexpr std::int64_t kFailingAfter = 2;

// A target's delivery state, as every server shares it.
struct AlertTargetState {
  std::string name;  // "hook:ID", "syslog", "mail"
  std::int64_t attempts = 0;  // failed in a row
  std::int64_t next_at = 0;   // no attempt before
  std::int64_t last_success = 0, last_error_at = 0, failing_since = 0;
  std::string last_error;
  std::int64_t delivered = 0, dropped = 0;
  std::int64_t queued = 0;  // events waiting
  // "ok", "retrying" or "failing".
  const char* state() const;
};

struct AlertHook {
  std::int64_t id = 0;
  std::string url;
  std::vector<std::string> events;
  bool has_secret = false;
  std::string created_by;
  std::int64_t created_at = 0;
  AlertTargetState target;
};

// A hook and its state as `hook list --json` and the API give them.
nlohmann::json hook_json(const AlertHook& h);

// A waiting event.
struct OutboxRow {
  std::int64_t id = 0;
  std::string event_id, kind, body;
};

class AlertStore {
 public:
  explicit AlertStore(Store& store) : pool_(store.pool()) {}

  // `events` as alert_event_known names them. The new id through `id`.
  DbStatus add_hook(const std::string& url, const std::vector<std::string>& events, const std::string& secret,
                    const std::string& created_by, std::int64_t now, std::int64_t* id);
  // The hook, its waiting events and its state; `found` false when unknown.
  DbStatus remove_hook(std::int64_t id, bool* found);
  // Every hook with its target's state, by id.
  DbStatus hooks(std::vector<AlertHook>* out);
  // The state of the targets named `names` (a target not yet seen has a
  // default one).
  DbStatus target_states(const std::vector<std::string>& names, std::vector<AlertTargetState>* out);

  // --- Delivery (server/alerts.h) ---
  // The hook's address and secret; `found` false when it is gone.
  DbStatus hook_secret(std::int64_t id, std::string* url, std::string* secret, bool* found);
  // Takes target `name` for `owner` until `until`, when no other owner
  // holds it and its next attempt is due at `now`; `taken` says whether.
  DbStatus lease(const std::string& name, const std::string& owner, std::int64_t now, std::int64_t until,
                 bool* taken);
  // Lets every lease go (a single-process SQLite server at start: whoever
  // held them is gone).
  DbStatus release_all();
  // The oldest `limit` events waiting for `name`.
  DbStatus waiting(const std::string& name, std::size_t limit, std::vector<OutboxRow>* out);
  // Events delivered: removed, the target's success noted and its lease
  // let go. `held` false when the lease was lost meanwhile.
  DbStatus delivered(const std::string& name, const std::string& owner, const std::vector<std::int64_t>& ids,
                     std::int64_t now, bool* held);
  // An attempt failed: the next one waits `retry_in` seconds, the lease
  // goes.
  DbStatus failed(const std::string& name, const std::string& owner, const std::string& error, std::int64_t now,
                  std::int64_t retry_in);
  // Drops the oldest events past kOutboxCap of each target; `dropped`
  // gets the targets and how many each lost.
  DbStatus enforce_cap(std::vector<std::pair<std::string, std::int64_t>>* dropped);

 private:
  DbPool& pool_;
};
