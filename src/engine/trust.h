// Trust of packaged files. Debian's package database records the MD5 digest
// of every file a package installed ("<package>.md5sums" in the "info"
// directory of the dpkg admin directory). A heuristic verdict is void on a
// file that the database lists at its path (or at the other name of a merged
// /usr: /usr/sbin/capsh recorded as /sbin/capsh, and the other way round)
// with this very content, and, for the content heuristics only, on any file
// whose content the database records at some path (a copy of a packaged
// file). The name heuristic judges the name a copy was given, so a copy gets
// no trust from it.
//
// The database is read at the first question of a process and kept; it is
// read again when the info directory changed (dpkg replaces an md5sums file
// by renaming, so every install, upgrade and removal changes the directory).
//
// Threads: every function may be called from any thread; the database is
// swapped under one mutex and shared read-only by the questions in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fileutil.h"

inline constexpr char TRUST_DEFAULT_ADMINDIR[] = "/var/lib/dpkg";
// An md5sums file larger than this is not read (its package gets no trust).
inline constexpr std::size_t TRUST_MD5SUMS_MAX = std::size_t{64} << 20;

// Sets the dpkg admin directory ("" for the default) and forgets a database
// read from another one.
void trust_set_admindir(const char* dir);
// The admin directory in use.
std::string trust_admindir();

// The stamp of the admin directory's "info" directory (empty when there is
// none). A cache of clean verdicts depends on it, together with
// trust_admindir(): a clean verdict may be a heuristic one that the
// database voids, and stops being clean once the package is removed.
FileStamp trust_stamp();

// What the package database says of the content of one file, open on `fd`,
// whose whole content had the SHA-256 `sha256`. The MD5 is taken at the
// first question, from the descriptor, together with a second SHA-256: a
// file whose content changed between the two reads gets no trust.
class PackageTrust {
 public:
  PackageTrust(int fd, const unsigned char sha256[32]) : fd_(fd), sha256_(sha256) {}

  // The database lists this content at `path` or at its merged-/usr alias.
  bool listed_at(const char* path);
  // The database lists this content at some path.
  bool known_content();

 private:
  bool take_md5();

  int fd_;
  const unsigned char* sha256_;
  int state_ = 0;  // 0: not taken yet; 1: taken; -1: cannot be trusted
  unsigned char md5_[16] = {};
};

// One line of an md5sums file: "<32 hex digits><blank><blank or *><path>",
// where a line that starts with a backslash holds a path with "\\" and "\n"
// escapes. Gives the path without its leading "./" or "/" (the database
// records paths relative to the root). False for a line that names no file.
// Pure: any bytes accepted.
bool md5sums_parse_line(std::string_view line, std::string& path, unsigned char md5[16]);

// Calls fn(path, md5) for every line of an md5sums text that names a file.
template <typename Fn>
void md5sums_for_each(std::string_view text, Fn&& fn) {
  std::string path;
  unsigned char md5[16];
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (md5sums_parse_line(text.substr(0, nl), path, md5)) fn(std::string_view(path), md5);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
}
