// The management server's records: groups and their policy, enrolment
// secrets, hosts, detections, and the schema they live in. Every query is
// here, written once for both engines (server/db.h); the agents' HTTP
// handlers and the administration operations (server/ops.h, which the
// commands, the console and its API call) go through it and never write
// SQL of their own.
//
// Times are Unix seconds. Secrets and tokens are kept only as SHA-256 hex.
//
// Threads: a Store may be used from any number of threads at once; each
// operation leases a connection of its own from the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/clock.h"
#include "server/db.h"
#include "server/fleet_cache.h"
#include "server/outbox.h"

// The schema this build knows; migrations bring a database up to it.
int store_schema_version();

inline constexpr std::int64_t kDefaultGroupId = 1;
// A host is online while its last heartbeat is at most two intervals old.
inline constexpr std::int64_t kOnlineSeconds = 2 * 900;

struct Group {
  std::int64_t id = 0;
  std::string name;
  bool realtime = true;
  std::int64_t scan_hours = 6;
  std::int64_t missing_days = 30;  // offline this long: "missing"
  std::int64_t expire_days = 0;    // not seen this long: forgotten (0: never)
  // The heuristics rule its agents are sent: "arrivals", "everywhere",
  // "report", or "" to leave each agent's own setting in force.
  std::string heuristics;
  std::int64_t policy_version = 0;  // grows with each change of its fleet policy
};

// Changes to a group; unset members stay as they are.
struct GroupChange {
  std::optional<bool> realtime;
  std::optional<std::int64_t> scan_hours, missing_days, expire_days;
  std::optional<std::string> heuristics;
};

struct Enrolment {
  std::int64_t id = 0;
  std::string hint;  // the secret's first characters, to tell them apart
  std::int64_t group_id = 0;
  std::string group;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;  // 0: never
  std::int64_t max_uses = 0;    // 0: no limit
  std::int64_t uses = 0;
  bool revoked = false;
};

// Counters from agents are capped here (2^53 - 1, exact in a double too),
// and sums of them saturate here: none wraps or overflows a column.
inline constexpr std::int64_t kMaxCounter = (std::int64_t{1} << 53) - 1;
// a + b for counters from 0 up, saturating at kMaxCounter.
inline std::int64_t add_counters(std::int64_t a, std::int64_t b) {
  if (a >= kMaxCounter || b >= kMaxCounter - a) return kMaxCounter;
  return a + b;
}

// What a heartbeat reports, as the write-behind buffer keeps it. The name,
// version and platform a heartbeat does not send stay as they are.
struct HostState {
  std::string install_id;
  std::optional<std::string> hostname;
  std::string address;
  std::optional<std::string> version, platform;
  std::int64_t sigs_version = 0, scanned = 0, detected = 0;
  std::int64_t rules_version = 0;  // 0 from an agent that does not say
  std::string last_quick, last_full;
  std::int64_t reports_dropped = 0;  // since the last accepted heartbeat
  std::string update_state;
  std::string protection, protection_reason;  // "" when the agent does not say
  // "block" or "notify" while a daemon protects the host, "" otherwise (or
  // from an agent that does not say); what the blocking daemon decided.
  std::string realtime_mode;
  std::int64_t blocked = 0, allowed_on_timeout = 0, cached_decisions = 0;
  std::string extra;  // other members, a JSON object ("" for none)
  std::int64_t seen_at = 0;
  // When the heartbeat arrived, in microseconds: of two states of one host
  // the later one wins, whichever server took it.
  std::int64_t order_us = 0;
};

struct Host {
  std::string install_id;
  std::int64_t group_id = 0;
  std::string group;
  std::string hostname, address, version, platform;
  std::int64_t sigs_version = 0, scanned = 0, detected = 0;
  std::int64_t rules_version = 0;
  std::string last_quick, last_full;
  std::int64_t reports_dropped = 0;
  std::string update_state, extra;
  std::string protection, protection_reason;  // as the agent last said
  std::string realtime_mode;  // the same
  std::int64_t blocked = 0, allowed_on_timeout = 0, cached_decisions = 0;
  std::int64_t first_seen = 0, last_seen = 0;
  std::string duplicate_of;     // an older host with the same name and address
  std::int64_t missing_days = 30;  // of its group
  // "online", "offline" or "missing" at `now`.
  const char* status(std::int64_t now) const;
  // "protected" (online, and its agent says a daemon protects it),
  // "unprotected" (online otherwise) or "not reporting".
  const char* health(std::int64_t now) const;
  // How its realtime protection works, as its agent last said: "block",
  // "notify", "off" (no daemon protects it) or "unknown" (the agent does
  // not say).
  const char* mode() const;
};

