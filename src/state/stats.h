// Scan statistics: counters and scan stamps kept in agent_paths().stats.
//
// Several processes (the daemon, command-line scans) count into the one
// file: each adds the increments it made since its last load or save to the
// values the file holds at the moment it saves, under a lock, so no process
// undoes another's counts. A scan stamp is written only by the process that
// set it since its last save; otherwise the file's stamp stands.
//
// Threads: everything here may be used from any thread. The counters are
// atomic, so any thread counts without a lock; the scan stamps and the file
// are guarded by one lock, held only for local work.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

extern std::atomic<std::int64_t> g_scanned;   // files handed to the scanner
extern std::atomic<std::int64_t> g_detected;  // detections

// UTC stamps of the start of the last completed quick and full scan, "" when
// none is recorded; at most 63 characters.
struct ScanStamps {
  std::string last_quick;
  std::string last_full;
};
ScanStamps stats_stamps();
void stats_set_last_quick(const char* stamp);
void stats_set_last_full(const char* stamp);

// Reads the statistics file: each count becomes the file's value plus this
// process's increments not saved yet; a stamp is taken from the file unless
// this process set its own since. Fields missing from the file, or a missing
// file, change nothing.
void stats_load();

// Adds this process's unsaved increments to the file's counts and replaces
// the file atomically (flushed, renamed, directory flushed), under a lock on
// the data directory. The variables then hold the new totals. Returns 0, or
// -errno with the increments kept for the next save.
int stats_save();

// Removes temporary statistics files left by processes that died while
// writing them.
void stats_sweep();

// Forgets the file and every increment: counts 0, stamps empty, as in a
// process that has not loaded anything yet.
void stats_reset();
