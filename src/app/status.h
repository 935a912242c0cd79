// What --status reports, and the same text for a status asked by the
// management server.
//
// Threads: any; the figures come from the configuration store, the
// statistics and the module caches, each safe to read from several.
#pragma once

#include <cstdint>
#include <string>

#include "state/health.h"
#include "state/stats.h"

// Every figure --status shows.
struct StatusFigures {
  std::string server_url, install_id, sigs_version;
  int sigs_loaded = 0;
  std::int64_t scanned = 0, detected = 0;
  ScanStamps stamps;
  int allow_entries = 0, exclusions = 0;
  int rule_files = 0;  // rule sources installed, counted, never compiled here
  const char* heuristics = "";  // the rule in force
  bool heuristics_from_server = false;
  // The fleet policy the server sent (cloud/fleet_policy.h): "" for none.
  std::string fleet_version;
  int fleet_allow = 0, fleet_exclusions = 0;
  DaemonHealth daemon;
  std::int64_t reports_waiting = 0;
  std::string update_state;
};

// "2026-12-13 08:00:00 UTC".
std::string status_time(std::int64_t t);
// "ACTIVE", "INACTIVE" (the daemon is known not to protect) or "UNKNOWN"
// (its files could not be read).
const char* protection_word(const DaemonHealth& h);
// Why not ACTIVE ("" when it is): the daemon's files that could not be
// read are named, with what to do.
std::string protection_reason(const DaemonHealth& h);

// The figures now. With `reload` (a command of its own, whose start-up has
// just read the configuration and the statistics), the allow-list is read
// from disk first; without, the process's own are taken as they stand (the
// daemon, whose counts in memory are ahead of the file).
StatusFigures status_figures(bool reload);

// The lines --status prints, each ended by a newline.
std::string status_text(const StatusFigures& f);
