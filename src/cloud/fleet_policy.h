// The fleet policy: what the server sets for this host's group beside the
// local files: digests allowed (engine/allowlist.h), paths excluded
// (engine/exclusions.h) and the heuristics rule (app/settings.h). Local
// entries still count; the server's add to them, and its heuristics rule,
// when it sets one, takes the place of the configuration's.
//
// Every heartbeat says which version the agent holds ("policy_version");
// the server answers with the version in force and, when it differs, the
// whole policy:
//   "policy_version":"V","policy_heuristics":"arrivals|everywhere|report|",
//   "policy_allow":[{"sha256":"<hex>","note":"..."},...],
//   "policy_exclude":[{"path":"/abs"},...]
// A policy taken is stored in agent_paths().fleet_policy (the same members
// in one object, replaced atomically), so that it holds across restarts and
// while the server cannot be reached, and is put in force at once.
//
// Threads: any function from any thread; the policy in force is kept by
// this module behind one mutex (and by the engine's lists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/allowlist.h"

// What one policy holds at most; a reply with more is not taken.
inline constexpr std::size_t FLEET_ALLOW_MAX = 1000;
inline constexpr std::size_t FLEET_EXCLUDE_MAX = 64;
// Bytes of an allow-list entry's note, and of a version text.
inline constexpr std::size_t FLEET_NOTE_MAX = 127;
inline constexpr std::size_t FLEET_VERSION_MAX = 64;
// The stored file is read up to this size.
inline constexpr std::size_t FLEET_FILE_MAX = std::size_t{1} << 20;

struct FleetAllowed {
  Sha256Digest digest{};
  std::string note;
};

struct FleetPolicyLists {
  std::string version;     // "" before any server sent one
  std::string heuristics;  // "arrivals", "everywhere", "report", or "" for the configuration's
  std::vector<FleetAllowed> allow;
  std::vector<std::string> exclude;  // absolute and canonical
};

// A version text as the server writes them: 1 to FLEET_VERSION_MAX bytes of
// digits and dots.
bool fleet_version_valid(std::string_view v);

// The version a heartbeat reply (NUL-terminated) names, or "" when it names
// none or an invalid one.
std::string fleet_reply_version(const char* reply);

// The whole policy in `text` (a heartbeat reply or the stored file,
// NUL-terminated): nullopt, with the reason in `why`, unless it holds a valid
// version and both lists, each within its bound, every entry valid (a
// digest of 64 hex digits and a note of at most FLEET_NOTE_MAX bytes; a path
// as the exclude file takes them; texts in UTF-8, as the server keeps them).
// An unknown heuristics rule reads as "".
std::optional<FleetPolicyLists> fleet_policy_parse(const char* text, std::string* why);

// The text stored for `p`, which fleet_policy_parse reads back.
std::string fleet_policy_text(const FleetPolicyLists& p);

// Puts `p` in force: the engine's lists and the heuristics rule.
void fleet_policy_apply(const FleetPolicyLists& p);

// The policy in force (its version, rule and lists).
FleetPolicyLists fleet_policy_current();

// The heuristics rule the server sets ("" for none).
std::string fleet_heuristics();

// Grows each time a policy is put in force, so that a loop can see a change.
std::uint64_t fleet_policy_generation();

// Reads agent_paths().fleet_policy and puts it in force; a missing file is
// no policy, an unreadable or damaged one is logged and changes nothing.
void fleet_policy_load();

// Reads the file again when its stamp changed since this process last read
// or wrote it (another process, a `--heartbeat`, took a newer policy).
// True when it was read.
bool fleet_policy_reload_if_changed();

// Stores `p` atomically (temporary file, flush, rename, flush of the
// directory) and puts it in force. Returns 0 or -errno (the policy is put
// in force all the same: the server sends it again until it is stored).
int fleet_policy_take(const FleetPolicyLists& p);

// After an accepted heartbeat reply: takes the policy it carries when its
// version differs from the one held. True when a new policy came into force.
bool fleet_policy_from_reply(const char* reply);