struct Detection {
  std::int64_t id = 0;
  std::string install_id, hostname, address;
  std::int64_t received_at = 0;
  std::string threat, path, sha256, action, extra;
};

// --- Fleet policy ---------------------------------------------------------
// Digests allowed, paths excluded and the heuristics rule, per group, sent to
// the agents with the heartbeat reply. Entries of kEveryGroup hold for every
// group. Every change goes through the Store functions below, which raise
// the policy_version of each group it touches in the same transaction.

inline constexpr std::int64_t kEveryGroup = 0;

struct FleetAllowEntry {
  std::int64_t id = 0;
  std::int64_t group_id = kEveryGroup;
  std::string group;   // its name, "" for every group
  std::string sha256;  // 64 lower-case hex digits
  std::string note;
  std::string added_by;
  std::int64_t added_at = 0;
};

struct FleetExclusion {
  std::int64_t id = 0;
  std::int64_t group_id = kEveryGroup;
  std::string group;  // "" for every group
  std::string path;   // absolute and canonical
  std::string added_by;
  std::int64_t added_at = 0;
};

// What the agents of one group are sent: the entries of the group and of
// every group, and the group's heuristics rule, under one version text.
struct FleetPolicy {
  std::string version;
  std::string heuristics;
  std::vector<FleetAllowEntry> allow;
  std::vector<FleetExclusion> exclude;
};

// The version text agents hold for a group's policy: the group's id and its
// policy_version, so that a host moved to another group is sent the other
// group's lists.
std::string fleet_policy_version(std::int64_t group_id, std::int64_t policy_version);

// How an addition to a fleet list ended.
enum class FleetAdd { added, exists, full, no_group };

struct NewHost {
  std::string install_id, token_hash;
  std::string hostname, address, version, platform;
  std::int64_t now = 0;
};

// The columns that host_of and detection_of read, in their order, for
// queries over "hosts h JOIN groups g ON g.id = h.group_id" and
// "detections d".
extern const char* const kHostColumns;
Host host_of(const DbRow& r);
extern const char* const kDetectionColumns;
Detection detection_of(const DbRow& r);

// The refusals say which: the agent's administrator needs to know whether to
// ask for a new secret or for more uses of this one.
enum class EnrolOutcome { enrolled, unknown_secret, revoked, expired, used_up, failed };

// Which hosts: the filters the host page, its CSV, the API and the hosts
// command share.
struct HostQuery {
  std::string group;          // group name, "" for all
  std::string status;         // "online", "offline", "missing" or ""
  std::string text;           // part of the name or the address
  std::string version;        // agent version, exactly
  std::string health;         // "protected", "unprotected", "not-reporting" or ""
  std::string mode;           // "block", "not-blocking" (any other mode) or ""
  bool duplicates = false;    // only possible duplicates
  bool oldest_first = false;  // by last seen; newest first otherwise
  bool by_name = false;       // by host name, then first sighting, instead (no keyset)
  // Keyset: rows after this (last_seen, install_id) in the order above.
  std::optional<std::pair<std::int64_t, std::string>> after;
  std::size_t limit = 0;  // 0: all
  // The total is counted up to this many and one more (0: exactly, however
  // many): a total above it reads "more than count_limit".
  std::size_t count_limit = 0;
};

// How many days the trends cover, today included.
inline constexpr std::int64_t kTrendDays = 30;

// Counts per day over the last kTrendDays days, oldest first; `first_day`
// is the Unix day number (seconds / 86400) of the first.
struct DayCounts {
  std::int64_t first_day = 0;
  std::vector<std::int64_t> counts;  // kTrendDays of them
};

struct DetectionQuery {
  std::int64_t since = 0, until = 0;  // received within [since, until); until 0: now
  std::string threat;      // exactly
  std::string host;        // install id, or part of the host name
  std::string install_id;  // exactly
  std::string group;       // the host's group now
  std::optional<std::int64_t> before_id;  // keyset: newest first
  std::size_t limit = 0;
};

struct ThreatCount {
  std::string threat;
  std::int64_t detections = 0, hosts = 0, last = 0;
};

class Store {
 public:
  // A store over `url` (server/db.h), with at most `connections` open.
  Store(std::string url, std::size_t connections);

