// What --status reports, and the same text for a status asked by the
// management server.
//
// Threads: any; the figures come from the configuration store, the
// statistics and the module caches, each safe to read from several.
#pragma once

#include <cstdint>
#include <string>

#include "state/stats.h"

// Every figure --status shows.
struct StatusFigures {
  std::string server_url, install_id, sigs_version;
  int sigs_loaded = 0;
  std::int64_t scanned = 0, detected = 0;
  ScanStamps stamps;
  int allow_entries = 0, exclusions = 0;
  const char* heuristics = "";
};

// The figures now. With `reload`, the configuration, the statistics and
// the allow-list are read afresh from disk first (a command of its own);
// without, the process's own are taken as they stand (the daemon, whose
// counts in memory are ahead of the file).
StatusFigures status_figures(bool reload);

// The lines --status prints, each ended by a newline.
std::string status_text(const StatusFigures& f);
