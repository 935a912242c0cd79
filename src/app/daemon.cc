#include "app/daemon.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/response.h"
#include "app/scans.h"
#include "cloud/cloud.h"
#include "cloud/update.h"
#include "core/agent.h"
#include "core/log.h"
#include "engine/signatures.h"
#include "realtime/watch.h"
#include "state/config.h"
#include "state/stats.h"

volatile std::sig_atomic_t g_running = 1;

void on_signal(int) { g_running = 0; }

namespace {

constexpr int kDefaultScanHours = 6;
constexpr int kWaitMs = 1000;  // the loop wakes at least once a second

// How a job's due test compares the time passed since its stamp.
enum class DueWhen {
  over_one_less,  // elapsed > interval - 1
  at_interval,    // elapsed >= interval
};

struct JobRule {
  DaemonJob job;
  std::int64_t interval_s;  // 0: g_policyScanHours hours
  DueWhen due;
};

// Tested top to bottom every turn; several due jobs run in this order.
constexpr JobRule JOBS[] = {
    {JOB_HEARTBEAT, 900, DueWhen::over_one_less},
    {JOB_QUICK_SCAN, 0, DueWhen::at_interval},
    {JOB_FULL_SCAN, 604800, DueWhen::over_one_less},
    {JOB_UPDATE_CHECK, 21600, DueWhen::over_one_less},
};

int run_job(DaemonJob job) {
  switch (job) {
    case JOB_HEARTBEAT:
      cloud_heartbeat();
      return 0;
    case JOB_QUICK_SCAN:
      do_quick_scan();
      return 0;
    case JOB_FULL_SCAN:
      do_full_scan();
      return 0;
    case JOB_UPDATE_CHECK:
      return cloud_check_updates() != 0 ? 1 : 0;
    case JOB_COUNT:
      break;
  }
  return 0;
}

std::int64_t wall_clock() { return static_cast<std::int64_t>(std::time(nullptr)); }

void install_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a signal must cut the wait short
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGPIPE, &sa, nullptr);
}

// Waits up to a second for events. While realtime monitoring is off by
// policy the descriptor is left out of the wait: its pending events would
// otherwise keep it readable and the loop would spin. They stay queued (an
// overflow is recovered from once monitoring is allowed again).
void wait_and_handle_events() {
  pollfd p{g_inotifyFd, POLLIN, 0};
  bool watch = g_policyRealtime != 0;
  int n = ::poll(&p, watch ? 1 : 0, kWaitMs);
  if (g_policyRealtime == 0) return;
  DetectionResponse response;
  if (n > 0 && (p.revents & POLLIN)) process_inotify(response);
  watch_tick(response);
}

int stop_daemon() {
  log_msg(LOG_LEVEL_INFO, "Halvern stopping");
  stats_save();
  cloud_global_cleanup();
  return 0;
}

// After an engine update: run the new program in place of this one. The
// statistics are saved first, since the new image starts from the file.
// Returns only when no restart could be started.
void restart_daemon() {
  log_msg(LOG_LEVEL_INFO, "restarting after engine update");
  stats_save();
  if (std::getenv("INVOCATION_ID") != nullptr) {
    ::execl("/bin/systemctl", "systemctl", "restart", AGENT_NAME, static_cast<char*>(nullptr));
  }
  // The update moved the old program to "<target>.bak", which is where
  // /proc/self/exe points by now; the new one sits at the target path.
  char path[AGENT_PATH_MAX] = "";
  const char* installed = update_installed_path();
  if (installed != nullptr && installed[0] != '\0') {
    std::snprintf(path, sizeof path, "%s", installed);
  } else {
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
  }
  if (path[0] == '\0') return;
  const char* mode = g_foreground ? "--foreground" : "--daemon";
  ::execl(path, path, mode, static_cast<char*>(nullptr));
}

}  // namespace

void schedule_start(DaemonSchedule& s, std::int64_t now) {
  for (std::int64_t& stamp : s.stamp) stamp = now;
}

bool job_due(DaemonJob job, std::int64_t stamp, std::int64_t now, int scan_hours) {
  for (const JobRule& rule : JOBS) {
    if (rule.job != job) continue;
    std::int64_t interval = rule.interval_s != 0 ? rule.interval_s : static_cast<std::int64_t>(scan_hours) * 3600;
    std::int64_t elapsed = now - stamp;
    return rule.due == DueWhen::at_interval ? elapsed >= interval : elapsed > interval - 1;
  }
  return false;
}

int schedule_turn(DaemonSchedule& s, std::int64_t now, const int& scan_hours,
                  const std::function<int(DaemonJob)>& run) {
  for (const JobRule& rule : JOBS) {
    if (!job_due(rule.job, s.stamp[rule.job], now, scan_hours)) continue;
    if (run(rule.job) != 0) return 1;
    s.stamp[rule.job] = now;
  }
  return 0;
}

int scan_hours_from_text(const char* text) {
  long h = std::strtol(text, nullptr, 10);
  if (h <= 0) return kDefaultScanHours;
  return h > INT_MAX ? INT_MAX : static_cast<int>(h);
}

int run_daemon() {
  install_signals();
  cfg_load();
  stats_load();
  sig_write_default();
  sig_reload();
  log_msg(LOG_LEVEL_INFO, "Halvern %s starting (%d signatures)", AGENT_VERSION, sig_count());
  cloud_global_init();

  if (cfg_get("install_id")[0] == '\0') {
    log_msg(LOG_LEVEL_INFO, "no install id — registering");
    cloud_register();
  }
  const char* hours = cfg_get("scan_hours");
  if (hours[0] != '\0') g_policyScanHours = scan_hours_from_text(hours);

  g_inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g_inotifyFd < 0) {
    log_msg(LOG_LEVEL_ERR, "inotify unavailable: %s", std::strerror(errno));
    return 1;
  }
  cloud_heartbeat();
  if (g_policyRealtime != 0) {
    watch_add_roots();
  } else {
    log_msg(LOG_LEVEL_INFO, "realtime monitoring disabled by policy");
  }

  DaemonSchedule schedule;
  schedule_start(schedule, wall_clock());
  while (g_running) {
    wait_and_handle_events();
    if (schedule_turn(schedule, wall_clock(), g_policyScanHours, run_job) != 0) {
      restart_daemon();
      break;  // no restart could be started
    }
  }
  return stop_daemon();
}
