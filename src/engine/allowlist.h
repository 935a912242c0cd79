// The allow-list: digests of files known to be harmless, kept by the
// administrator for false positives. The file agent_paths().allow
// ("allow.db" beside the signature database) holds one "<sha256 hex>
// <note>" per line, with the line rules of the signature database ("#" comments, the digest in either
// case, a note after blanks, ":" or "="). A file whose digest is listed is
// clean for every layer, exact verdicts included; the scanner asks only once
// it has a verdict, with the digest it already took.
//
// Beside the file, the server may send a list of its own (the fleet policy,
// cloud/fleet_policy.h): its digests count the same way, and the file's
// still do.
//
// Threads: every function may be called from any thread; the lists in memory
// are held under one mutex. Writers of the file serialise on the exclusive
// lock of the data directory (DirLock, also taken by the statistics writer),
// held by allow_add and allow_remove only: no caller may hold it already.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileutil.h"

// Files larger than this are not read (nothing is allowed by them).
inline constexpr std::size_t ALLOW_FILE_MAX = std::size_t{256} << 20;

using Sha256Digest = std::array<unsigned char, 32>;

// The digests of every line of `text` that makes an entry, in file order
// (duplicates kept). Pure: no I/O, any bytes accepted.
std::vector<Sha256Digest> allow_parse(std::string_view text);

// Reads agent_paths().allow now; a missing or unreadable file is an empty list.
void allow_load();

// Whether `digest` is listed. The file is read again first when its stamp
// changed since it was last read, so a long-running process sees additions
// made by another one at once.
bool allow_contains(const unsigned char digest[32]);

// Entries of the list as last read (lines that made an entry).
int allow_count();

// Replaces the digests the server allows (the fleet policy's), in force at
// once for every caller of allow_contains.
void allow_set_fleet(std::vector<Sha256Digest> digests);
// Digests the server allows, sorted and without duplicates: what a cache
// of verdicts depends on besides the file.
std::vector<Sha256Digest> allow_fleet();

// The stamp of agent_paths().allow (empty when there is none). A cache of clean
// verdicts depends on it: a file cached clean may be listed later, and a
// verdict cached may be one the list now voids.
FileStamp allow_stamp();

// Appends "<hex> <note>" to agent_paths().allow, replacing it atomically (mode
// 0600) under the lock, unless `hex` (64 lower-case hex digits) is already
// listed. Line breaks in `note` become blanks. Returns 1 when the line was
// added, 0 when the digest was already listed, or -errno (file unchanged).
int allow_add(const char* hex, std::string_view note);

// Takes out again the line allow_add wrote for `hex` and `note`, under the
// lock, replacing the file atomically (removing it when nothing is left).
// Returns 0 or -errno.
int allow_remove(const char* hex, std::string_view note);
