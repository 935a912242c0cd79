// Commands from the management server: each is run at most once, in the
// order the server gave them, and its result (state, what the matching
// command line would have printed, when it ended) goes to the server through
// the report spool, so a result made offline is sent once the server is
// back, after the reports before it.
//
// "At most once" holds across restarts and processes: a command's id is
// written to the list of taken ids (AgentPaths::commands, replaced
// atomically, under the lock file "<commands>.lock") before it runs, and an
// id on the list is never taken again. A command past its expiry is answered
// "expired" without running. A type this agent does not know, or an
// argument it refuses, is answered "refused".
//
// Threads: remote_take() and remote_run() may run on different threads (the
// daemon takes on its cloud worker and runs on a worker of its own); the
// queue between them is behind a lock. A command-line heartbeat does both
// on the main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/cloud.h"

// Taken ids remembered; older ones are forgotten (the server hands out a
// command only until it has its result).
inline constexpr std::size_t REMOTE_TAKEN_MAX = 1000;

// How a command ended, and what it printed.
struct RemoteOutcome {
  const char* state = "done";  // "done", "failed", "refused" or "expired"
  std::string output;
  bool engine_updated = false;  // update-now installed a new engine: the daemon restarts
};

// Queues the commands of `cmds` that were not taken before, in their order,
// remembering their ids. 0 when the list of taken ids cannot be read or
// written (nothing is taken then: better late than twice). Returns how many
// it queued.
std::size_t remote_take(const std::vector<RemoteCommand>& cmds);

// Commands queued and not yet run.
std::size_t remote_queued();

// Runs the queued commands one after another until none is left, or until
// `stop` is set (those left are answered "failed", never run); each result
// is spooled as it is made. True when one of them installed a new engine.
bool remote_run(const std::atomic<bool>* stop);

// Runs one command at `now` (Unix seconds) and says how it ended.
RemoteOutcome remote_execute(const RemoteCommand& c, std::int64_t now, const std::atomic<bool>* stop);
