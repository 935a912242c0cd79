#include "cloud/report_sender.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "cloud/http.h"
#include "cloud/server_link.h"
#include "cloud/spool.h"
#include "core/log.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstRetry{1000};
constexpr milliseconds kMaxWait{60000};

// The sender running in this process, for reports_nudge().
std::mutex g_activeMutex;
Worker::Context* g_active = nullptr;
bool g_backingOff = false;  // guarded by g_activeMutex

// A report the server refuses for itself, which sending again would not
// change. A server without /api/quarantine (an older one) answers 404 to the
// quarantine list: dropped too, so that it never holds up the reports behind
// it (the next change of the list is sent again).
bool refused_for_good(long status, const std::string& members) {
  if (status == 404 && members.starts_with(CLOUD_QUARANTINE_PREFIX)) return true;
  return status == 400 || status == 413 || status == 422;
}

}  // namespace

ReportsSent cloud_send_reports() {
  ReportsSent r;
  ReportSpool spool = agent_spool();
  Fd sending = spool.try_lock_sending();
  if (!sending) {
    r.busy = spool.size() > 0;
    return r;
  }
  while (std::optional<SpoolRecord> rec = spool.oldest()) {
    if (http_aborted()) {
      r.retry = true;
      break;
    }
    long status = 0;
    int rc = cloud_post_report(rec->members, &status);
    if (rc != 0) {
      r.retry = true;
      break;
    }
    if (status < 200 || status > 299) {
      if (!refused_for_good(status, rec->members)) {
        r.retry = true;
        break;
      }
      log_msg(LOG_LEVEL_ERR, "cloud: %s refused (HTTP %ld), dropped", report_kind(rec->members), status);
    }
    spool.remove(rec->seq);
    ++r.sent;
  }
  return r;
}

void run_report_sender(Worker::Context& ctx) {
  {
    std::lock_guard lock(g_activeMutex);
    g_active = &ctx;
  }
  milliseconds wait{0};
  while (!ctx.stop_requested()) {
    ReportsSent r = cloud_send_reports();
    wait = r.retry ? std::clamp(wait * 2, kFirstRetry, kMaxWait) : milliseconds{0};
    {
      std::lock_guard lock(g_activeMutex);
      g_backingOff = r.retry;
    }
    if (!ctx.wait_for(r.retry ? wait : kMaxWait)) break;
  }
  std::lock_guard lock(g_activeMutex);
  g_active = nullptr;
  g_backingOff = false;
}

void reports_nudge(bool now) {
  std::lock_guard lock(g_activeMutex);
  if (g_active != nullptr && (now || !g_backingOff)) g_active->nudge();
}
