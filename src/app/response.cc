#include "app/response.h"

#include <shared_mutex>

#include "cloud/cloud.h"
#include "core/log.h"
#include "quarantine/quarantine.h"
#include "state/stats.h"

namespace {

// Held shared by every response, taken whole (and kept) by
// detection_responses_close().
std::shared_mutex g_responseGate;

}  // namespace

void handle_detection(const char* path, const Verdict& verdict) {
  std::shared_lock gate(g_responseGate);
  ++g_detected;
  stats_save();
  log_msg(LOG_LEVEL_WARN, "DETECTED %s in %s", verdict.threat, path);
  // Containment first: the file leaves its place before anything is told.
  const FileId* id = verdict.id.valid ? &verdict.id : nullptr;
  if (quarantine_file(path, verdict.threat, id) < 0) {
    log_msg(LOG_LEVEL_ERR, "quarantine failed for %s", path);
  }
  cloud_report_detection(verdict.threat, path);
}

void detection_responses_close() { g_responseGate.lock(); }

void DetectionResponse::file_scanned() { ++g_scanned; }

void DetectionResponse::detected(const char* path, const Verdict& verdict) { handle_detection(path, verdict); }
