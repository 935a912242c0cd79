// The spool of detection reports: a report waits here, on disk, from its
// detection until the management server has taken it, so that a report made
// while the server is away reaches it later, once, and in order, whatever
// happens to the process meanwhile.
//
// On disk, a directory of its own (mode 0700):
//  - one file per report, named by its sequence number (20 decimal digits,
//    so that names sort as numbers), holding the report's members as they go
//    into the request body; each is written beside its name, flushed and
//    renamed into place, so a file under a number is always whole;
//  - "dropped": how many reports were dropped for room and not yet told to
//    the server (decimal text; absent means 0);
//  - ".lock", locked (flock) for the short local work of an append, a
//    removal or a change of the dropped count, never across an exchange;
//  - ".send", locked by the one sender at a time, across its exchanges, so
//    that two senders (the daemon, a --heartbeat) never send a report twice.
//
// Threads and processes: any thread of any process may use a spool. The
// locks are taken on descriptors of their own (open file descriptions), so
// they keep threads of one process apart as well as processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fileutil.h"

inline constexpr std::size_t SPOOL_MAX_RECORDS = 1000;
// A record larger than this was not written by the agent and is not sent.
inline constexpr std::size_t SPOOL_RECORD_MAX = 64 * 1024;

struct SpoolRecord {
  std::uint64_t seq = 0;
  std::string members;
};

class ReportSpool {
 public:
  // The spool in directory `dir`, created when first needed, keeping at most
  // `max_records` reports.
  explicit ReportSpool(std::string dir, std::size_t max_records = SPOOL_MAX_RECORDS);

  // Adds a report after every other one and flushes it to disk. When the
  // spool is full, the oldest reports make room and are counted as dropped.
  // 0, or -errno (the report is then lost).
  int append(std::string_view members);

  // The oldest report, or nullopt when there is none. A record that cannot
  // be read, or that is not one the agent writes (empty, too large, holding
  // a control byte), is removed and the next one is taken.
  std::optional<SpoolRecord> oldest();

  // Removes report `seq` (once the server has taken it, or refused it).
  void remove(std::uint64_t seq);

  // Reports waiting.
  std::size_t size();

  // Reports dropped for room and not yet told to the server.
  std::int64_t dropped();
  // Takes `n` off the dropped count, once a heartbeat has told the server.
  void forget_dropped(std::int64_t n);

  // The sending right: held while the returned descriptor is open. Empty
  // when another sender holds it (the call does not wait).
  Fd try_lock_sending();

  const std::string& dir() const { return dir_; }

 private:
  Fd open_dir();
  std::string dir_;
  std::size_t max_records_;
};

// The agent's spool: the directory "reports" in the data directory.
ReportSpool agent_spool();
