// Walks of trees: which files a scan examines, and in what order. What is
// done with each verdict is the caller's (the response to a detection lives
// above the engine).
#pragma once

#include <memory>
#include <string>

#include "engine/scan_cache.h"
#include "engine/scanner.h"

// Receives what a scan meets. Implemented by the caller of a walk.
class ScanSink {
 public:
  virtual ~ScanSink() = default;
  // A regular file is about to be handed to the scanner.
  virtual void file_scanned() = 0;
  // The scanner found something in the file at `path`.
  virtual void detected(const char* path, const Verdict& verdict) = 0;
  // The scanner is done with the file at `path`, whatever it found (after
  // detected(), if it found something); verdict.size bytes were read when
  // verdict.digest_taken.
  virtual void file_done(const char* path, const Verdict& verdict) {
    (void)path;
    (void)verdict;
  }
  // The file or directory at `path` could not be opened or read (`error`
  // is errno): it was not scanned, and is not counted as a file. One that
  // vanished before it could be opened is not reported.
  virtual void unreadable(const char* path, int error) {
    (void)path;
    (void)error;
  }
  // Polled before each entry of a walk: true ends the walk early.
  virtual bool stop_requested() const { return false; }
};

// Files, detections and what could not be read, of one scan, as its
// summary line reports them.
struct ScanTally {
  int files = 0;
  int threats = 0;
  int errors = 0;  // files and directories that could not be opened or read
};

// What one scan holds from its start to its end, however many trees and
// files it takes in: the signature database and the rule set current when
// it began, which a reload meanwhile (an update installing new signatures)
// does not change, and the scan cache its walks use, if any. Owned by the thread that runs
// the scan.
struct ScanSession {
  ScanSession() : db(sig_current()), rules(rules_current()) {}
  // Makes the session's tree walks use (and fill) the scan cache at `path`,
  // normally scan_cache_path(). The cache is read when the first regular file
  // is met, so a scan that finds none costs nothing for it.
  void use_cache(std::string path);
  // Saves the cache, if the session read one. Called when the scan is done.
  void save_cache();
  // The session's cache, read now if not yet; null when the session has none.
  ScanCache* cache() const;

  std::shared_ptr<const SignatureDb> db;  // never null
  std::shared_ptr<const RuleSet> rules;   // null: no rules loaded
  // Threads that read and scan the files of a tree walk (scan_tree). With
  // more than one, the walk's thread lists the directories, looks files up
  // in the cache and hands the others to that many scan threads of its own;
  // it takes their verdicts back in the order it met the files and alone
  // calls the sink, adds to the tally and writes the cache, so neither the
  // sink nor the cache needs to be safe for threads, and what a walk
  // reports comes in the same order as with one thread.
  int threads = 1;

 private:
  std::string cache_path_;                          // empty: no cache
  mutable std::unique_ptr<ScanCache> owned_cache_;  // under scan_rules(*db)
};

// Whether no scan or watch enters `path`: the quarantine directory (plain
// prefix), /proc, /sys, /dev and the administrator's exclusions
// (engine/exclusions.h) with everything below them.
bool should_skip_path(const char* path);

// Walks `dir`, scanning every regular file below it; adds to the tally and
// tells `sink` about each file and each detection. Below `dir` no link is
// followed, and each file is opened relative to the directory that listed it.
// An excluded `dir` is not walked at all.
void scan_tree(const char* dir, ScanTally& tally, ScanSink& sink, const ScanSession& session);

// Scans the one file at `path` (a final link is not followed), adding to the
// tally and telling `sink`, as a walk does for each of its files. The
// exclusions are the caller's to apply.
void scan_one_file(const char* path, ScanTally& tally, ScanSink& sink, const ScanSession& session);

// The same for the entry `name` of the directory open as `dirfd`, opened
// relative to it; `path` is what the sink is told. With the session's cache
// a file found clean before and unchanged since is not opened.
void scan_one_file_at(int dirfd, const char* name, const char* path, ScanTally& tally, ScanSink& sink,
                      const ScanSession& session);
