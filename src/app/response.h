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
#include <cstdint>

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

// What the response did, and the quarantine entry it made (when moved).
struct DetectionOutcome {
  DetectionAction action = DetectionAction::quarantine_failed;
  long entry = -1;
};

// Counts the detection, saves the statistics and logs it; then moves the file
// into quarantine (only the very file the scanner examined, when its identity
// is known), unless the verdict is heuristic and the heuristics rule leaves
// it in place (logged as "left in place: <path> (<why>)"); last, puts the
// report of the detection, with what was done, into the spool for the
// server.
DetectionOutcome handle_detection(const char* path, const Verdict& verdict);

// Waits for the responses in progress to finish and lets no new one begin,
// for good: the process can then end, or run another program, without
// leaving a detection half handled.
void detection_responses_close();

// Looks on while a scan runs (a command's progress line and its JSON
// lines), on the scan's thread; changes nothing of what the scan does.
class ScanObserver {
 public:
  virtual ~ScanObserver() = default;
  // A file was scanned; `bytes` of it were read.
  virtual void file_done(const char* path, std::uint64_t bytes) {
    (void)path;
    (void)bytes;
  }
  // A detection was handled as `outcome` says.
  virtual void detection_handled(const char* path, const Verdict& verdict, const DetectionOutcome& outcome) {
    (void)path;
    (void)verdict;
    (void)outcome;
  }
};

// The sink every scan of the agent reports to: counts each file in the
// statistics and hands each detection to handle_detection, telling
// `observer` (when given) about both. With `stop`, a walk ends before its
// next entry once the flag is set.
class DetectionResponse : public ScanSink {
 public:
  explicit DetectionResponse(const std::atomic<bool>* stop = nullptr, ScanObserver* observer = nullptr)
      : stop_(stop), observer_(observer) {}
  void file_scanned() override;
  void detected(const char* path, const Verdict& verdict) override;
  void file_done(const char* path, const Verdict& verdict) override;
  // Logged as "cannot scan <path>: <reason>".
  void unreadable(const char* path, int error) override;
  bool stop_requested() const override { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>* stop_;
  ScanObserver* observer_;
};
