/*
 * Every detection goes through handle_detection while holding a shared lock. handle_detection
 * counts and logs the detection, lets reason_to_leave choose between quarantine and leaving the
 * file, and spools a report that says what was done. DetectionResponse is the scan sink that sends
 * scanner callbacks here and passes each outcome to an optional observer.
 * detection_responses_close takes the same lock exclusively and never releases it.
 */
#include "app/response.h"

#include <cstring>
#include <shared_mutex>

#include "app/settings.h"
#include "cloud/cloud.h"
#include "core/log.h"
#include "engine/archive.h"
#include "engine/places.h"
#include "engine/sha256.h"
#include "quarantine/quarantine.h"
#include "state/stats.h"

namespace {

// Held shared by every response, taken whole (and kept) by
// detection_responses_close().
std::shared_mutex g_responseGate;

// Why a verdict leaves its file where it is, or nullptr when it moves it.
// Exact verdicts always move it, and so does a rule whose meta says
// action = "quarantine"; a heuristic or another rule's one as the
// `heuristics` setting says.
const char* reason_to_leave(const char* path, const Verdict& verdict) {
  // The order matters: exact verdicts move the file, report_only verdicts never do, and a rule
  // marked for quarantine moves it before the heuristics setting is read. Only the verdicts left
  // after these checks depend on that setting.
  if (verdict.kind == VerdictKind::exact) return nullptr;
  if (verdict.kind == VerdictKind::report_only) return "report-only verdict";
  if (verdict.kind == VerdictKind::rule && verdict.rule_quarantine) return nullptr;
  const bool rule = verdict.kind == VerdictKind::rule;
  switch (heuristics_rule_in_force()) {
    case HeuristicsRule::everywhere:
      return nullptr;
    case HeuristicsRule::report:
      return rule ? "rule verdict, heuristics=report" : "heuristic verdict, heuristics=report";
    case HeuristicsRule::arrivals:
      // Under arrivals the path decides: a file inside an arrival place moves, and a file
      // elsewhere stays.
      if (in_arrival_place(path)) return nullptr;
      return rule ? "rule verdict outside the arrival places" : "heuristic verdict outside the arrival places";
  }
  // A value outside the listed rules falls through to moving the file.
  return nullptr;
}

}  // namespace

const char* detection_action_text(DetectionAction action) {
  switch (action) {
    case DetectionAction::quarantined:
      return "quarantined";
    case DetectionAction::left_in_place:
      return "left in place";
    case DetectionAction::quarantine_failed:
      return "quarantine failed";
    case DetectionAction::quarantine_refused_no_space:
      return quarantine_action_text(QuarantineAction::no_space);
  }
  return "quarantine failed";
}

DetectionOutcome handle_detection(const char* path, const Verdict& verdict) {
  // The lock is shared, so responses on several threads run side by side, while
  // detection_responses_close waits for all of them to finish.
  std::shared_lock gate(g_responseGate);
  agent_stats().count_detected();
  agent_stats().save();
  // A member is named below its archive: "x.zip//inner.tar.gz//eicar.com".
  if (verdict.member.empty()) {
    log_msg(LOG_LEVEL_WARN, "DETECTED %s in %s", verdict.threat, path);
  } else {
    log_msg(LOG_LEVEL_WARN, "DETECTED %s in %s%s%s", verdict.threat, path, ARCHIVE_MEMBER_SEPARATOR,
            verdict.member.c_str());
  }
  // Starts as quarantined. Leaving in place, no space or a failed move replaces it; any other
  // quarantine result keeps it.
  DetectionOutcome out{DetectionAction::quarantined};
  if (const char* why = reason_to_leave(path, verdict)) {
    log_msg(LOG_LEVEL_WARN, "left in place: %s (%s)", path, why);
    out.action = DetectionAction::left_in_place;
  } else {
    const QuarantineResult q = quarantine_file(path, verdict);
    out.entry = q.entry;
    if (q.action == QuarantineAction::no_space) {
      log_msg(LOG_LEVEL_ERR, "quarantine refused: no space for %s", path);
      out.action = DetectionAction::quarantine_refused_no_space;
    } else if (q.action == QuarantineAction::failed) {
      log_msg(LOG_LEVEL_ERR, "quarantine failed for %s", path);
      out.action = DetectionAction::quarantine_failed;
    }
  }
  // Containment first, then telemetry: the report says what was done.
  char hex[65];
  // 64 hex digits plus the terminating NUL. The digest is sent only when the scanner took one;
  // otherwise null is sent.
  if (verdict.digest_taken) sha256_hex(verdict.digest, hex);
  cloud_report_detection(verdict.threat, path, verdict.digest_taken ? hex : nullptr,
                         detection_action_text(out.action), verdict.member.empty() ? nullptr : verdict.member.c_str(),
                         verdict.kind == VerdictKind::rule ? verdict.rule_author : nullptr);
  return out;
}

// No unlock follows, so every later handle_detection blocks here.
void detection_responses_close() { g_responseGate.lock(); }

void DetectionResponse::file_scanned() { agent_stats().count_scanned(); }

void DetectionResponse::detected(const char* path, const Verdict& verdict) {
  const DetectionOutcome outcome = handle_detection(path, verdict);
  if (observer_ != nullptr) observer_->detection_handled(path, verdict, outcome);
}

void DetectionResponse::unreadable(const char* path, int error) {
  log_msg(LOG_LEVEL_WARN, "cannot scan %s: %s", path, std::strerror(error));
}

void DetectionResponse::file_done(const char* path, const Verdict& verdict) {
  // Reports zero bytes when the verdict has no digest.
  if (observer_ != nullptr) observer_->file_done(path, verdict.digest_taken ? verdict.size : 0);
}
