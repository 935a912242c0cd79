/*
 * Keeps two lists of excluded paths and answers whether a path is at or below any of them. The
 * file's list is parsed from text into canonical absolute paths and held in a plain vector that
 * only exclusions_load writes, with no lock, so it must be loaded before other threads ask. The
 * server's list sits behind a shared pointer that exclusions_set_fleet swaps whole under a mutex;
 * each lookup takes its own copy of that pointer and searches it. Lookups try the file's list
 * first, then the server's.
 */
#include "engine/exclusions.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"

namespace {

// Read without a lock by path_excluded_by, so exclusions_load must finish before concurrent
// lookups begin.
std::vector<std::string> g_excluded;
// The server's list, replaced whole: readers take a reference under the
// lock and look through it after.
std::mutex g_fleet_paths_mu;
// Starts as an empty list, never null, so fleet_list() can be dereferenced before any
// exclusions_set_fleet call.
std::shared_ptr<const std::vector<std::string>> g_fleet_paths = std::make_shared<const std::vector<std::string>>();

// The copy returned keeps the list it points to alive even if exclusions_set_fleet swaps in
// another one meanwhile.
std::shared_ptr<const std::vector<std::string>> fleet_list() {
  std::lock_guard<std::mutex> lock(g_fleet_paths_mu);
  return g_fleet_paths;
}

}  // namespace

ExcludeList exclusions_parse(std::string_view text) {
  ExcludeList out;
  // Counts every line, comments included, so a warning's number matches the file: in "#x\n\n/a"
  // the empty line is 2.
  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline the rest is the last line and text becomes empty; a final newline
    // therefore adds no empty line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Checked after the CR is dropped; leading blanks are not trimmed, so "  /x" fails the
    // absolute test below.
    if (line.starts_with('#')) continue;
    const char* why = nullptr;
    if (line.empty()) {
      why = "empty";
    } else if (line[0] != '/') {
      why = "relative path";
    } else if (line.size() > AGENT_PATH_MAX - 1) {
      why = "longer than 4095 bytes";
    } else if (line.find('\0') != std::string_view::npos) {
      // A NUL would cut the path once it is passed as a C string to canonical_path.
      why = "not a path: holds a NUL byte";
    }
    if (why != nullptr) {
      out.ignored.push_back({number, why});
      continue;
    }
    // Made canonical as text: "/opt//vendor/./tools/" is stored as "/opt/vendor/tools".
    out.paths.push_back(canonical_path(std::string(line).c_str()));
  }
  return out;
}

void exclusions_load() {
  // Cleared first, so a missing or unreadable file leaves nothing excluded, not the previous list.
  g_excluded.clear();
  std::string text;
  int rc = read_small_file(agent_paths().exclude.c_str(), EXCLUDE_FILE_MAX, text);
  if (rc == -ENOENT) return;
  if (rc != 0) {
    log_msg(LOG_LEVEL_WARN, "exclude: cannot read %s: %s", agent_paths().exclude.c_str(), std::strerror(-rc));
    return;
  }
  ExcludeList list = exclusions_parse(text);
  for (const ExcludeList::Ignored& i : list.ignored) {
    log_msg(LOG_LEVEL_WARN, "exclude: line %d ignored (%s)", i.line, i.why);
  }
  g_excluded = std::move(list.paths);
}

int exclusion_count() { return static_cast<int>(g_excluded.size()); }

void exclusions_set_fleet(std::vector<std::string> paths) {
  // Allocated before the lock is taken; the old list is freed when the last copy held by a reader
  // goes.
  auto list = std::make_shared<const std::vector<std::string>>(std::move(paths));
  std::lock_guard<std::mutex> lock(g_fleet_paths_mu);
  g_fleet_paths = std::move(list);
}

int fleet_exclusion_count() { return static_cast<int>(fleet_list()->size()); }

ExcludedBy path_excluded_by(std::string_view path) {
  for (const std::string& ex : g_excluded) {
    if (path_at_or_below(path, ex)) return ExcludedBy::file;
  }
  for (const std::string& ex : *fleet_list()) {
    if (path_at_or_below(path, ex)) return ExcludedBy::server;
  }
  return ExcludedBy::none;
}

bool path_excluded(std::string_view path) { return path_excluded_by(path) != ExcludedBy::none; }
