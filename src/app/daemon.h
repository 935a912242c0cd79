// The daemon: start, the event loop with its periodic jobs, stop and restart.
//
// Threads, and what each owns and touches:
//  - The loop thread (the process's first) owns the inotify descriptor and
//    the watch table and handles every realtime event itself: the scan, the
//    quarantine and the spooling of the report, all local work that never
//    waits for a scan or the network. It keeps the job stamps, applies the
//    policy in force (places the watches when realtime monitoring is on,
//    removes them when it is off), hands due jobs to the workers, and alone
//    receives signals, stops the process and restarts it.
//  - The scan worker runs the quick and the full scan, the rescan of the
//    monitored trees after the kernel lost events, and the archives whose
//    members the loop could not read within its 2-second budget, one at a
//    time.
//  - The cloud worker runs enrolment, heartbeats and update checks, one at a
//    time. An accepted heartbeat sets the policy in force; an update check
//    may replace the signature database (scans hold the one they started
//    with) and the executable (the loop then restarts).
//  - The report sender delivers the spooled reports (detections and the
//    results of the server's commands).
//  - The commands worker runs the commands a heartbeat reply brought
//    (app/remote.h), one after another, in the server's order. While
//    commands wait, the server asks for heartbeats sooner (from 30 s up to
//    the normal interval) and the loop starts them so.
//  - With realtime_mode=block, the gate's reader and deciding threads
//    (realtime/block.h) answer the kernel's permission events; a refused
//    or unjudged file is handed to the loop, which gives it to the scan
//    worker for the usual response. The loop starts and stops the gate
//    with the watches.
// The workers block every signal and share with the loop only what is made
// safe for threads: the configuration store, the statistics, the log, the
// quarantine store, the signature database, the report spool and the policy.
// Each worker wakes the loop when it finishes a job.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>

extern volatile std::sig_atomic_t g_running;

// Handler for SIGTERM and SIGINT: clears g_running, nothing else.
void on_signal(int signo);

// 0 after a stop, 1 when inotify is unavailable; does not return on restart.
// A stop ends a running scan at its next file and aborts the exchanges in
// progress; work that cannot end at once (a large file being read) is left
// to the end of the process, so a stop takes well under a second.
int run_daemon();

// The periodic jobs, in the order they start when several fall due in one
// turn.
enum DaemonJob { JOB_HEARTBEAT, JOB_QUICK_SCAN, JOB_FULL_SCAN, JOB_UPDATE_CHECK, JOB_COUNT };

// Wall-clock second of the turn in which each job last started (or the loop
// began).
struct DaemonSchedule {
  std::int64_t stamp[JOB_COUNT] = {};
};

// Starts every job's interval at `now`.
void schedule_start(DaemonSchedule& s, std::int64_t now);

// Whether `job`, last started at `stamp`, is due at `now`; the quick scan's
// interval is `scan_hours` hours.
bool job_due(DaemonJob job, std::int64_t stamp, std::int64_t now, int scan_hours);

// One turn's jobs at `now`: offers each due job to `start`, in order. A job
// that `start` takes (true) is stamped with `now`; one it refuses, because
// its worker is still busy, stays due and is offered again in later turns.
void schedule_turn(DaemonSchedule& s, std::int64_t now, int scan_hours,
                   const std::function<bool(DaemonJob)>& start);
