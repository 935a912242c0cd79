#include "app/scans.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/response.h"
#include "core/agent.h"
#include "core/log.h"
#include "engine/places.h"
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
