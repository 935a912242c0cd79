/*
 * Implements the administrator operations that the server's front ends share, along with the small
 * validators they run first. Tables of policy limits and command types, and parsers for numbers,
 * durations, digests and paths, check what the store cannot. Each Ops method then calls the Store,
 * ConsoleStore, CommandStore or AlertStore and maps a missing row or a refusal to an Outcome. It
 * writes one audit entry through audit() only when the change succeeded. Database failures return
 * db_failed with the DbStatus, and refusals return DbStatus::ok. The fleet-policy methods go
 * through fleet_change, which checks the role, resolves the group, runs the store change passed as
 * a callback, and then audits.
 */
#include "server/ops.h"

#include <algorithm>

#include "cloud/policy.h"
#include "core/agent.h"
#include "core/fileutil.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/utf8.h"
#include "server/alerts.h"
#include "server/password.h"
#include "server/secrets.h"

// Each entry pairs the name used by the API with a pointer to the GroupChange member it sets and
// an inclusive range; scan_hours starts at 1, while the two day counts may be 0.
const PolicyLimit kPolicyLimits[3] = {
    {"scan_hours", &GroupChange::scan_hours, 1, POLICY_MAX_SCAN_HOURS},
    {"missing_days", &GroupChange::missing_days, 0, kMaxPolicyDays},
    {"expire_days", &GroupChange::expire_days, 0, kMaxPolicyDays},
};

// Linear search over the three entries by exact, case-sensitive name.
const PolicyLimit* policy_limit(const std::string& name) {
  for (const PolicyLimit& l : kPolicyLimits) {
    if (name == l.name) return &l;
  }
  return nullptr;
}

// Both bounds are inclusive, so scan_hours accepts 1 but rejects 0. On rejection `c` is left
// untouched.
bool set_policy_number(const PolicyLimit& l, std::int64_t v, GroupChange* c) {
  if (v < l.min || v > l.max) return false;
  // Writes through the pointer-to-member, filling the std::optional field in `c` that this limit
  // names.
  c->*l.member = v;
  return true;
}

std::string policy_range_text(const PolicyLimit& l) {
  return "wants a number from " + std::to_string(l.min) + " to " + std::to_string(l.max);
}

