// The server's operations: each change an administrator makes, written once
// for the three front ends that offer it (the commands in cli.cc, the
// console's pages and its JSON API). An operation checks what the store
// cannot, makes the change and writes its audit log entry; the front end
// parses its input, calls it and renders the outcome in its own words.
//
// Threads: an Ops is as safe as the Store under it, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud/fleet_policy.h"
#include "server/alert_store.h"
#include "server/command_store.h"
#include "server/console_store.h"
#include "server/store.h"

// --- Policy limits ------------------------------------------------------------

// The days a group counts before a host is missing or forgotten: a century.
inline constexpr std::int64_t kMaxPolicyDays = 36500;

// One number of a group's policy and the range the server accepts for it.
// The quick-scan interval is bounded as the agent bounds what it is sent.
struct PolicyLimit {
  const char* name;  // as the API and the forms name it: "scan_hours"
  std::optional<std::int64_t> GroupChange::*member;
  std::int64_t min, max;
};
extern const PolicyLimit kPolicyLimits[3];

// The limit named `name`, or nullptr.
const PolicyLimit* policy_limit(const std::string& name);
// `v` within the limit's range, set in `c`; false (nothing set) outside it.
bool set_policy_number(const PolicyLimit& l, std::int64_t v, GroupChange* c);
// "wants a number from 1 to 596523".
std::string policy_range_text(const PolicyLimit& l);

// --- Numbers and durations --------------------------------------------------------

// A whole number written in 1 to 15 digits and nothing else, or nullopt.
std::optional<std::int64_t> whole_number(const std::string& s);

// The longest duration taken: as long as a policy's days.
inline constexpr std::int64_t kMaxDurationSeconds = kMaxPolicyDays * 86400;

// "30m", "12h", "7d", "45s" or plain seconds as seconds from 1 to
// kMaxDurationSeconds; "never" as 0; anything else nullopt.
std::optional<std::int64_t> duration_seconds(const std::string& s);

// --- Small rules the front ends share -------------------------------------------

// A name of a group or a user: 1 to 64 bytes, none blank or a control.
bool valid_name(const std::string& name);
// "revoked", "expired", "used up" or "active" at `now`.
const char* enrolment_state(const Enrolment& e, std::int64_t now);
// 1234567 as "1,234,567".
std::string count_text(std::int64_t n);

// --- Commands to agents --------------------------------------------------------

// How long a command waits for its host unless told otherwise.
inline constexpr std::int64_t kDefaultCommandExpiry = 7 * 86400;

// A type of command agents run: its name, whether it takes an argument
// (a path to scan, a quarantine entry's id) and the role that may give it.
struct CommandType {
  const char* name;
  const char* arg;  // "PATH", "ID", or nullptr for none
  Role role;
};
extern const CommandType kCommandTypes[8];
// The type named `name`, or nullptr.
const CommandType* command_type(const std::string& name);
// Checks a command: a known type with the argument it takes (an absolute
// path without control bytes, a quarantine entry's decimal id). False with
// the reason in `why`.
bool check_command(const std::string& type, const std::string& arg, std::string* why);

// A command's state as shown: its own, or "expired" for one still pending
// past its expiry (its host has not asked for it in time).
std::string command_state_text(const AgentCommand& c, std::int64_t now);

// --- Fleet policy ---------------------------------------------------------------

// Entries one list holds at most: a group's own, or every group's. A group's
// agents take both together, within what they accept.
inline constexpr std::size_t kMaxFleetAllow = FLEET_ALLOW_MAX / 2;
inline constexpr std::size_t kMaxFleetExclusions = FLEET_EXCLUDE_MAX / 2;

// The heuristics rules a group may set, as the agents name them; "" leaves
// each agent's own setting.
bool valid_heuristics(const std::string& rule);
// A digest as the allow-list takes it: 64 hex digits of either case, given
// back in lower case; nullopt otherwise.
std::optional<std::string> fleet_digest(const std::string& text);
// A note: at most FLEET_NOTE_MAX bytes of UTF-8 without control characters.
bool valid_fleet_note(const std::string& note);
// A path to exclude as the agents' exclude file takes it (absolute, at most
// 4095 bytes, here also UTF-8 without control characters), given back
// canonical; nullopt with the reason in `why` otherwise.
std::optional<std::string> fleet_exclusion_path(const std::string& path, std::string* why);

// --- Operations -------------------------------------------------------------------

// Who makes a change, as the audit log names them.
struct Actor {
  std::string name;      // a console user, "token:NAME", or command_line_actor()
  std::string address;   // "" from the command line
  bool console = false;  // changes through the console are noted in the server's log too
};

// How an operation ended. `db` says why when the database failed.
enum class Outcome { done, db_failed, no_group, no_host, no_enrolment, no_user, no_token, exists, not_merged,
                     random_failed, hash_failed, bad_command, not_allowed, no_hook, bad_hook, bad_value, full,
                     no_entry };
struct OpResult {
  Outcome outcome = Outcome::done;
  DbStatus db = DbStatus::ok;
  bool ok() const { return outcome == Outcome::done; }
};

struct NewEnrolment {
  std::int64_t id = 0;
  std::string secret;  // shown once: the server keeps only its hash
  std::string group;
};

struct NewToken {
  std::int64_t id = 0;
  std::string token;  // shown once
};

class Ops {
 public:
  explicit Ops(Store& store) : fleet_(store), store_(store), commands_(store) {}

