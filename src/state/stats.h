// Scan statistics: counters and scan stamps kept in the statistics file
// (AgentPaths::stats).
//
// Several processes (the daemon, command-line scans) count into the one
// file: each adds the increments it made since its last load or save to the
// values the file holds at the moment it saves, under a lock, so no process
// undoes another's counts. A scan stamp is written only by the process that
// set it since its last save; otherwise the file's stamp stands.
//
// Threads: a Statistics may be used from any thread. The counters are
// atomic, so any thread counts without a lock; the scan stamps and the file
// are guarded by one lock, held only for local work.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/agent.h"

// UTC stamps of the start of the last completed quick and full scan, "" when
// none is recorded; at most 63 characters.
struct ScanStamps {
  std::string last_quick;
  std::string last_full;
};

// The statistics one process keeps: its counters and scan stamps, and what
// the file held at its last load or save.
class Statistics {
 public:
  // Counts into `paths.stats`, locking `paths.data` to save; `paths` must
  // outlive this object. Counts start at 0, stamps empty, as in a process
  // that has not loaded anything yet.
  explicit Statistics(const AgentPaths& paths) : paths_(paths) {}
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // Adds `n` files handed to the scanner, or `n` detections.
  void count_scanned(std::int64_t n = 1) { scanned_ += n; }
  void count_detected(std::int64_t n = 1) { detected_ += n; }
  std::int64_t scanned() const { return scanned_.load(); }
  std::int64_t detected() const { return detected_.load(); }

  ScanStamps stamps() const;
  void set_last_quick(const char* stamp);
  void set_last_full(const char* stamp);

  // Reads the statistics file: each count becomes the file's value plus this
  // process's increments not saved yet; a stamp is taken from the file unless
  // this process set its own since. Fields missing from the file, or a
  // missing file, change nothing.
  void load();

  // Adds this process's unsaved increments to the file's counts and replaces
  // the file atomically (flushed, renamed, directory flushed), under a lock
  // on the data directory. The counters then hold the new totals. Returns 0,
  // or -errno with the increments kept for the next save.
  int save();

  // Removes temporary statistics files left by processes that died while
  // writing them.
  void sweep() const;

 private:
  const AgentPaths& paths_;
  std::atomic<std::int64_t> scanned_{0};
  std::atomic<std::int64_t> detected_{0};
  // The stamps as this process knows them, and what the file held at the
  // last load or save: the counters minus file_* are the increments not
  // saved yet, and a stamp that differs from its file_* copy was set by this
  // process since. All guarded by mu_.
  mutable std::mutex mu_;
  char last_quick_[64] = "";
  char last_full_[64] = "";
  std::int64_t file_scanned_ = 0;
  std::int64_t file_detected_ = 0;
  char file_quick_[64] = "";
  char file_full_[64] = "";
};

// The process's statistics, over the paths in force (core/agent.h).
Statistics& agent_stats();
