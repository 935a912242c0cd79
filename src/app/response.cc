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
  const QuarantineResult q = quarantine_file(path, verdict);
  if (q.action == QuarantineAction::no_space) {
    log_msg(LOG_LEVEL_ERR, "quarantine refused: no space for %s", path);
  } else if (q.action == QuarantineAction::failed) {
    log_msg(LOG_LEVEL_ERR, "quarantine failed for %s", path);
  }
}

void DetectionResponse::file_scanned() { ++g_scanned; }

void DetectionResponse::detected(const char* path, const Verdict& verdict) { handle_detection(path, verdict); }
