#include "app/response.h"

#include "cloud/cloud.h"
#include "core/log.h"
#include "quarantine/quarantine.h"
#include "state/stats.h"

void handle_detection(const char* path, const Verdict& verdict) {
  ++g_detected;
  stats_save();
  log_msg(LOG_LEVEL_WARN, "DETECTED %s in %s", verdict.threat, path);
  cloud_report_detection(verdict.threat, path);
  const FileId* id = verdict.id.valid ? &verdict.id : nullptr;
  if (quarantine_file(path, verdict.threat, id) < 0) {
    log_msg(LOG_LEVEL_ERR, "quarantine failed for %s", path);
  }
}

void DetectionResponse::file_scanned() { ++g_scanned; }

void DetectionResponse::detected(const char* path, const Verdict& verdict) { handle_detection(path, verdict); }