  // --- Groups ---
  // `exists` when the name is taken.
  OpResult add_group(const Actor& a, const std::string& name, const GroupChange& c, std::int64_t now);
  // The audit detail is the name and the settings; `detail` replaces it.
  OpResult change_group(const Actor& a, const std::string& name, const GroupChange& c, std::int64_t now,
                        const std::string& detail = "");

  // --- Enrolment ---
  // `expires_in` seconds, 0 for never; `max_uses` 0 for no limit.
  OpResult add_enrolment(const Actor& a, const std::string& group, std::int64_t expires_in, std::int64_t max_uses,
                         std::int64_t now, NewEnrolment* out);
  OpResult revoke_enrolment(const Actor& a, std::int64_t id, std::int64_t now);

  // --- Hosts ---
  OpResult move_host(const Actor& a, const std::string& install_id, const std::string& group, std::int64_t now);
  OpResult forget_host(const Actor& a, const std::string& install_id, std::int64_t now);
  // `not_merged` unless both are known hosts and differ.
  OpResult merge_hosts(const Actor& a, const std::string& from, const std::string& into, std::int64_t now);
  // Moves ("move", to `group`), forgets ("forget") or merges with its
  // possible duplicate ("merge") each of `ids`, under one audit entry;
  // `changed` counts the hosts it changed. `all`: the ids are every host a
  // filter matched, as the entry says.
  OpResult change_hosts(const Actor& a, const std::string& action, const std::vector<std::string>& ids,
                        const std::string& group, bool all, std::int64_t now, std::int64_t* changed);

  // --- Commands to agents ---
  // Queues command `type` (with `arg`) for each of `hosts`, valid
  // `expires_in` seconds, when `role` may give it: `bad_command` (the
  // reason in `why`), `not_allowed` (a role below the type's), `no_host`
  // when none of the hosts is known. One audit entry names the command and
  // the hosts; `all`: the hosts are every one a filter matched. The new
  // ids through `ids`.
  OpResult queue_command(const Actor& a, Role role, const std::string& type, const std::string& arg,
                         std::int64_t expires_in, const std::vector<std::string>& hosts, bool all,
                         std::int64_t now, std::vector<std::int64_t>* ids, std::string* why);

  // --- Alert hooks ---
  // A webhook at `url` for `events` ("detection,host-missing", the names of
  // kAlertEvents, comma-separated), signed with `secret` when given:
  // `bad_hook` with the reason in `why` for a URL or an event it refuses.
  // The new id through `id`. The audit entry never holds the secret.
  OpResult add_hook(const Actor& a, const std::string& url, const std::string& events, const std::string& secret,
                    std::int64_t now, std::int64_t* id, std::string* why);
  OpResult remove_hook(const Actor& a, std::int64_t id, std::int64_t now);

  // --- Fleet policy ---
  // Changes to the allow-list and the exclusions of group `group` ("" for
  // every group), which need the admin role (`not_allowed` below it).
  // Refusals: `bad_value` (the reason in `why`), `no_group`, `exists` (an
  // addition already there), `full` (the list holds its maximum),
  // `no_entry` (a removal of what is not there). Each change is audited and
  // raises the version of the policy of the groups it touches.
  OpResult allow_add(const Actor& a, Role role, const std::string& group, const std::string& digest,
                     const std::string& note, std::int64_t now, std::string* why);
  OpResult allow_remove(const Actor& a, Role role, const std::string& group, const std::string& digest,
                        std::int64_t now, std::string* why);
  OpResult exclude_add(const Actor& a, Role role, const std::string& group, const std::string& path,
                       std::int64_t now, std::string* why);
  OpResult exclude_remove(const Actor& a, Role role, const std::string& group, const std::string& path,
                          std::int64_t now, std::string* why);

  // --- Users and API tokens ---
  OpResult add_user(const Actor& a, const std::string& name, Role role, const std::string& password,
                    std::int64_t now);
  // By name (the audit entry names the user) or by id (it gives the id).
  OpResult remove_user(const Actor& a, const std::string& name, std::int64_t now);
  OpResult remove_user(const Actor& a, std::int64_t id, std::int64_t now);
  OpResult set_password(const Actor& a, const std::string& name, const std::string& password, std::int64_t now);
  OpResult unlock_user(const Actor& a, const std::string& name, std::int64_t now);
  // A new token named `name` owned by `user_id`, valid `expires_in`
  // seconds (0: no end).
  OpResult add_token(const Actor& a, const std::string& name, Role role, std::int64_t expires_in,
                     std::int64_t user_id, std::int64_t now, NewToken* out);
  OpResult revoke_token(const Actor& a, std::int64_t id, std::int64_t now);

  // Notes a change in the audit log. The change stands when the entry
  // cannot be written; the failure is logged.
  void audit(const Actor& a, const std::string& action, const std::string& detail, std::int64_t now);

 private:
  // The id of group `name`, kEveryGroup for "".
  OpResult group_id(const std::string& name, std::int64_t* id);
  // What add and remove share: role, group, the audit entry.
  OpResult fleet_change(const Actor& a, Role role, const std::string& group, const std::string& action,
                        const std::string& what, std::int64_t now, std::string* why,
                        const std::function<DbStatus(std::int64_t, Outcome*)>& change);

  Store& fleet_;
  ConsoleStore store_;
  CommandStore commands_;
};
