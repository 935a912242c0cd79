// The scan cache: files already found clean, so that a scan of a tree that
// hardly changed reads almost nothing again.
//
// A file is remembered by its stamp (device, inode, size, modification and
// change times in nanoseconds), with the digest of the content found clean.
// Writing, truncating, renaming or linking a file moves its change time,
// which only the clock sets; a file whose content changes therefore never
// shows the stamp it had, except when the change falls within the clock
// granularity of the moment its verdict was taken. Such a "racy" file is
// not remembered. Nor are files on file systems whose change time does not
// move with every change (FAT, network and FUSE file systems, among others).
//
// A cache holds verdicts under one set of rules (ScanRules): the engine, the
// signature database and every other input that can make a file clean. It
// is kept in the data directory, bounded in size, replaced atomically and
// ignored when damaged or saved under other rules. Tree walks of the command
// line and of the scheduled scans use it; realtime events never do.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fileutil.h"
#include "engine/rules.h"
#include "engine/signatures.h"

// Name of the cache file in the data directory.
inline constexpr char SCAN_CACHE_NAME[] = "scan.cache";
// At most this many files are remembered (80 bytes each on disk).
inline constexpr std::size_t SCAN_CACHE_MAX_ENTRIES = std::size_t{1} << 20;
// A file not met by any scan for this many days is forgotten.
inline constexpr std::uint32_t SCAN_CACHE_KEEP_DAYS = 30;

// The fingerprint of every input, besides the file itself, on which a clean
// verdict depends. Two scans may share verdicts only when their fingerprints
// are equal. Whatever can turn a verdict to clean (a list of allowed
// digests, a trusted origin of files) must be folded in, in scan_rules().
class ScanRules {
 public:
  ScanRules();
  // Folds `bytes` under `label` (labels keep the inputs apart).
  void fold(std::string_view label, std::string_view bytes);
  // Folds the stamp of the file at `path` (following links), or "absent"
  // when there is none. A file that changed within the racy window, or
  // that cannot be examined, makes the rules unstable.
  void fold_file(std::string_view label, const char* path);
  // No cache is used under unstable rules: they may not tell today's
  // inputs from tomorrow's.
  void mark_unstable() { stable_ = false; }
  bool stable() const { return stable_; }
  // The fingerprint of everything folded so far.
  std::array<unsigned char, 32> value() const;

 private:
  std::string folded_;  // every input, length-prefixed
  bool stable_ = true;
};

// The rules of this process's scans with `db`: the cache format, the engine
// version, the running executable, the signature database and the
// allow-list "allow.db" in the data directory.
ScanRules scan_rules(const SignatureDb& db, const RuleSet* rules = nullptr);

class ScanCache {
 public:
  // A cache for scans under `rules`, starting from the file at `path` when
  // it was saved under the same rules and is intact; otherwise empty. Under
  // unstable rules the cache neither finds nor keeps anything. It holds at
  // most `max_entries` files.
  ScanCache(std::string path, const ScanRules& rules, std::size_t max_entries = SCAN_CACHE_MAX_ENTRIES);
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  bool enabled() const { return enabled_; }
  // Whether files of the file system of the directory open on `dirfd`
  // (device `dev`) can be remembered: its change times must move with
  // every change of a file.
  bool trusts(dev_t dev, int dirfd);
  // True when the file with stamp `s` was found clean; `digest` then
  // receives the digest of its content.
  bool find(const FileStamp& s, unsigned char digest[32]);
  // Remembers the file found clean with `digest`, whose stamp was `before`
  // when opened and `after` when read, by a verdict taken at `taken_ns`
  // (wall_clock_ns() before the open). Racy or changed files are left out.
  void add(const FileStamp& before, const FileStamp& after, std::int64_t taken_ns,
           const unsigned char digest[32]);
  // Writes the cache back when it changed: merged with what other scans
  // saved meanwhile, bounded, atomically replaced. Failures are silent.
  void save();

  std::size_t size() const { return records_.size(); }  // files remembered
  std::size_t hits() const { return hits_; }            // find() calls that found one

  // One remembered file, as stored.
  struct Record {
    std::uint64_t dev, ino, size;
    std::int64_t mtime_ns, ctime_ns;
    unsigned char digest[32];
    std::uint32_t seen_day;  // days since the epoch when a scan last met it
    std::uint32_t reserved;
  };

 private:
  std::size_t* slot_of(std::uint64_t dev, std::uint64_t ino);
  void insert(const Record& r);
  void rehash(std::size_t want);
  std::vector<Record> read_file() const;

  std::string path_;
  std::size_t max_entries_;
  std::size_t hits_ = 0;
  std::array<unsigned char, 32> rules_{};
  bool enabled_ = false;
  bool dirty_ = false;
  std::uint32_t today_ = 0;
  std::vector<Record> records_;
  std::vector<std::size_t> slots_;  // record index + 1, 0 when empty
  std::vector<std::pair<dev_t, bool>> devices_;  // trusts() answers
};

// The cache file of this agent: SCAN_CACHE_NAME in the data directory.
std::string scan_cache_path();
