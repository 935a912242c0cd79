// Paths the administrator excludes from every scan: the "exclude" file in the
// configuration directory, one absolute path per line, "#" comments. A path
// equal to or below an excluded one is never scanned: walks do not enter it,
// the watcher does not watch it and its realtime events are ignored (all
// through should_skip_path), and a command-line scan of it scans nothing.
//
// Beside the file, the server may exclude paths of its own (the fleet
// policy, cloud/fleet_policy.h); a path excluded by either is excluded.
//
// Threads: the file is read at start-up, before any thread starts; the
// server's list may be replaced at any time, from any thread, and every
// question below may be asked from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Bounds of the file: larger files are not read at all.
inline constexpr std::size_t EXCLUDE_FILE_MAX = 1 << 20;

// What the text of the file holds: the excluded paths (canonical: single
// slashes, no "." or ".." parts, no trailing "/") and the lines ignored.
struct ExcludeList {
  struct Ignored {
    int line;         // 1-based
    const char* why;  // "empty", "relative path", "longer than 4095 bytes", ...
  };
  std::vector<std::string> paths;
  std::vector<Ignored> ignored;
};

// Parses the file's text. Pure: no I/O, any bytes accepted. A line ends at
// LF; one CR before it is dropped; a line whose first byte is "#" is a
// comment. Empty, relative and over-long lines are ignored.
ExcludeList exclusions_parse(std::string_view text);

// Reads agent_paths().exclude (a missing file excludes nothing) and logs one warning
// for each line ignored, naming its number.
void exclusions_load();

// Number of paths excluded by the file.
int exclusion_count();

// Replaces the paths the server excludes (absolute and canonical).
void exclusions_set_fleet(std::vector<std::string> paths);
// Number of paths the server excludes.
int fleet_exclusion_count();

// True when the canonical path `path` is equal to or below an excluded path.
bool path_excluded(std::string_view path);

// Which list excludes the canonical path `path`: the file's (asked first),
// the server's, or neither.
enum class ExcludedBy { none, file, server };
ExcludedBy path_excluded_by(std::string_view path);