  DbKind kind() const { return pool_.kind(); }
  const std::string& url() const { return pool_.url(); }

  // Checks that the database can be reached and read.
  DbStatus ping(std::string* error);

  // The schema version the database is at (0 when it has none yet).
  DbStatus schema_version(std::int64_t* version, std::string* error);
  // Brings the schema up to store_schema_version(), one numbered step at a
  // time under the schema lock; refuses (DbStatus::error, with the reason) a
  // database newer than this build. `applied` counts the steps taken.
  DbStatus migrate(int* applied, std::string* error);

  // --- Agents ---------------------------------------------------------
  // Enrols a host. With `secret_hash`, the enrolment secret must be known,
  // unrevoked, unexpired and under its use limit (a use is counted);
  // without, the host goes to the default group. The host is flagged as a
  // possible duplicate of the latest host with its name and address.
  EnrolOutcome enrol_host(const NewHost& host, const std::optional<std::string>& secret_hash, DbStatus* status);
  // The identity and policy of `install_id`; `found` false when unknown.
  // From the fleet cache when one is in use and live, else (and for a host
  // it does not hold) from the database.
  DbStatus host_auth(const std::string& install_id, HostAuth* out, bool* found);
  // The name a heartbeat of a known host brought, when it differs from the
  // one `host_auth` gave.
  void note_hostname(const std::string& install_id, const std::string& hostname);
  // Taken before reading the commands waiting for a host; when none did,
  // given back to note_no_commands so that the cache asks no more until a
  // command is queued.
  std::uint64_t fleet_ticket() const { return cache_ ? cache_->ticket() : 0; }
  void note_no_commands(const std::string& install_id, std::uint64_t ticket);
  // Writes buffered heartbeat states in one transaction. Hosts forgotten
  // meanwhile stay forgotten; an older state never overwrites a newer one.
  // A state the database refuses for the values it holds (DbStatus::invalid
  // or constraint) is left out alone, listed in `refused` with the engine's reason, and the
  // others are written: the status is then ok.
  struct Refused {
    std::size_t index;  // in `states`
    std::string error;
  };
  DbStatus write_states(const std::vector<HostState>& states, std::vector<Refused>* refused = nullptr);
  // (A written state raises the alerts its change calls for, in the same
  // transaction: a refused update, protection lost.)
  // Stores one detection, committed on return with its alerts
  // (server/outbox.h).
  DbStatus add_detection(const Detection& d);
  // Reports hosts that became missing (by their group's days) since their
  // last sighting, `limit` at most (0: all): each is marked and its alert
  // written in one transaction. `alerted` counts them.
  DbStatus alert_missing_hosts(std::int64_t now, std::size_t limit, std::int64_t* alerted);
  // The alert targets of this process beside the hooks; set before the
  // store is shared between threads.
  void set_alert_targets(AlertTargets t) { alert_targets_ = std::move(t); }
  const AlertTargets& alert_targets() const { return alert_targets_; }
  // Forgets hosts of groups with an expiry that were not seen within it.
  DbStatus expire_hosts(std::int64_t now, std::int64_t* forgotten);

  // --- Administration ---------------------------------------------------
  DbStatus groups(std::vector<Group>* out);
  DbStatus group_by_name(const std::string& name, Group* out, bool* found);
  DbStatus add_group(const std::string& name, const GroupChange& c, std::int64_t now);
  DbStatus change_group(const std::string& name, const GroupChange& c, bool* found);

  // Records an enrolment secret for `group`; its id through `id`.
  DbStatus add_enrolment(const std::string& secret_hash, const std::string& hint, std::int64_t group_id,
                         std::int64_t now, std::int64_t expires_at, std::int64_t max_uses, std::int64_t* id);
  DbStatus enrolments(std::vector<Enrolment>* out);
  DbStatus revoke_enrolment(std::int64_t id, bool* found);

