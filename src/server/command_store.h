// What the server keeps of each host's agent beside its state: the queue of
// commands sent to it, and its quarantine as it last reported it.
//
// The queue of commands sent to agents: each row is one command for one
// host, from the moment an administrator gives it until the agent's result
// (or the agent's word that it expired) is stored. The heartbeat reply hands
// out a host's pending commands; /api/command-result settles them.
//
// Threads: safe from any number of threads; each call leases its own
// connection from the Store's pool.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/store.h"

// Commands one heartbeat reply carries at most; the rest follow with the
// next ones, oldest first.
inline constexpr std::size_t kMaxCommandsPerReply = 16;

struct AgentCommand {
  std::int64_t id = 0;
  std::string install_id, hostname;  // hostname: the host's now ("" once forgotten)
  std::string type, args, state;
  std::string created_by;
  std::int64_t created_at = 0, expires_at = 0;
  std::int64_t delivered_at = 0;  // first handed to the agent (0: not yet)
  std::string output;             // what the agent printed running it
  std::int64_t result_at = 0;     // when the agent finished it, by its clock
  std::int64_t received_at = 0;   // when the server took the result
};

struct CommandQuery {
  std::string install_id;  // "" for every host
  std::size_t limit = 0;   // newest first; 0: all
};

// One entry of a host's quarantine, as its agent reported it.
struct QuarantineEntry {
  std::string install_id;
  std::string entry_id;        // the agent's id, what the quarantine commands take
  std::string quarantined_at;  // the agent's date text
  std::string threat, path;
  std::int64_t size = -1;      // -1: not recorded
  std::string sha256;
};

class CommandStore {
 public:
  explicit CommandStore(Store& store) : store_(store) {}

  // Queues the command for each host of `install_ids` that is known, in one
  // transaction; the new ids (one per queued host) through `ids`.
  DbStatus add(const std::vector<std::string>& install_ids, const std::string& type, const std::string& args,
               const std::string& created_by, std::int64_t now, std::int64_t expires_at,
               std::vector<std::int64_t>* ids);
  // The host's pending commands, oldest first, at most kMaxCommandsPerReply,
  // expired ones included (the agent answers those "expired"); the ones
  // not handed out before are noted as delivered at `now`.
  DbStatus pending(const std::string& install_id, std::int64_t now, std::vector<AgentCommand>* out);
  // Stores the result of the host's pending command `id`; `found` false
  // when it has none of that id waiting (answered already, or not its own).
  DbStatus finish(const std::string& install_id, std::int64_t id, const std::string& state,
                  const std::string& output, std::int64_t result_at, std::int64_t now, bool* found);
  DbStatus list(const CommandQuery& q, std::vector<AgentCommand>* out);

  // Replaces the host's quarantine with `entries` in one transaction.
  DbStatus set_quarantine(const std::string& install_id, const std::vector<QuarantineEntry>& entries);
  DbStatus quarantine(const std::string& install_id, std::vector<QuarantineEntry>* out);
  // For each of `detections` (ids) whose host's quarantine holds an entry
  // of the same path and digest: the entry's id, by detection id.
  DbStatus quarantine_matches(const std::vector<std::int64_t>& detections,
                              std::vector<std::pair<std::int64_t, std::string>>* out);

 private:
  Store& store_;
};
