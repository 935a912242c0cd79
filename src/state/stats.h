// Scan statistics: counters and scan stamps kept in g_statsFile.
#pragma once

#include <cstdint>

extern std::int64_t g_scanned;   // files handed to the scanner
extern std::int64_t g_detected;  // detections
extern char g_lastQuick[64];     // UTC stamp of the last quick scan, "" if none
extern char g_lastFull[64];      // UTC stamp of the last full scan, "" if none

// Reads the statistics file over the current values; fields missing from the
// file keep theirs. A missing file changes nothing.
void stats_load();

// Replaces the statistics file atomically with the four current values.
void stats_save();