  // --- Fleet policy (see FleetPolicy above) ---
  // The fleet policy of group `group_id`; `found` false when there is none.
  DbStatus group_fleet_policy(std::int64_t group_id, FleetPolicy* out, bool* found);
  // Entries of one group (and, with `with_every`, those of every group), or
  // of all groups when `group_id` is nullopt; by group, then as added.
  DbStatus fleet_allow_list(std::optional<std::int64_t> group_id, bool with_every, std::vector<FleetAllowEntry>* out);
  DbStatus fleet_exclusion_list(std::optional<std::int64_t> group_id, bool with_every,
                                std::vector<FleetExclusion>* out);
  // Adds an entry for `e.group_id` (kEveryGroup: all), refusing one over
  // `max` entries in that list; `exists` leaves the entry already there.
  DbStatus fleet_allow_add(const FleetAllowEntry& e, std::size_t max, FleetAdd* outcome);
  DbStatus fleet_exclusion_add(const FleetExclusion& e, std::size_t max, FleetAdd* outcome);
  // Removes the entry of `group_id` for `sha256` or `path`.
  DbStatus fleet_allow_remove(std::int64_t group_id, const std::string& sha256, bool* found);
  DbStatus fleet_exclusion_remove(std::int64_t group_id, const std::string& path, bool* found);

  // Hosts matching `q` in its order, and (when `total` is given) how many
  // match in all, whatever the keyset and the limit.
  DbStatus hosts(const HostQuery& q, std::int64_t now, std::vector<Host>* out, std::int64_t* total = nullptr);
  DbStatus host(const std::string& install_id, Host* out, bool* found);
  DbStatus move_host(const std::string& install_id, std::int64_t group_id, bool* found);
  DbStatus forget_host(const std::string& install_id, bool* found);
  // Joins `from` into `into`: its detections become `into`'s, the earlier
  // first sighting is kept, and `from` is forgotten.
  DbStatus merge_hosts(const std::string& from, const std::string& into, bool* found);

  // Detections matching `q`, newest first, and (when `total` is given) how
  // many match in all.
  DbStatus detections(const DetectionQuery& q, std::int64_t now, std::vector<Detection>* out,
                      std::int64_t* total = nullptr);
  // The `limit` newest detections, by id (the order they were stored in).
  DbStatus latest_detections(std::size_t limit, std::vector<Detection>* out);
  // How many detections were received at `since` or later, from the
  // counts per hour (the table detection_hours, which add_detection keeps).
  DbStatus detections_since(std::int64_t since, std::int64_t* count);
  // Per threat within the query's filters (not its keyset or limit),
  // most detections first.
  DbStatus threats(const DetectionQuery& q, std::int64_t now, std::vector<ThreatCount>* out);
  // Detections per day (of one host when `install_id` is not empty), and
  // hosts heard from per day (the days one host was, as 0 or 1).
  DbStatus detection_days(const std::string& install_id, std::int64_t now, DayCounts* out);
  DbStatus reporting_days(const std::string& install_id, std::int64_t now, DayCounts* out);

  // --- The fleet cache ---------------------------------------------------
  // Every change to a host's identity or a group's policy is announced in
  // the transaction that makes it: on PostgreSQL a notification on
  // kFleetChannel, on SQLite a row of the fleet_changes table. Once the
  // transaction is committed the change is also applied to `cache` here.
  void use_cache(FleetCache* cache) { cache_ = cache; }
  // Announces `c` in the transaction of `db` (a queued command announces
  // its hosts), and applies it here once that is committed.
  DbStatus announce(Db& db, const FleetChange& c);
  void applied(const FleetChange& c);
  // Reads every group's policy and every host's identity into `cache`, a
  // page at a time.
  DbStatus load_cache(FleetCache& cache);
  // SQLite: the last change announced so far, then the changes after
  // `*last` (at most a page; `*last` moves past them).
  DbStatus last_fleet_change(std::int64_t* last);
  DbStatus fleet_changes_after(std::int64_t* last, std::vector<std::string>* out);

  DbPool& pool() { return pool_; }

 private:
  DbStatus change_host(const std::string& sql, const DbParams& params, const std::string& install_id, bool* found);
  DbPool pool_;
  AlertTargets alert_targets_;
  FleetCache* cache_ = nullptr;
};

// A command's state: "pending" until the agent answers, then the agent's
// "done", "failed", "refused" or "expired".
inline constexpr char kCommandPending[] = "pending";

// More hosts changed at once than this are announced as one change of
// everything.
inline constexpr std::size_t kMaxHostChanges = 10000;

// Each hour's count of detections is kept over this many rows, which
// add_detection picks from by the detection's id.
inline constexpr std::int64_t kDetectionHourSlots = 8;

// Counts the detections per hour again, from the detections, for a
// database filled other than by add_detection (copy-db).
DbResult recount_detection_hours(Db& db);

// The PostgreSQL channel that fleet changes are announced on.
inline constexpr char kFleetChannel[] = "ruvuvaro_fleet";
