#include "app/scans.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/response.h"
#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/process.h"
#include "engine/exclusions.h"
#include "engine/places.h"
#include "engine/scan_cache.h"
#include "engine/scan_driver.h"
#include "state/stats.h"

namespace {

// The end of a scheduled scan: its cache, stamp and summary when it ran to
// its end; only the summary when it was stopped (a stop does not wait for
// the cache to be written).
void finish_scan(const char* kind, const char* stamp, void (Statistics::*set_stamp)(const char*),
                 const ScanTally& tally, const DetectionResponse& response, ScanSession& session) {
  if (!response.stop_requested()) session.save_cache();
  if (response.stop_requested()) {
    agent_stats().save();
    log_msg(LOG_LEVEL_INFO, "%s scan stopped: %d files, %d threats", kind, tally.files, tally.threats);
    return;
  }
  (agent_stats().*set_stamp)(stamp);
  agent_stats().save();
  log_msg(LOG_LEVEL_INFO, "%s scan done: %d files, %d threats", kind, tally.files, tally.threats);
}

}  // namespace

ScanTally do_full_scan(const std::atomic<bool>* stop, ScanObserver* observer) {
  log_msg(LOG_LEVEL_INFO, "full scan started");
  char stamp[64];
  utc_timestamp(stamp, sizeof stamp);
  ScanTally tally;
  DetectionResponse response(stop, observer);
  ScanSession session;  // every root with the same signatures and cache
  session.use_cache(scan_cache_path());
  for (const char* root : {"/home", "/root", "/tmp", "/var/tmp", "/opt", "/srv"}) {
    if (response.stop_requested()) break;
    scan_tree(root, tally, response, session);
  }
  finish_scan("full", stamp, &Statistics::set_last_full, tally, response, session);
  return tally;
}

void do_rescan(const std::vector<std::string>& roots, const std::atomic<bool>* stop) {
  ScanTally tally;
  DetectionResponse response(stop);
  const ScanSession session;
  for (const std::string& root : roots) {
    if (response.stop_requested()) break;
    scan_tree(root.c_str(), tally, response, session);
  }
}

void do_scan_files(const std::vector<std::string>& paths, const std::atomic<bool>* stop) {
  ScanTally tally;
  DetectionResponse response(stop);
  const ScanSession session;
  for (const std::string& path : paths) {
    if (response.stop_requested()) break;
    scan_one_file(path.c_str(), tally, response, session);
  }
}

ScanTally do_quick_scan(const std::atomic<bool>* stop, ScanObserver* observer) {
  log_msg(LOG_LEVEL_INFO, "quick scan started");
  char stamp[64];
  utc_timestamp(stamp, sizeof stamp);
  ScanTally tally;
  DetectionResponse response(stop, observer);
  ScanSession session;  // every root with the same signatures and cache
  session.use_cache(scan_cache_path());
  // The places where files arrive, as the realtime monitor watches them.
  for (const std::string& root : arrival_roots()) {
    if (response.stop_requested()) break;
    scan_tree(root.c_str(), tally, response, session);
  }
  finish_scan("quick", stamp, &Statistics::set_last_quick, tally, response, session);
  return tally;
}

namespace {

// Why the path given to --scan cannot be scanned at all (it is missing, is
// neither a directory nor a regular file, or cannot be opened), or empty
// when it can. A link is not followed, so it is named as one.
std::string unscannable(const char* path, bool& directory) {
  struct stat st;
  if (::lstat(path, &st) != 0) return std::strerror(errno);
  directory = S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link, which is not followed (scan what it points to)";
  if (!directory && !S_ISREG(st.st_mode)) return "not a regular file or a directory";
  Fd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  if (!fd) return std::strerror(errno);
  return std::string();
}

}  // namespace

ScanTally scan_path(const char* path, ScanObserver* observer, std::string* cannot) {
  ScanTally tally;
  bool directory = false;
  if (const std::string why = unscannable(path, directory); !why.empty()) {
    const std::string line = std::string("cannot scan ") + path + ": " + why;
    if (cannot != nullptr) *cannot = line;
    else std::fprintf(stderr, "%s\n", line.c_str());
    tally.errors = 1;
    return tally;
  }
  const std::string canonical = canonical_path(path);
  if (const ExcludedBy by = canonical.empty() ? ExcludedBy::none : path_excluded_by(canonical);
      by != ExcludedBy::none) {
    log_msg(LOG_LEVEL_INFO, "not scanned: %s is excluded (%s)", path,
            by == ExcludedBy::file ? agent_paths().exclude.c_str() : "the server's fleet policy");
    return tally;
  }
  DetectionResponse response(nullptr, observer);
  if (directory) {
    ScanSession session;
    session.use_cache(scan_cache_path());
    // A command's walk may use every CPU it is allowed.
    session.threads = usable_cpus();
    scan_tree(path, tally, response, session);
    session.save_cache();
  } else {
    scan_one_file(path, tally, response, ScanSession());
  }
  // Every file counted reaches the statistics, not only those counted
  // before the last detection; a scan that met no file changed nothing.
  if (tally.files > 0) agent_stats().save();
  return tally;
}
