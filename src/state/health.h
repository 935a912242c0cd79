// Whether this host is protected, as the running daemon says of itself.
//
// The daemon holds a write lock (an open file description lock, which no
// other descriptor of the same process can drop) on AgentPaths::daemon_pid
// for as long as it runs; the file names its pid and when it started. Any
// process asks the kernel whether that lock is held, so a daemon that died,
// was killed or never started is never taken for a running one, whatever
// the files say.
// Beside it the daemon keeps AgentPaths::daemon_state (key=value lines,
// replaced whole): whether realtime monitoring is on and why not, and the
// time and outcome of its last heartbeat.
//
// Threads: a DaemonPresence may be told things from any thread (one lock
// guards its state and the file); read_daemon_health() from anywhere.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/agent.h"
#include "core/fileutil.h"

struct DaemonHealth {
  int error = 0;           // errno when the files could not be read: nothing below is known
  bool running = false;    // a daemon holds the lock
  int pid = 0;             // its pid
  std::int64_t since = 0;  // when it started (Unix seconds), 0 when not said
  bool realtime = false;   // it watches the arrival places
  std::string realtime_off;          // why not: "disabled by policy", "inotify unavailable"
  std::int64_t last_heartbeat = 0;   // Unix seconds, 0: none since it started
  std::string heartbeat_outcome;     // "accepted", "no reply", "rejected"
  // How realtime protection works: "notify" (files scanned once written),
  // "block" (execs and opens judged before they go on); "" when not said.
  std::string mode;
  // Under "block": permission events refused, let through undecided at the
  // time limit, and answered from the verdict cache, since the start.
  std::uint64_t blocked = 0;
  std::uint64_t allowed_on_timeout = 0;
  std::uint64_t cached = 0;

  // ACTIVE only with a running daemon whose realtime monitoring is on.
  bool protected_now() const { return error == 0 && running && realtime; }
  // Why the host is not protected ("" when it is): "daemon not running",
  // "realtime monitoring disabled by policy", "cannot tell: ...".
  std::string reason() const;
};

DaemonHealth read_daemon_health(const AgentPaths& paths);

// The running daemon's side.
class DaemonPresence {
 public:
  // Takes the lock and writes the pid and start time. Nullopt, with `why`,
  // when another daemon holds it (`why` names its pid) or the file cannot
  // be opened.
  static std::optional<DaemonPresence> claim(const AgentPaths& paths, std::int64_t now, std::string* why);

  DaemonPresence(DaemonPresence&& other) noexcept;
  DaemonPresence(const DaemonPresence&) = delete;
  DaemonPresence& operator=(const DaemonPresence&) = delete;
  ~DaemonPresence();

  void realtime(bool on, const char* why_off);
  void heartbeat(std::int64_t when, const char* outcome);
  // The protection mode in force and, under "block", its counts.
  void protection_mode(const char* mode, std::uint64_t blocked, std::uint64_t allowed_on_timeout,
                       std::uint64_t cached);

 private:
  DaemonPresence(const AgentPaths& paths, Fd lock) : paths_(&paths), lock_(std::move(lock)) {}
  void save();  // under mu_

  const AgentPaths* paths_;
  Fd lock_;
  std::mutex mu_;
  bool realtime_ = false;
  std::string realtime_off_ = "not started";
  std::int64_t last_heartbeat_ = 0;
  std::string outcome_;
  std::string mode_;
  std::uint64_t blocked_ = 0, allowed_on_timeout_ = 0, cached_ = 0;
};
