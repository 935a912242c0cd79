// Delivery of spooled reports (detections, and the results of the server's
// commands) to the management server.
//
// Threads: cloud_send_reports() may run on any thread of any process; the
// spool's sending lock keeps two senders from sending one report twice. The
// daemon runs run_report_sender() on a worker thread of its own; any thread
// may call reports_nudge().
#pragma once

#include "core/worker.h"

struct ReportsSent {
  int sent = 0;        // reports the server took (or refused for good)
  bool retry = false;  // reports wait that could not be delivered now
  bool busy = false;   // another sender holds the spool; it sends them
};

// Sends the spooled reports, oldest first, each in a request of its own with
// the identity stored at the moment of sending, until the spool is empty or
// one cannot be delivered now: while the agent is not enrolled, when the
// transfer fails, and on any reply but a success (2xx) or a refusal of the
// report itself (400, 413, 422, and 404 for the quarantine list: the report
// is then dropped and logged).
ReportsSent cloud_send_reports();

// Sends spooled reports as they come until `ctx` is asked to stop. After a
// failure it tries again after 1 s, then after twice the last wait, never
// more than 60 s; with nothing to send it looks again at least every 60 s
// (other processes add reports too) and at once when nudged.
void run_report_sender(Worker::Context& ctx);

// Tells the running sender, if any, that there may be something to send.
// With `now`, a sender backing off from a failure tries at once (the
// identity has changed); otherwise only an idle one looks.
void reports_nudge(bool now = false);
