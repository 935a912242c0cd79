// The response to a detection: the one road every detection takes, whatever
// found it (a command-line scan, a scheduled scan, a realtime event).
//
// Threads: any thread may respond to a detection; in the daemon the event
// loop (realtime events) and the scan worker (scheduled scans) do. Each
// response is local work only (statistics, log, quarantine, spool): none
// waits for the network. detection_responses_close() is for the thread that
// ends the process.
#pragma once

#include <atomic>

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
// it in place (logged as "left in place: <path> (<why>)"); last, puts the
// report of the detection, with what was done, into the spool for the
// server.
DetectionAction handle_detection(const char* path, const Verdict& verdict);

// Waits for the responses in progress to finish and lets no new one begin,
// for good: the process can then end, or run another program, without
// leaving a detection half handled.
void detection_responses_close();

// The sink every scan of the agent reports to: counts each file in the
// statistics and hands each detection to handle_detection. With `stop`, a
// walk ends before its next entry once the flag is set.
class DetectionResponse : public ScanSink {
 public:
  explicit DetectionResponse(const std::atomic<bool>* stop = nullptr) : stop_(stop) {}
  void file_scanned() override;
  void detected(const char* path, const Verdict& verdict) override;
  bool stop_requested() const override { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>* stop_;
};
