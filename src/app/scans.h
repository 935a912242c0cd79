// The scheduled scans: the quick scan of the places where files arrive and
// the full scan of the places where users keep them.
//
// Threads: a scan runs on its caller's thread (the command's, or the
// daemon's scan worker) and touches only what any thread may: the scanner,
// the statistics, the log and the detection response. With `stop`, a scan
// ends before its next file once the flag is set; it then logs that it
// stopped and records no stamp. An `observer` looks on (a command's
// progress line and JSON lines). Each returns its files and detections.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "app/response.h"
#include "engine/scan_driver.h"

ScanTally do_quick_scan(const std::atomic<bool>* stop = nullptr, ScanObserver* observer = nullptr);
ScanTally do_full_scan(const std::atomic<bool>* stop = nullptr, ScanObserver* observer = nullptr);

// Scans every tree in `roots` (after events were lost).
void do_rescan(const std::vector<std::string>& roots, const std::atomic<bool>* stop = nullptr);
// Scans each file of `paths` (archives the realtime loop could not finish
// within its time budget), as a realtime event would have.
void do_scan_files(const std::vector<std::string>& paths, const std::atomic<bool>* stop = nullptr);

// Scans `path` as --scan does: a directory is walked; a regular file is
// scanned as one file. A path that cannot be scanned at all (missing, a
// link, neither a file nor a directory, not to be opened) is counted as one
// error and nothing else, with "cannot scan <path>: <reason>" on standard
// error, or in `cannot` when given; an excluded path is not scanned at all.
ScanTally scan_path(const char* path, ScanObserver* observer, std::string* cannot = nullptr);
