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

void do_full_scan() {
  log_msg(LOG_LEVEL_INFO, "full scan started");
  char stamp[64];
  utc_timestamp(stamp, sizeof stamp);
  ScanTally tally;
  DetectionResponse response;
  ScanSession session;  // every root with the same signatures and cache
  session.use_cache(scan_cache_path());
  for (const char* root : {"/home", "/root", "/tmp", "/var/tmp", "/opt", "/srv"}) {
    scan_tree(root, tally, response, session);
  }
  session.save_cache();
  std::snprintf(g_lastFull, sizeof g_lastFull, "%s", stamp);
  stats_save();
  log_msg(LOG_LEVEL_INFO, "full scan done: %d files, %d threats", tally.files, tally.threats);
}

void do_quick_scan() {
  log_msg(LOG_LEVEL_INFO, "quick scan started");
  char stamp[64];
  utc_timestamp(stamp, sizeof stamp);
  ScanTally tally;
  DetectionResponse response;
  ScanSession session;  // every root with the same signatures and cache
  session.use_cache(scan_cache_path());
  // The places where files arrive, as the realtime monitor watches them.
  for (const std::string& root : arrival_roots()) scan_tree(root.c_str(), tally, response, session);

  session.save_cache();
  std::snprintf(g_lastQuick, sizeof g_lastQuick, "%s", stamp);
  stats_save();
  log_msg(LOG_LEVEL_INFO, "quick scan done: %d files, %d threats", tally.files, tally.threats);
}
