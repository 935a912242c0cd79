// Scans of trees, the scheduled scans, and the response to a detection.
#pragma once

#include <string>

#include "core/agent.h"

// Counts the detection, saves the statistics, logs it, reports it to the
// server and moves the file into quarantine. `id`, when given, is the file
// the scanner examined; quarantine then moves only that file.
void handle_detection(const char* path, const char* threat, const FileId* id = nullptr);

// 1 for paths that no scan or watch enters: the quarantine directory (plain
// prefix) and /proc, /sys, /dev with everything below them. 0 otherwise.
int should_skip_path(const char* path);

// Walks `dir`, scanning every regular file below it; adds to both counters.
void scan_tree(const char* dir, int& files, int& threats);

// `path` made absolute (joined to the working directory) with no empty, "."
// or ".." parts and no trailing "/"; resolved as text, not through links.
// Empty for a relative `path` when the working directory cannot be named.
std::string canonical_path(const char* path);

void do_quick_scan();
void do_full_scan();
