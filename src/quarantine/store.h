// The quarantine store: the directory agent_paths().quarantine, holding
// numbered payloads ("<n>") each with its metadata file ("<n>.meta",
// quarantine/metadata.h).
//
// An entry is published whole: its payload and metadata are written under
// temporary names in the store and flushed, then renamed to their numbered
// names under the store's lock (a flock on the directory), metadata first,
// neither over an existing name, and the directory is flushed. Temporary
// files, and metadata whose payload never arrived, that a writer left when
// it died are swept under the same lock before the next number is taken.
//
// Threads: numbering and the count of what the store takes are shared by
// every thread of the process; each caller holds the store's lock around
// its work on the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileutil.h"
#include "quarantine/metadata.h"

// Highest entry number this process handed out (0 until the first
// quarantine); numbering goes on from it or from the highest number in the
// store, whichever is higher.
extern std::atomic<long> g_quarSeq;

// Bytes the store may hold; 0 means 10 % of the file system it lies on. Set
// at start-up from the quarantine_max_mb setting.
extern std::atomic<std::uint64_t> g_quarBudget;

// Share of its file system that a copy into the store always leaves free.
inline constexpr unsigned QUARANTINE_MIN_FREE_PERCENT = 5;
// Share of its file system the store may hold when no budget is set.
inline constexpr unsigned QUARANTINE_DEFAULT_BUDGET_PERCENT = 10;
// Longest entry id the list shows (and names in its warnings).
inline constexpr std::size_t QUARANTINE_LISTED_ID_MAX = 31;

// The store's directory, opened without following a link; invalid (errno
// set) when it cannot be opened.
Fd qstore_open();

// Entry ids are entry numbers: decimal digits and nothing else, so no id
// can name a file outside the store.
bool qstore_valid_id(const char* id);

// Moves `from_dir`/`from` to `to_dir`/`to` without ever replacing an
// existing `to`. Returns 0 or -errno (EXDEV across filesystems).
int qstore_move_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// Sweeps what writers that died left in the store open as `q` (temporary
// files, and metadata of ours whose payload never arrived) and returns the
// highest entry number in use. Under the store's lock: no other writer is
// then between its two renames.
long qstore_sweep_and_number(int q);

// Bytes the store open as `q` may still take in: the least of what its
// budget leaves and what the file system has free above its floor.
std::uint64_t qstore_room(int q);

// Writes `text` to a new temporary file of the store, flushed. Its name, or
// "" with `rc` set to -errno.
std::string qstore_write_temp(int q, const std::string& text, int& rc);

// Publishes the complete payload `tmp_payload` (or, with `src_dir` >= 0,
// moves `src_dir`/`src_name` itself) and the complete metadata `tmp_meta`
// under the next free number above `highest` (qstore_sweep_and_number) and
// g_quarSeq: the metadata is renamed first, then the payload, neither over
// an existing name, and the directory is flushed. Under the store's lock.
// Returns 0 with the number in `n`, or -errno (EXDEV: the source is on
// another file system after all).
int qstore_publish(int q, const std::string& tmp_meta, const std::string& tmp_payload, int src_dir,
                   const char* src_name, long highest, long& n);

// A temporary file of ours in the store, removed unless published.
class QuarantineTemp {
 public:
  QuarantineTemp(int q, std::string name) : q_(q), name_(std::move(name)) {}
  ~QuarantineTemp();
  QuarantineTemp(const QuarantineTemp&) = delete;
  QuarantineTemp& operator=(const QuarantineTemp&) = delete;
  const std::string& name() const { return name_; }
  void published() { name_.clear(); }

 private:
  int q_;
  std::string name_;
};

// One entry as the list shows it: the name of its metadata file and what
// that file holds.
struct ListedEntry {
  std::string meta_name;  // "<id>.meta"
  QuarantineMeta meta;
};

// The whole entries of the store, in directory order, under the store's
// lock; nothing (errno set, 0 or ENOENT when there is no store yet) when
// the store cannot be read. An entry whose payload is missing or does not
// have the size its metadata records is left out and logged as a warning;
// entries of older agents (without a recorded size) are listed as they are.
std::optional<std::vector<ListedEntry>> quarantine_entries();
