// Scan statistics: counters and scan stamps kept in g_statsFile.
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

// Reads the statistics file over the current values; fields missing from the
// file keep theirs. A missing file changes nothing.
void stats_load();

// Replaces the statistics file atomically with the four current values.
void stats_save();
