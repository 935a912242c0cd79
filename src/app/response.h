// The response to a detection: the one road every detection takes, whatever
// found it (a command-line scan, a scheduled scan, a realtime event).
#pragma once

#include "engine/scan_driver.h"
#include "engine/scanner.h"

// Counts the detection, saves the statistics, logs it, reports it to the
// server and moves the file into quarantine (only the very file the scanner
// examined, when its identity is known).
void handle_detection(const char* path, const Verdict& verdict);

// The sink every scan of the agent reports to: counts each file in the
// statistics and hands each detection to handle_detection.
class DetectionResponse : public ScanSink {
 public:
  void file_scanned() override;
  void detected(const char* path, const Verdict& verdict) override;
};
