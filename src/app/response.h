// The response to a detection: the one road every detection takes, whatever
// found it (a command-line scan, a scheduled scan, a realtime event).
#pragma once

#include "engine/scan_driver.h"
#include "engine/scanner.h"

// What the response did with a detected file.
enum class DetectionAction {
  quarantined,        // moved into quarantine
  left_in_place,      // a heuristic verdict the rule leaves where it is (app/settings.h)
  quarantine_failed,  // meant to be moved, but the move failed
  quarantine_refused_no_space,  // meant to be moved, but the quarantine has no room for it; it stays
};

// The action as the detection report and the log name it.
const char* detection_action_text(DetectionAction action);

// Counts the detection, saves the statistics and logs it; then moves the file
// into quarantine (only the very file the scanner examined, when its identity
// is known), unless the verdict is heuristic and the heuristics rule leaves
// it in place (logged as "left in place: <path> (<why>)"); last, reports the
// detection with what was done.
DetectionAction handle_detection(const char* path, const Verdict& verdict);

// The sink every scan of the agent reports to: counts each file in the
// statistics and hands each detection to handle_detection.
class DetectionResponse : public ScanSink {
 public:
  void file_scanned() override;
  void detected(const char* path, const Verdict& verdict) override;
};
