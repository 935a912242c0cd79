// The daemon: start, the main loop with its periodic jobs, stop and restart.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>

extern volatile std::sig_atomic_t g_running;

// Handler for SIGTERM and SIGINT: clears g_running, nothing else.
void on_signal(int signo);

// 0 after a stop, 1 when inotify is unavailable; does not return on restart.
int run_daemon();

// The periodic jobs, in the order they run when several fall due in one turn.
enum DaemonJob { JOB_HEARTBEAT, JOB_QUICK_SCAN, JOB_FULL_SCAN, JOB_UPDATE_CHECK, JOB_COUNT };

// Wall-clock second of the turn in which each job last ran (or the loop began).
struct DaemonSchedule {
  std::int64_t stamp[JOB_COUNT] = {};
};

// Starts every job's interval at `now`.
void schedule_start(DaemonSchedule& s, std::int64_t now);

// Whether `job`, last run at `stamp`, is due at `now`; the quick scan's
// interval is `scan_hours` hours.
bool job_due(DaemonJob job, std::int64_t stamp, std::int64_t now, int scan_hours);

// One turn's jobs at `now`: runs each due job through `run`, in order, and
// stamps it with `now`. `scan_hours` is read afresh for the quick scan, so a
// heartbeat earlier in the same turn can change it. Stops and returns 1 when
// the update check (`run` non-zero) asks for a restart; otherwise 0.
int schedule_turn(DaemonSchedule& s, std::int64_t now, const int& scan_hours,
                  const std::function<int(DaemonJob)>& run);

// Quick-scan interval from the stored scan_hours text: read as a base-10
// number (leading blanks and a sign accepted, stopping at the first
// non-digit); anything that is not a number above 0 gives 6.
int scan_hours_from_text(const char* text);
