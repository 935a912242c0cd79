// The agent's paths, fixed texts and shared limits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr char AGENT_VERSION[] = "1.14.0";
inline constexpr char AGENT_PLATFORM[] = "linux";
inline constexpr char AGENT_NAME[] = "halvern";  // syslog ident, log tag, service unit

// Every path the agent forms fits in this many bytes, terminator included.
// A path that would not fit is cut (state files) or skipped (tree walks).
inline constexpr std::size_t AGENT_PATH_MAX = 4096;

// The agent's files and directories. The program builds them once at start
// (AgentPaths::from_environment) and puts them in force with
// agent_paths_use() before any other thread runs; everything else reads them
// through agent_paths(). Tests build the paths they need under a scratch
// directory.
struct AgentPaths {
  std::string etc;         // configuration directory
  std::string data;        // data directory
  std::string config;      // <etc>/config
  std::string exclude;     // <etc>/exclude
  std::string signatures;  // <data>/signatures.db
  std::string allow;       // <data>/allow.db
  std::string quarantine;  // <data>/quarantine
  std::string stats;       // <data>/stats
  std::string daemon_pid;  // <data>/daemon.pid: held locked by the running daemon
  std::string daemon_state;  // <data>/daemon.state: what it says of itself
  std::string commands;    // <data>/commands: the server's commands already taken
  std::string fleet_policy;  // <data>/fleet-policy: the lists the server last sent

  // The paths under `base` ("<base>/etc", "<base>/var"), or the system
  // locations when `base` is null or empty. A path longer than
  // AGENT_PATH_MAX - 1 bytes is cut to that length.
  static AgentPaths under(const char* base);
  // The paths under HLV_BASE.
  static AgentPaths from_environment();
};

// The paths in force: all empty until agent_paths_use() is called.
const AgentPaths& agent_paths();
// Puts `paths` in force. Only while no other thread reads them: at start,
// and in tests between cases.
void agent_paths_use(AgentPaths paths);

// Creates the configuration, data and quarantine directories of `paths` with
// every missing parent, under the process's umask; existing ones are
// accepted and failures ignored. The quarantine directory is then made 0700.
void make_agent_dirs(const AgentPaths& paths);

// Identity of a file (device and inode) as it was once examined, so that a
// later step can check that it still has that very file in hand.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
};

// Current UTC time as "%Y-%m-%dT%H:%M:%SZ" into `out` (at least 64 bytes).
void utc_timestamp(char* out, std::size_t size);
