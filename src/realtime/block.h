// Blocking protection: fanotify permission events let the agent decide
// whether an exec (on every local file system) or an open (in the arrival
// places) goes on, before the kernel lets it.
//
// Threads: a Gate owns one reader thread and a pool of deciding threads.
// The reader alone reads the fanotify descriptor and keeps the deadlines of
// the events in flight. It answers at once what needs no scan (the agent's
// own opens, anything but a regular file, files past the size bound, files
// the verdict cache knows) and answers "allow" for every event still
// undecided at its deadline. The deciders judge a file through the event's
// descriptor, never by path, and answer. An event is answered exactly once,
// by whoever claims it first. The verdict cache is shared under its own
// lock; the counts are atomics. The callbacks run on deciding threads (the
// decision) and on the reader (files left for later), so they must hand any
// slow work elsewhere. Marks may be added from any thread.
//
// Destroying the gate closes the fanotify group: the kernel lets every
// process still waiting go on. So does the agent's death.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct GateOptions {
  unsigned threads = 0;                           // deciding threads; 0: one per CPU
  std::chrono::milliseconds timeout{1000};        // every event is answered within this
  std::uint64_t max_bytes = 64ull * 1024 * 1024;  // larger files are let through and judged later
  std::size_t cache_entries = 1u << 16;           // verdicts remembered
};

// What a decider concluded of one file.
struct GateDecision {
  bool deny = false;
  // Nothing was found and nothing would be found in this content: the file
  // may be ignored until it changes.
  bool clean = false;
};

// Judges the file open as `fd` (read through it only); `path` names it for
// messages and name tests. `exec` tells an exec from an open.
using GateDecide = std::function<GateDecision(int fd, const std::string& path, bool exec)>;
// Takes a file let through unjudged (past the size bound) to be scanned later.
using GateLater = std::function<void(const std::string& path)>;

struct GateCounts {
  std::uint64_t blocked = 0;             // events refused
  std::uint64_t allowed_on_timeout = 0;  // undecided at the deadline, or past what the pool takes
  std::uint64_t cached = 0;              // answered from the verdict cache
  std::uint64_t decided = 0;             // answered by a decider
  std::uint64_t too_large = 0;           // let through past the size bound
  std::uint64_t errors = 0;              // let through on an internal error
};

class Gate {
 public:
  // Starts a gate, or returns null with the reason in `why` (no fanotify
  // permission events here, no privilege).
  static std::unique_ptr<Gate> start(const GateOptions& options, GateDecide decide, GateLater later,
                                     std::string* why);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Marks exec permission events on every local file system mounted (per
  // /proc/self/mountinfo; network, FUSE and pseudo file systems left out).
  // The number of file systems marked.
  std::size_t mark_exec_everywhere();
  // Marks exec permission events on the file system of the object open as
  // `fd`. False when the kernel refused.
  bool mark_exec_filesystem(int fd);
  // Marks open permission events on the files of the directory open as
  // `dirfd` (its direct entries). False when the kernel refused.
  bool mark_directory(int dirfd);

  GateCounts counts() const;

  struct Impl;

 private:
  explicit Gate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One mount of /proc/self/mountinfo: its mount point (unescaped) and type.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
};
// Reads the lines of a mountinfo text; lines that are not well formed are
// passed over.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// Whether an exec mark belongs on a file system of type `fs_type`: local
// disk and memory file systems yes; network, FUSE and pseudo ones no.
bool gate_marks_fs_type(std::string_view fs_type);

// One event record of a fanotify read.
struct FanotifyRecord {
  std::uint64_t mask;
  int fd;
  int pid;
};
// Calls fn(record) for each whole, well-formed record of a batch; returns
// how many. A record of another metadata version, or one whose length does
// not fit, ends the walk.
std::size_t fanotify_for_each(std::span<const unsigned char> batch,
                              const std::function<void(const FanotifyRecord&)>& fn);
