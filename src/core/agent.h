// The agent's paths, fixed texts and shared limits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr char AGENT_VERSION[] = "1.14.0";
inline constexpr char AGENT_PLATFORM[] = "linux";
inline constexpr char AGENT_NAME[] = "halvern";  // syslog ident, log tag, service unit

// Every path the agent forms fits in this many bytes, terminator included.
// A path that would not fit is cut (state files) or skipped (tree walks).
inline constexpr std::size_t AGENT_PATH_MAX = 4096;

// Agent paths, filled by agent_paths_init() before anything else runs.
extern char g_etcDir[AGENT_PATH_MAX];       // configuration directory
extern char g_dataDir[AGENT_PATH_MAX];      // data directory
extern char g_cfgFile[AGENT_PATH_MAX];      // <etc>/config
extern char g_excludeFile[AGENT_PATH_MAX];  // <etc>/exclude
extern char g_sigFile[AGENT_PATH_MAX];      // <data>/signatures.db
extern char g_allowFile[AGENT_PATH_MAX];    // <data>/allow.db
extern char g_quarDir[AGENT_PATH_MAX];      // <data>/quarantine
extern char g_statsFile[AGENT_PATH_MAX];    // <data>/stats

// Fixes the agent paths from HLV_BASE ("<base>/etc", "<base>/var"), or the
// system locations when it is unset or empty. Safe to call again (tests do).
void agent_paths_init();

// Creates the configuration, data and quarantine directories with every
// missing parent, under the process's umask; existing ones are accepted and
// failures ignored. The quarantine directory is then made 0700.
void mkdirs();

// Identity of the file that a scan examined, so that a later step (the move
// into quarantine) can check it still has that very file in hand.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
};

// Current UTC time as "%Y-%m-%dT%H:%M:%SZ" into `out` (at least 64 bytes).
void utc_timestamp(char* out, std::size_t size);
