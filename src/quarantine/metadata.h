// The metadata file of a quarantine entry ("<n>.meta"): one "key=value"
// line per value, the values escaped so that each keeps to its line.
//
// Entries made whole carry, after the three lines older agents wrote
// (original_path, date, threat), the payload's size and digest and what a
// restore puts back (mode, owner, times). Readers accept any bytes: the
// lenient reader (quarantine_meta_parse) hands values on as written, the
// strict one (meta_read_record) only those that hold what they must.
//
// Threads: no state; safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent.h"

// Longest original path an entry records; the list and restores cut there.
inline constexpr std::size_t QUARANTINE_ORIGINAL_PATH_MAX = AGENT_PATH_MAX - 1;
// Longest date and threat the list shows.
inline constexpr std::size_t QUARANTINE_DATE_MAX = 63;
inline constexpr std::size_t QUARANTINE_THREAT_MAX = 127;

// The values of a ".meta" text as written (escaped), each cut at its first
// CR or LF; absent when no line of that kind was present (the last line of a
// kind wins). Pure: no I/O, any bytes accepted.
struct QuarantineMeta {
  std::optional<std::string> original_path;
  std::optional<std::string> date;
  std::optional<std::string> threat;
  // Written since entries are made whole; older entries lack them.
  std::optional<std::string> size;    // decimal bytes of the payload
  std::optional<std::string> sha256;  // hex digest of the payload
  std::optional<std::string> mode;    // octal permission bits of the original file
  std::optional<std::string> uid;
  std::optional<std::string> gid;
  std::optional<std::string> atime;   // "<seconds>.<nanoseconds>"
  std::optional<std::string> mtime;
};
QuarantineMeta quarantine_meta_parse(std::string_view text);

// Metadata values keep to one line: control bytes and the backslash are
// written as \xNN (lower-case hex); every other byte stands as it is.
std::string quarantine_meta_escape(std::string_view value);

// Undoes quarantine_meta_escape. A backslash not followed by "x" and two hex
// digits is kept as it stands.
std::string quarantine_meta_decode(std::string_view value);

// The metadata text of a new entry: the file at `path` (absolute), found
// at `date` to hold `threat`, whose payload has `size` bytes with SHA-256
// `digest`, and whose mode, owner and times were those of `st`.
std::string meta_text(const std::string& path, const char* date, const char* threat, std::uint64_t size,
                      const unsigned char digest[32], const struct stat& st);

// Reads the metadata file `name` of the directory open as `dir` into
// `text`, never following a link and never more than a metadata file of
// ours can hold. False when it is missing, not a regular file or unreadable.
bool meta_read_text(int dir, const char* name, std::string& text);

// True for a non-empty run of decimal digits: the form of entry numbers and
// of the numbers in metadata.
bool meta_all_digits(std::string_view s);

// A value of decimal digits that fits 64 bits, else nothing.
std::optional<std::uint64_t> meta_parse_u64(const std::optional<std::string>& value);

// What an entry's metadata says a restore needs, read strictly: a value
// that does not hold what it must reads as absent.
struct EntryRecord {
  std::string original;                 // decoded, cut at a NUL and at the path limit; "" when none
  std::string threat;                   // as written; "" when none
  std::optional<std::uint64_t> size;    // absent for entries of older agents
  std::optional<std::string> sha256;    // 64 lower-case hex digits
  std::optional<mode_t> mode;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<struct timespec> atime, mtime;
  bool whole_format = false;  // written with a size line: ours, made whole
};

// The record of the metadata file `meta_name` of the directory open as
// `dir`; all absent when it cannot be read.
EntryRecord meta_read_record(int dir, const std::string& meta_name);
