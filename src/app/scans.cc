#include "app/scans.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/response.h"
#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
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
  scan_tree("/tmp", tally, response, session);
  scan_tree("/var/tmp", tally, response, session);

  // Users' folders in /home, in directory order; hidden entries and links
  // are passed over.
  std::vector<std::string> homes;
  if (UniqueDir home{::opendir("/home")}) {
    while (dirent* de = ::readdir(home.get())) {
      if (de->d_name[0] == '.') continue;
      std::string user = std::string("/home/") + de->d_name;
      struct stat st;
      if (user.size() >= AGENT_PATH_MAX || ::lstat(user.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      homes.push_back(std::move(user));
    }
  }
  for (const std::string& user : homes) {
    scan_tree((user + "/Downloads").c_str(), tally, response, session);
    scan_tree((user + "/Desktop").c_str(), tally, response, session);
  }
  scan_tree("/root/Downloads", tally, response, session);
  scan_tree("/root/Desktop", tally, response, session);

  session.save_cache();
  std::snprintf(g_lastQuick, sizeof g_lastQuick, "%s", stamp);
  stats_save();
  log_msg(LOG_LEVEL_INFO, "quick scan done: %d files, %d threats", tally.files, tally.threats);
}
