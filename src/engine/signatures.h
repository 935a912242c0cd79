// The signature database: known-bad SHA-256 digests and their threat names,
// from the built-in EICAR entry and the text file agent_paths().signatures.
//
// A database is an immutable SignatureDb, shared through
// std::shared_ptr<const SignatureDb>. Whoever holds a pointer may look up
// from any thread for as long as it holds it; the names it hands out live
// exactly as long. sig_reload() builds a new database and makes it current
// without touching the old one, so a scan that took sig_current() at its
// start keeps the set it started with to its end, whatever reloads happen
// meanwhile.
//
// A large signature file is served from a compiled index beside it
// (SIG_INDEX_NAME): a read-only mapping shared by every agent process, so
// opening a database of a million entries costs a few system calls and no
// private memory. The first process that finds the index missing or stale
// builds it (under a lock, written to a temporary file, flushed and renamed
// into place); a process that cannot write it builds the same tables in its
// own memory. The text stays the one source of truth: an index that does
// not match it exactly (truncated, damaged, of another format, or built
// from another version of the text) is never used.
#pragma once

#include <cstdint>
#include <memory>

#include "core/fileutil.h"

inline constexpr char EICAR_SHA256[] =
    "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

// Name of the compiled index, in the directory of the signature file.
inline constexpr char SIG_INDEX_NAME[] = "signatures.idx";

// Where a database came from: the identity of the signature file it was
// built from, and whether that identity names its content for good.
struct SigSource {
  bool present = false;  // false: no readable signature file, built-in entry only
  FileStamp stamp;       // the file as read (when present)
  // True when any later change of the file gives another stamp (the file
  // had settled before it was read), so that two databases with equal
  // sources hold the same entries. A scan cache keys on the source only
  // when it is stable.
  bool stable = false;
  bool operator==(const SigSource&) const = default;
};

class SignatureDb {
 public:
  // The look-up tables, wherever they lie (a mapped index or this
  // process's memory): an open-addressing table of slots, each 0 (empty)
  // or a 32-bit hash tag over the entry number plus one; the entries, each
  // a digest and the offset of its NUL-terminated name in the name arena.
  struct Table {
    const std::uint64_t* slots = nullptr;
    std::uint64_t slot_count = 0;  // a power of two
    std::uint32_t max_probe = 0;   // no digest lies further from its home slot
    const unsigned char* entries = nullptr;  // SIG_ENTRY_SIZE bytes each
    std::uint64_t entry_count = 0;
    const char* names = nullptr;
    std::uint64_t names_len = 0;
    std::uint64_t key[4] = {};  // of the digest hash
  };

  // A database over `table`, whose memory `storage` keeps alive. Callers
  // are the loaders in signatures.cc and the index reader; they have
  // checked the table's bounds.
  SignatureDb(std::shared_ptr<const void> storage, const Table& table, int count, const SigSource& source,
              bool mapped);
  SignatureDb(const SignatureDb&) = delete;
  SignatureDb& operator=(const SignatureDb&) = delete;

  // Threat name of the entry added last with this binary digest, or
  // nullptr. The name lives as long as this database. Safe from any thread.
  const char* lookup(const unsigned char digest[32]) const;
  // Entries added, duplicates and the built-in entry included.
  int count() const { return count_; }
  const SigSource& source() const { return source_; }
  // True when the tables are mapped from the index file.
  bool mapped() const { return mapped_; }

 private:
  std::shared_ptr<const void> storage_;
  Table table_;
  int count_;
  SigSource source_;
  bool mapped_;
};

// The current database. Never null: before the first load it holds the
// built-in entry alone. Safe from any thread.
std::shared_ptr<const SignatureDb> sig_current();

// Builds the database of the current signature file (through its index)
// and makes it current. Holders of the previous one keep it.
void sig_reload();
// The start-up load of every command: the same as sig_reload().
void sig_init();
// Entries in the current database (its count()): the number that the
// status, the daemon's start message and the update log show.
int sig_count();
// Threat name for a binary digest in the current database, or nullptr. For
// single-threaded callers: the name is valid until the next sig_reload().
// Scans hold sig_current() and call its lookup() instead.
const char* sig_lookup(const unsigned char digest[32]);

// Writes the three default lines when no signature file exists.
void sig_write_default();
