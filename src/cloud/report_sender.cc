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

bool refused_for_good(long status) { return status == 400 || status == 413 || status == 422; }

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
      if (!refused_for_good(status)) {
        r.retry = true;
        break;
      }
      log_msg(LOG_LEVEL_ERR, "cloud: %s refused (HTTP %ld), dropped",
              report_is_command_result(rec->members) ? "command result" : "detection report", status);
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