// The 15-digit cap keeps std::stoll far below the int64 limit, so it cannot throw out_of_range.
// Signs, spaces and the empty string are rejected before it runs. Leading zeros are allowed: "007"
// gives 7.
std::optional<std::int64_t> whole_number(const std::string& s) {
  if (s.empty() || s.size() > 15 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

// "never" is handled before the suffix check; without that it would fail as digits.
std::optional<std::int64_t> duration_seconds(const std::string& s) {
  if (s == "never") return 0;
  if (s.empty()) return std::nullopt;
  std::int64_t unit = 1;
  std::string digits = s;
  // Only the final character can be a unit. With no unit letter, the whole string must be plain
  // seconds, so "90" gives 90 and "1.5h" is rejected.
  switch (s.back()) {
    case 's': unit = 1; digits.pop_back(); break;
    case 'm': unit = 60; digits.pop_back(); break;
    case 'h': unit = 3600; digits.pop_back(); break;
    case 'd': unit = 86400; digits.pop_back(); break;
    default: break;
  }
  const std::optional<std::int64_t> n = whole_number(digits);
  // Dividing the cap by the unit avoids overflowing the product: "7d" is 7 ≤ 36500 and yields
  // 604800, while "36501d" is refused. Zero durations such as "0m" are refused, and a bare unit
  // such as "h" leaves empty digits and fails in whole_number.
  if (!n || *n == 0 || *n > kMaxDurationSeconds / unit) return std::nullopt;
  return *n * unit;
}

// Bytes at or below 0x20 (space included) and DEL are rejected; bytes from 0x80 up pass, so UTF-8
// names are accepted without being validated.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The checks are ordered: a revoked enrolment reads "revoked" even if it has also expired, and
// expiry wins over exhaustion. An expires_at or max_uses of 0 means no limit.
const char* enrolment_state(const Enrolment& e, std::int64_t now) {
  if (e.revoked) return "revoked";
  if (e.expires_at != 0 && e.expires_at <= now) return "expired";
  if (e.max_uses != 0 && e.uses >= e.max_uses) return "used up";
  return "active";
}

// Groups the digits of |n| in threes from the right. For 1234567 (7 digits), a comma goes before
// index 1 (6 % 3 == 0) and index 4 (3 % 3 == 0), giving "1,234,567".
std::string count_text(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Read-only and scan commands need operator, while the quarantine commands that change an agent's
// files need admin; queue_command compares roles by their enum order.
const CommandType kCommandTypes[8] = {
    {"scan-quick", nullptr, Role::operator_},
    {"scan-full", nullptr, Role::operator_},
    {"scan", "PATH", Role::operator_},
    {"update-now", nullptr, Role::operator_},
    {"status", nullptr, Role::operator_},
    {"quarantine-restore", "ID", Role::admin},
    {"quarantine-delete", "ID", Role::admin},
    {"quarantine-allow", "ID", Role::admin},
};

const CommandType* command_type(const std::string& name) {
  for (const CommandType& t : kCommandTypes) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

// Lookup, argument presence and then the shape of the argument are checked in that order, and the
// first failure sets `why`.
bool check_command(const std::string& type, const std::string& arg, std::string* why) {
  const CommandType* t = command_type(type);
  if (t == nullptr) {
    *why = "unknown command type " + type;
    return false;
  }
  // For a type that takes no argument, an empty arg succeeds without touching `why`.
  if (t->arg == nullptr) {
    if (!arg.empty()) *why = type + " takes no argument";
    return arg.empty();
  }
  if (arg.empty()) {
    *why = type + " wants " + (std::string(t->arg) == "PATH" ? "a path" : "a quarantine entry id");
    return false;
  }
  // Accepts 1 to 19 decimal digits, with no sign or spaces.
  if (std::string(t->arg) == "ID") {
    if (arg.size() > 19 || arg.find_first_not_of("0123456789") != std::string::npos) {
      *why = "a quarantine entry id is a number";
      return false;
    }
    return true;
  }
  // What the agent takes as a path: absolute, shorter than PATH_MAX, no
  // control byte (it travels in JSON and is printed).
  if (arg[0] != '/' || arg.size() >= 4096) {
    *why = "the path to scan must be absolute and shorter than 4096 bytes";
    return false;
  }
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7f) {
      *why = "the path to scan holds a control character";
      return false;
    }
  }
  return true;
}

// Exact, case-sensitive match; "" stands for leaving each agent's own setting.
bool valid_heuristics(const std::string& rule) {
  return rule.empty() || rule == "arrivals" || rule == "everywhere" || rule == "report";
}

// The length is checked first, so the loop only sees exactly 64 characters. Any character that
// hex_digit_value rejects ends the parse, and A–F are folded to lower case so one digest has one
// stored form.
std::optional<std::string> fleet_digest(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  std::string out = text;
  for (char& c : out) {
    if (hex_digit_value(c) < 0) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Bytes from 0x80 up do not count as control characters, so multi-byte UTF-8 passes here.
bool has_control(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// The size limit applies to bytes, not characters.
bool valid_fleet_note(const std::string& note) {
  return note.size() <= FLEET_NOTE_MAX && utf8_valid(note) && !has_control(note);
}

// The checks run in order and the first failure picks the message in `why`. Only a path that
// passes all of them reaches canonical_path, whose result is returned as is.
std::optional<std::string> fleet_exclusion_path(const std::string& path, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = "an excluded path must be absolute";
  } else if (path.size() > AGENT_PATH_MAX - 1) {
    *why = "an excluded path is at most 4095 bytes";
  } else if (!utf8_valid(path) || has_control(path)) {
    *why = "an excluded path must be UTF-8 without control characters";
  } else {
    return canonical_path(path.c_str());
  }
  return std::nullopt;
}

// Expiry is tested before delivery, so a pending command that was sent but has passed its expiry
// shows "expired". Any non-pending state is shown as stored.
std::string command_state_text(const AgentCommand& c, std::int64_t now) {
  if (c.state == kCommandPending && c.expires_at <= now) return "expired";
  if (c.state == kCommandPending && c.delivered_at != 0) return "sent";
  return c.state;
}

namespace {

// Database errors carry their DbStatus; refused() below marks ordinary refusals with DbStatus::ok.
OpResult failed(DbStatus st) { return {Outcome::db_failed, st}; }

// The return after the switch covers a value outside the enumerators.
Outcome outcome_of(FleetAdd added) {
  switch (added) {
    case FleetAdd::added: return Outcome::done;
    case FleetAdd::exists: return Outcome::exists;
    case FleetAdd::full: return Outcome::full;
    case FleetAdd::no_group: return Outcome::no_group;
  }
  return Outcome::done;
}
OpResult refused(Outcome o) { return {o, DbStatus::ok}; }

}  // namespace

// The change has already been made when this runs, so a failed write is only logged and never
// undoes it. Console actors are also echoed to the server log at info level.
void Ops::audit(const Actor& a, const std::string& action, const std::string& detail, std::int64_t now) {
  if (store_.audit(a.name, a.address, action, detail, now) != DbStatus::ok) {
    if (a.console)
      log_msg(LOG_LEVEL_WARN, "could not write the audit log entry %s by %s", action.c_str(), a.name.c_str());
    else
      log_msg(LOG_LEVEL_WARN, "could not write the audit log entry %s", action.c_str());
  }
  if (a.console) log_msg(LOG_LEVEL_INFO, "console: %s by %s: %s", action.c_str(), a.name.c_str(), detail.c_str());
}

// --- Groups ---

OpResult Ops::add_group(const Actor& a, const std::string& name, const GroupChange& c, std::int64_t now) {
  // A constraint violation from the store is read as the name already being taken.
  const DbStatus st = fleet_.add_group(name, c, now);
  if (st == DbStatus::constraint) return refused(Outcome::exists);
  if (st != DbStatus::ok) return failed(st);
  audit(a, "group.add", name + group_change_text(c), now);
  return {};
}

OpResult Ops::change_group(const Actor& a, const std::string& name, const GroupChange& c, std::int64_t now,
                           const std::string& detail) {
  bool found = false;
  // A database error is returned before `found` is looked at.
  if (DbStatus st = fleet_.change_group(name, c, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::no_group);
  // A non-empty caller-supplied detail replaces the default name-plus-settings text entirely.
  audit(a, "group.set", detail.empty() ? name + group_change_text(c) : detail, now);
  return {};
}

// --- Alert hooks ---

OpResult Ops::add_hook(const Actor& a, const std::string& url, const std::string& events,
                       const std::string& secret, std::int64_t now, std::int64_t* id, std::string* why) {
  // The URL is checked before any event, so a bad URL is reported first.
  if (!check_hook_url(url, why)) return refused(Outcome::bad_hook);
  std::vector<std::string> list;
  std::size_t at = 0;
  // Using `<=` means the text after the last comma is also read. An empty string or a trailing
  // comma yields an empty name, which alert_event_known must accept or the call is refused.
  while (at <= events.size()) {
    std::size_t end = events.find(',', at);
    if (end == std::string::npos) end = events.size();
    const std::string e = events.substr(at, end - at);
    if (!alert_event_known(e)) {
      *why = "unknown event \"" + e + "\" (events: detection, host-missing, update-refused, unprotected)";
      return refused(Outcome::bad_hook);
    }
    // Duplicates are dropped in the stored list, so "detection,detection" stores one event, while
    // the audit detail still shows `events` as given.
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
    at = end + 1;
  }
  // The length and line-break checks run only after the events have all been accepted.
  if (secret.size() > 1024 || secret.find_first_of("\r\n") != std::string::npos) {
    *why = "a hook's secret is one line of 1024 bytes at most";
    return refused(Outcome::bad_hook);
  }
  if (DbStatus st = AlertStore(fleet_).add_hook(url, list, secret, a.name, now, id); st != DbStatus::ok)
    return failed(st);
  // Only the fact that a secret exists ("signed") reaches the audit entry, never its value.
  std::string detail = "id " + std::to_string(*id) + " " + url + " for " + events;
  if (!secret.empty()) detail += ", signed";
  audit(a, "hook.add", detail, now);
  return {};
}

OpResult Ops::remove_hook(const Actor& a, std::int64_t id, std::int64_t now) {
  bool found = false;
  if (DbStatus st = AlertStore(fleet_).remove_hook(id, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::no_hook);
  audit(a, "hook.remove", "id " + std::to_string(id), now);
  return {};
}

// --- Enrolment ---

OpResult Ops::add_enrolment(const Actor& a, const std::string& group, std::int64_t expires_in, std::int64_t max_uses,
                            std::int64_t now, NewEnrolment* out) {
  Group g;
  bool found = false;
  if (DbStatus st = fleet_.group_by_name(group, &g, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::no_group);
  // An empty result from random_secret means no randomness was available; that is reported as
  // random_failed before anything is stored.
  const std::string secret = random_secret(16);
  if (secret.empty()) return refused(Outcome::random_failed);
  std::int64_t id = 0;
  // The store keeps only the hash and the first four characters. The full secret leaves only
  // through `out`, after the audit entry is written. An expires_in of 0 stores expires_at as 0,
  // meaning never.
  if (DbStatus st = fleet_.add_enrolment(secret_hash(secret), secret.substr(0, 4), g.id, now,
                                         expires_in ? now + expires_in : 0, max_uses, &id);
      st != DbStatus::ok)
    return failed(st);
  audit(a, "enrolment.add", "id " + std::to_string(id) + " for group " + g.name, now);
  *out = {id, secret, g.name};
  return {};
}

OpResult Ops::revoke_enrolment(const Actor& a, std::int64_t id, std::int64_t now) {
  bool found = false;
  if (DbStatus st = fleet_.revoke_enrolment(id, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::no_enrolment);
  audit(a, "enrolment.revoke", "id " + std::to_string(id), now);
  return {};
}

// --- Hosts ---

OpResult Ops::move_host(const Actor& a, const std::string& install_id, const std::string& group, std::int64_t now) {
  Group g;
  bool found = false;
  // The group must exist before the host is looked at, so with both missing the result is
  // no_group.
  if (DbStatus st = fleet_.group_by_name(group, &g, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::no_group);
  // `found` is reused, now meaning whether the host exists.
  if (DbStatus st = fleet_.move_host(install_id, g.id, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::no_host);
  audit(a, "hosts.move", "1 host (" + install_id + ") to " + g.name, now);
  return {};
}

OpResult Ops::forget_host(const Actor& a, const std::string& install_id, std::int64_t now) {
  bool found = false;
  if (DbStatus st = fleet_.forget_host(install_id, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::no_host);
  audit(a, "hosts.forget", "1 host (" + install_id + ")", now);
  return {};
}

OpResult Ops::merge_hosts(const Actor& a, const std::string& from, const std::string& into, std::int64_t now) {
  bool found = false;
  if (DbStatus st = fleet_.merge_hosts(from, into, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::not_merged);
  audit(a, "hosts.merge", from + " into " + into, now);
  return {};
}

OpResult Ops::change_hosts(const Actor& a, const std::string& action, const std::vector<std::string>& ids,
                           const std::string& group, bool all, std::int64_t now, std::int64_t* changed) {
  *changed = 0;
  // `target` is filled only for "move"; the other actions never read it.
  Group target;
  if (action == "move") {
    bool found = false;
    if (DbStatus st = fleet_.group_by_name(group, &target, &found); st != DbStatus::ok) return failed(st);
    if (!found) return refused(Outcome::no_group);
  }
  // Hosts are changed one at a time. A database error partway returns db_failed with earlier hosts
  // already changed and no audit entry written.
  for (const std::string& id : ids) {
    bool found = false;
    DbStatus st = DbStatus::ok;
    if (action == "move") {
      st = fleet_.move_host(id, target.id, &found);
    } else if (action == "forget") {
      st = fleet_.forget_host(id, &found);
    } else {
      // Any action other than "move" or "forget" is treated as merge: the host's recorded
      // duplicate_of is merged into it. A host with no duplicate recorded counts as unchanged.
      Host h;
      st = fleet_.host(id, &h, &found);
      if (st == DbStatus::ok && found && !h.duplicate_of.empty()) st = fleet_.merge_hosts(h.duplicate_of, id, &found);
      else found = false;
    }
    if (st != DbStatus::ok) return failed(st);
    *changed += found ? 1 : 0;
  }
  // For example, 2 of 3 ids changed gives "2 of 3 hosts", followed by " to GROUP" for a move.
  std::string detail = count_text(*changed) + " of " + count_text(static_cast<std::int64_t>(ids.size())) + " hosts" +
                       (all ? " (all matching the filter)" : "");
  if (action == "move") detail += " to " + target.name;
  audit(a, "hosts." + action, detail, now);
  return {};
}

// --- Commands to agents ---

OpResult Ops::queue_command(const Actor& a, Role role, const std::string& type, const std::string& arg,
                            std::int64_t expires_in, const std::vector<std::string>& hosts, bool all,
                            std::int64_t now, std::vector<std::int64_t>* ids, std::string* why) {
  ids->clear();
  // Validation comes before the expiry and role checks, so an unknown type never reaches the role
  // lookup.
  if (!check_command(type, arg, why)) return refused(Outcome::bad_command);
  if (expires_in < 1 || expires_in > kMaxDurationSeconds) {
    *why = "a command expires after 1 s to " + std::to_string(kMaxPolicyDays) + " days";
    return refused(Outcome::bad_command);
  }
  // Cannot be nullptr here, because check_command has just accepted the type.
  const CommandType* t = command_type(type);
  // Relies on the Role enumerators being ordered from least to most privileged.
  if (role < t->role) {
    *why = type + " needs the " + role_name(t->role) + " role";
    return refused(Outcome::not_allowed);
  }
  if (DbStatus st = commands_.add(hosts, type, arg, a.name, now, now + expires_in, ids); st != DbStatus::ok)
    return failed(st);
  // The store returns ids only for hosts it knows, so an empty list means none of `hosts` matched.
  if (ids->empty()) return refused(Outcome::no_host);
  const std::int64_t n = static_cast<std::int64_t>(ids->size());
  std::string detail = type + (arg.empty() ? "" : " " + arg) + " for " + count_text(n) + (n == 1 ? " host" : " hosts");
  if (hosts.size() == 1) detail += " (" + hosts[0] + ")";
  if (all) detail += " (all matching the filter)";
  // The first and last new ids are named; for one command only the first appears.
  detail += ", id " + std::to_string(ids->front());
  if (ids->size() > 1) detail += " to " + std::to_string(ids->back());
  audit(a, "command.add", detail, now);
  return {};
}

// --- Fleet policy ---

OpResult Ops::group_id(const std::string& name, std::int64_t* id) {
  *id = kEveryGroup;
  // An empty name means the fleet-wide lists, with no lookup.
  if (name.empty()) return {};
  Group g;
  bool found = false;
  if (DbStatus st = fleet_.group_by_name(name, &g, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::no_group);
  *id = g.id;
  return {};
}

// Order: role, then group, then the store change. A refusal from the callback (exists, full,
// no_entry) is returned without an audit entry.
OpResult Ops::fleet_change(const Actor& a, Role role, const std::string& group, const std::string& action,
                           const std::string& what, std::int64_t now, std::string* why,
                           const std::function<DbStatus(std::int64_t, Outcome*)>& change) {
  if (role < Role::admin) {
    *why = "changing the fleet policy needs the admin role";
    return refused(Outcome::not_allowed);
  }
  std::int64_t id = 0;
  if (OpResult r = group_id(group, &id); !r.ok()) return r;
  Outcome outcome = Outcome::done;
  if (DbStatus st = change(id, &outcome); st != DbStatus::ok) return failed(st);
  // The callback's Outcome is used only after its DbStatus was ok.
  if (outcome != Outcome::done) return refused(outcome);
  audit(a, action, what + (group.empty() ? " for every group" : " for group " + group), now);
  return {};
}

OpResult Ops::allow_add(const Actor& a, Role role, const std::string& group, const std::string& digest,
                        const std::string& note, std::int64_t now, std::string* why) {
  const std::optional<std::string> hex = fleet_digest(digest);
  // `why` must be empty on entry: any text already in it, or set by either check here, makes the
  // call refuse with bad_value.
  if (!hex) *why = "a digest is 64 hex digits (SHA-256)";
  if (hex && !valid_fleet_note(note)) *why = "a note is at most 127 bytes of UTF-8 without control characters";
  if (!hex || !why->empty()) return refused(Outcome::bad_value);
  // The lambda captures `hex`, `note`, `a` and `now` by reference; this is sound because
  // fleet_change calls it before returning.
  return fleet_change(a, role, group, "allow.add", *hex + (note.empty() ? "" : " (" + note + ")"), now, why,
                      [&](std::int64_t id, Outcome* o) {
                        FleetAdd added = FleetAdd::added;
                        const DbStatus st = fleet_.fleet_allow_add({0, id, "", *hex, note, a.name, now},
                                                                   kMaxFleetAllow, &added);
                        *o = outcome_of(added);
                        return st;
                      });
}

OpResult Ops::allow_remove(const Actor& a, Role role, const std::string& group, const std::string& digest,
                           std::int64_t now, std::string* why) {
  const std::optional<std::string> hex = fleet_digest(digest);
  if (!hex) {
    *why = "a digest is 64 hex digits (SHA-256)";
    return refused(Outcome::bad_value);
  }
  // The digest is canonicalised first, so a removal in upper case matches the lower-case stored
  // entry.
  return fleet_change(a, role, group, "allow.remove", *hex, now, why, [&](std::int64_t id, Outcome* o) {
    bool found = false;
    const DbStatus st = fleet_.fleet_allow_remove(id, *hex, &found);
    *o = found ? Outcome::done : Outcome::no_entry;
    return st;
  });
}

OpResult Ops::exclude_add(const Actor& a, Role role, const std::string& group, const std::string& path,
                          std::int64_t now, std::string* why) {
  // `why` is set by fleet_exclusion_path whenever it returns nullopt.
  const std::optional<std::string> canonical = fleet_exclusion_path(path, why);
  if (!canonical) return refused(Outcome::bad_value);
  return fleet_change(a, role, group, "exclude.add", *canonical, now, why, [&](std::int64_t id, Outcome* o) {
    FleetAdd added = FleetAdd::added;
    const DbStatus st = fleet_.fleet_exclusion_add({0, id, "", *canonical, a.name, now}, kMaxFleetExclusions, &added);
    *o = outcome_of(added);
    return st;
  });
}

OpResult Ops::exclude_remove(const Actor& a, Role role, const std::string& group, const std::string& path,
                             std::int64_t now, std::string* why) {
  // The same canonical form as exclude_add, so a removal matches what was stored.
  const std::optional<std::string> canonical = fleet_exclusion_path(path, why);
  if (!canonical) return refused(Outcome::bad_value);
  return fleet_change(a, role, group, "exclude.remove", *canonical, now, why, [&](std::int64_t id, Outcome* o) {
    bool found = false;
    const DbStatus st = fleet_.fleet_exclusion_remove(id, *canonical, &found);
    *o = found ? Outcome::done : Outcome::no_entry;
    return st;
  });
}

// --- Users and API tokens ---

OpResult Ops::add_user(const Actor& a, const std::string& name, Role role, const std::string& password,
                       std::int64_t now) {
  // Hashing happens before the store is touched; an empty hash is taken as failure.
  const std::string hash = password_hash(password);
  if (hash.empty()) return refused(Outcome::hash_failed);
  bool exists = false;
  if (DbStatus st = store_.add_user(name, role, hash, now, &exists); st != DbStatus::ok) return failed(st);
  if (exists) return refused(Outcome::exists);
  audit(a, "user.add", name + " as " + role_name(role), now);
  return {};
}

OpResult Ops::remove_user(const Actor& a, const std::string& name, std::int64_t now) {
  User u;
  bool found = false;
  // A lookup by name finds the id that remove_user needs. If the user vanishes before the removal,
  // `found` turns false and no_user is returned.
  if (DbStatus st = store_.user(name, &u, nullptr, &found); st != DbStatus::ok) return failed(st);
  if (found) {
    if (DbStatus st = store_.remove_user(u.id, &found); st != DbStatus::ok) return failed(st);
  }
  if (!found) return refused(Outcome::no_user);
  audit(a, "user.remove", name, now);
  return {};
}

// Same result as removing by name, but the audit entry names the id, since no name was looked up.
OpResult Ops::remove_user(const Actor& a, std::int64_t id, std::int64_t now) {
  bool found = false;
  if (DbStatus st = store_.remove_user(id, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::no_user);
  audit(a, "user.remove", "id " + std::to_string(id), now);
  return {};
}

OpResult Ops::set_password(const Actor& a, const std::string& name, const std::string& password, std::int64_t now) {
  const std::string hash = password_hash(password);
  if (hash.empty()) return refused(Outcome::hash_failed);
  bool found = false;
  if (DbStatus st = store_.set_password(name, hash, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::no_user);
  audit(a, "user.passwd", name, now);
  return {};
}

OpResult Ops::unlock_user(const Actor& a, const std::string& name, std::int64_t now) {
  std::int64_t cleared = 0;
  // The account's lockout and every per-pair lockout under the name's prefix are cleared together.
  // A successful store call is always audited, even when there was nothing to clear.
  if (DbStatus st = store_.login_unlock(login_account_key(name), login_pair_prefix(name), &cleared);
      st != DbStatus::ok)
    return failed(st);
  audit(a, "user.unlock", name, now);
  return {};
}

OpResult Ops::add_token(const Actor& a, const std::string& name, Role role, std::int64_t expires_in,
                        std::int64_t user_id, std::int64_t now, NewToken* out) {
  const std::string secret = random_secret(32);
  if (secret.empty()) return refused(Outcome::random_failed);
  // The hash covers the full token, prefix included, unlike enrolment secrets, which are hashed
  // bare. `tail` keeps the last 8 characters so a token can be recognised without storing it.
  const std::string token = "ruv_" + secret;
  ApiToken t;
  t.name = name;
  t.role = role;
  t.tail = token.substr(token.size() - 8);
  t.created_at = now;
  // An expires_in of 0 stores expires_at as 0, meaning the token has no end.
  t.expires_at = expires_in ? now + expires_in : 0;
  std::int64_t id = 0;
  if (DbStatus st = store_.add_token(t, secret_hash(token), user_id, &id); st != DbStatus::ok) return failed(st);
  audit(a, "token.add", t.name + " (" + role_name(t.role) + ", id " + std::to_string(id) + ")", now);
  *out = {id, token};
  return {};
}

OpResult Ops::revoke_token(const Actor& a, std::int64_t id, std::int64_t now) {
  bool found = false;
  // A database error is returned before `found` is read; an unknown id gives no_token.
  if (DbStatus st = store_.revoke_token(id, &found); st != DbStatus::ok) return failed(st);
  if (!found) return refused(Outcome::no_token);
  audit(a, "token.revoke", "id " + std::to_string(id), now);
  return {};
}
