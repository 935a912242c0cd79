#include "app/daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/quarantine_list.h"
#include "app/remote.h"
#include "app/response.h"
#include "app/scans.h"
#include "app/settings.h"
#include "cloud/cloud.h"
#include "cloud/http.h"
#include "cloud/fleet_policy.h"
#include "cloud/policy.h"
#include "cloud/report_sender.h"
#include "cloud/rules_update.h"
#include "cloud/update.h"
#include "cloud/update_install.h"
#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/worker.h"
#include "engine/rules.h"
#include "engine/archive.h"
#include "engine/signatures.h"
#include "realtime/block.h"
#include "realtime/watch.h"
#include "state/config.h"
#include "state/health.h"
#include "state/stats.h"

volatile std::sig_atomic_t g_running = 1;

void on_signal(int) { g_running = 0; }

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 1000;  // the loop wakes at least once a second
// How long a stop waits for the workers to finish what they do before the
// process ends without them.
constexpr std::chrono::milliseconds kStopGrace{500};

// How a job's due test compares the time passed since its stamp.
enum class DueWhen {
  over_one_less,  // elapsed > interval - 1
  at_interval,    // elapsed >= interval
};

struct JobRule {
  DaemonJob job;
  std::int64_t interval_s;  // 0: the policy's quick-scan interval
  DueWhen due;
};

// Tested top to bottom every turn; several due jobs start in this order.
constexpr std::int64_t kHeartbeatSeconds = 900;

constexpr JobRule JOBS[] = {
    {JOB_HEARTBEAT, kHeartbeatSeconds, DueWhen::over_one_less},
    {JOB_QUICK_SCAN, 0, DueWhen::at_interval},
    {JOB_FULL_SCAN, 604800, DueWhen::over_one_less},
    {JOB_UPDATE_CHECK, 21600, DueWhen::over_one_less},
};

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

// The realtime path's sink: a termination signal (handled on this thread)
// ends the handling of the current batch of events.
// How long the loop reads one archive's members before it leaves the rest
// to the scan worker, and how many such archives wait at most (beyond that
// the next scan finds them).
constexpr std::uint64_t kRealtimeArchiveMs = 2000;
constexpr std::size_t kDeferredMax = 1000;

// Archives it leaves to the scan worker: those whose members could not be
// read within the loop's time budget.
class LoopResponse : public DetectionResponse {
 public:
  bool stop_requested() const override { return g_running == 0; }
  void file_done(const char* path, const Verdict& verdict) override {
    DetectionResponse::file_done(path, verdict);
    if (verdict.deferred && !verdict.detected()) deferred.emplace_back(path);
  }
  std::vector<std::string> deferred;
};

// The daemon's running parts. Everything here belongs to the loop thread
// but the workers, which run their jobs on threads of their own.
class Daemon {
 public:
  explicit Daemon(DaemonPresence& presence)
      : presence_(presence),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        scans_([this] { wake(); }),
        exchanges_([this] { wake(); }),
        sender_([this] { wake(); }),
        remote_([this] { wake(); }) {}

  // Places the watches under the policy in force and starts the job
  // intervals, then starts talking to the server: protection never waits for
  // the network.
  void start() {
    fleet_exclude_ = fleet_policy_current().exclude;
    apply_policy(true);
    schedule_start(schedule_, wall_clock());
    exchanges_.start([this](Worker::Context&) {
      if (cfg_get("install_id")[0] == '\0') {
        log_msg(LOG_LEVEL_INFO, "no install id — registering");
        cloud_register();
      }
      heartbeat();
    });
    sender_.start(run_report_sender);
  }

  // Runs turns until a stop or a restart. Returns true for a restart.
  bool loop() {
    while (g_running) {
      wait_and_handle_events();
      apply_policy(false);
      apply_fleet_exclusions();
      take_gate_files();
      report_mode();
      if (restart_) return true;
      if (rescan_ && scans_.start([roots = *rescan_](Worker::Context& ctx) {
            do_rescan(roots, &ctx.stop_flag());
          })) {
        rescan_.reset();
      }
      if (!deferred_.empty() && scans_.start([paths = deferred_](Worker::Context& ctx) {
            do_scan_files(paths, &ctx.stop_flag());
          })) {
        deferred_.clear();
      }
      const std::int64_t now = wall_clock();
      // While the server has commands waiting, it asks for the next
      // heartbeat sooner than the schedule's.
      const int sooner = next_heartbeat_s_.load();
      if (sooner > 0 && now - schedule_.stamp[JOB_HEARTBEAT] >= sooner && start_job(JOB_HEARTBEAT))
        schedule_.stamp[JOB_HEARTBEAT] = now;
      schedule_turn(schedule_, now, policy_current().scan_hours, [this](DaemonJob job) { return start_job(job); });
      if (remote_queued() > 0) {
        (void)remote_.start([this](Worker::Context& ctx) {
          if (remote_run(&ctx.stop_flag())) restart_ = true;
        });
      }
    }
    return false;
  }

  // Asks every worker to stop, aborts the exchanges in progress and waits a
  // short while for them. Then no detection response is left half done (and
  // none begins) and the statistics are saved. True when every worker is
  // idle, so the process may end the ordinary way.
  bool quiesce() {
    for (Worker* w : {&scans_, &exchanges_, &sender_, &remote_}) w->request_stop();
    http_abort_all();
    const Clock::time_point deadline = Clock::now() + kStopGrace;
    bool idle = true;
    for (Worker* w : {&scans_, &exchanges_, &sender_, &remote_}) idle = w->wait_idle(deadline) && idle;
    detection_responses_close();
    agent_stats().save();
    return idle;
  }

  void join() {
    for (Worker* w : {&scans_, &exchanges_, &sender_, &remote_}) w->join();
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Waits up to a second for events or a worker, then handles one batch of
  // events.
  void wait_and_handle_events() {
    pollfd p[2] = {{g_inotifyFd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(p, wake_ ? 2 : 1, kWaitMs);
    if (n > 0 && (p[1].revents & POLLIN)) {
      std::uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    const bool events = n > 0 && (p[0].revents & POLLIN);
    if (!watching_) {
      if (events) watch_remove_all();  // left from watches already given back
      return;
    }
    LoopResponse response;
    {
      // Realtime comes first: an archive that takes longer is read on the
      // scan worker.
      ArchiveTimeBudget budget(kRealtimeArchiveMs);
      if (events) process_inotify(response, [this](std::vector<std::string> roots) { rescan_ = std::move(roots); });
      watch_tick(response);
    }
    for (std::string& path : response.deferred) {
      log_msg(LOG_LEVEL_INFO, "archive %s: read on the scan worker (larger than realtime reads at once)", path.c_str());
      if (deferred_.size() < kDeferredMax) deferred_.push_back(std::move(path));
    }
  }

  // Places or removes the watches when the policy in force asks for it.
  void apply_policy(bool at_start) {
    const bool want = policy_current().realtime;
    if (want && !watching_) {
      if (g_block.mode == RealtimeMode::block) start_gate();
      watch_add_roots();
      watching_ = true;
      presence_.realtime(true, nullptr);
      report_mode();
    } else if (!want && (watching_ || at_start)) {
      watch_remove_all();
      stop_gate();
      watching_ = false;
      log_msg(LOG_LEVEL_INFO, "realtime monitoring disabled by policy");
      presence_.realtime(false, "disabled by policy");
    }
  }

  // A newer fleet policy is in force; when the server's exclusions changed,
  // the watches are placed again, so that a path no longer excluded is
  // watched (the events of one newly excluded are ignored from the moment
  // it came, and its watches go with the next start).
  void apply_fleet_exclusions() {
    fleet_policy_reload_if_changed();  // taken by a `--heartbeat` meanwhile
    const std::uint64_t gen = fleet_policy_generation();
    if (gen == fleet_generation_) return;
    fleet_generation_ = gen;
    std::vector<std::string> now = fleet_policy_current().exclude;
    if (now == fleet_exclude_) return;
    fleet_exclude_ = std::move(now);
    if (!watching_) return;
    watch_rewalk_roots();
    log_msg(LOG_LEVEL_INFO, "watches placed again under the server's %zu exclusions", fleet_exclude_.size());
  }

  // Blocking: the gate judges execs everywhere and opens in the arrival
  // places (each directory the watches reach). Without it (no fanotify
  // permission events here, no privilege) protection goes on as notify.
  void start_gate() {
    GateOptions options;
    options.timeout = std::chrono::milliseconds(g_block.timeout_ms);
    options.max_bytes = g_block.max_mb << 20;
    std::string why;
    gate_ = Gate::start(
        options, [this](int fd, const std::string& path, bool exec) { return gate_decide(fd, path, exec); },
        [this](const std::string& path) { gate_hand_over(path); }, &why);
    if (!gate_) {
      log_msg(LOG_LEVEL_WARN, "realtime_mode=block unavailable (%s); using notify", why.c_str());
      return;
    }
    const std::size_t marked = gate_->mark_exec_everywhere();
    watch_set_directory_hook([gate = gate_.get()](int dirfd) { gate->mark_directory(dirfd); });
    log_msg(LOG_LEVEL_INFO, "blocking: execs judged on %zu file systems, opens in the arrival places", marked);
  }

  // The mode in force and the gate's counts, for --status and the heartbeat
  // (written when they changed, at most every few seconds).
  void report_mode() {
    const auto now = Clock::now();
    if (gate_ && now - mode_saved_ < std::chrono::seconds(5)) return;
    mode_saved_ = now;
    const GateCounts c = gate_ ? gate_->counts() : GateCounts();
    presence_.protection_mode(gate_ ? "block" : "notify", c.blocked, c.allowed_on_timeout, c.cached);
  }

  void stop_gate() {
    watch_set_directory_hook({});
    gate_.reset();
  }

  // On a deciding thread of the gate: refuses a program or file whose
  // verdict is the administrator's intent (a listed digest, the EICAR test,
  // a rule); the usual response (quarantine, report) follows on the scan
  // worker. A guess (a heuristic) is never refused here.
  GateDecision gate_decide(int fd, const std::string& path, bool exec) {
    const Verdict v = scan_fd(*sig_current(), fd, path.c_str());
    GateDecision d;
    d.deny = v.detected() && (v.kind == VerdictKind::exact || v.kind == VerdictKind::rule);
    // The name test ran with the scan: nothing detected means it did not fire.
    d.clean = !v.detected() && v.content_clean;
    if (d.deny) {
      log_msg(LOG_LEVEL_WARN, "blocked %s of %s: %s", exec ? "exec" : "open", path.c_str(), v.threat);
      gate_hand_over(path);
    }
    return d;
  }

  // Files for the scan worker, from the gate's threads.
  void gate_hand_over(const std::string& path) {
    if (path.empty()) return;
    {
      std::lock_guard<std::mutex> lock(gate_mu_);
      if (gate_files_.size() >= kDeferredMax) return;
      gate_files_.push_back(path);
    }
    wake();
  }

  void take_gate_files() {
    std::lock_guard<std::mutex> lock(gate_mu_);
    for (std::string& path : gate_files_) {
      if (deferred_.size() < kDeferredMax) deferred_.push_back(std::move(path));
    }
    gate_files_.clear();
  }

  // On an exchange worker: the heartbeat, and what came of it for --status.
  bool start_job(DaemonJob job) {
    switch (job) {
      case JOB_HEARTBEAT:
        return exchanges_.start([this](Worker::Context&) { heartbeat(); });
      case JOB_QUICK_SCAN:
        return scans_.start([](Worker::Context& ctx) { do_quick_scan(&ctx.stop_flag()); });
      case JOB_FULL_SCAN:
        return scans_.start([](Worker::Context& ctx) { do_full_scan(&ctx.stop_flag()); });
      case JOB_UPDATE_CHECK:
        return exchanges_.start([this](Worker::Context&) {
          if (cloud_check_updates() != 0) restart_ = true;
        });
      case JOB_COUNT:
        break;
    }
    return false;
  }

  // On the cloud worker: the heartbeat, what came of it for --status, and
  // the commands its reply brought handed to the commands worker (started
  // by the loop's next turn).
  void heartbeat() {
    HeartbeatOrders orders;
    const Exchange e = cloud_heartbeat(agent_stats(), &orders, static_cast<int>(kHeartbeatSeconds));
    if (!http_aborted()) presence_.heartbeat(wall_clock(), exchange_name(e));
    if (e != Exchange::accepted) return;
    next_heartbeat_s_ = orders.next_heartbeat_s;
    if (remote_take(orders.commands) > 0) wake();
    quarantine_report_if_changed();
  }

  DaemonPresence& presence_;  // what --status reads of this daemon
  Fd wake_;                 // readable when a worker has finished a job
  bool watching_ = false;   // the watches are in place
  std::uint64_t fleet_generation_ = 0;      // of the fleet policy last looked at
  std::vector<std::string> fleet_exclude_;  // the server's exclusions the watches follow
  DaemonSchedule schedule_;
  std::optional<std::vector<std::string>> rescan_;  // roots to rescan once the scan worker is free
  std::vector<std::string> deferred_;  // archives to scan once the scan worker is free
  std::atomic<bool> restart_{false};  // an engine update is in place
  Worker scans_;
  Worker exchanges_;
  Worker sender_;
  Worker remote_;  // runs the server's commands, one after another
  std::atomic<int> next_heartbeat_s_{0};  // the server's interval while commands wait, 0: none
  std::mutex gate_mu_;                     // guards gate_files_
  std::vector<std::string> gate_files_;    // refused or too large: to be scanned and answered
  std::unique_ptr<Gate> gate_;             // blocking, when realtime_mode=block is in force (goes first)
  Clock::time_point mode_saved_{};         // when report_mode() last wrote
};

// Ends the process: the ordinary way when every worker has stopped, at once
// otherwise (what they still do is local reading or an exchange already
// given up; every change of state they make is atomic on disk). The stop
// line comes after the exchanges are given up and is the last line the
// process logs.
int stop_daemon(Daemon& d, bool quiesced, bool idle) {
  if (!quiesced) idle = d.quiesce();
  log_last(LOG_LEVEL_INFO, "Halvern stopping");
  if (!idle) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  d.join();
  cloud_global_cleanup();
  return 0;
}

// After an engine update: run the new program in place of this one, once
// no other thread is left in the middle of anything. Returns only when no
// restart could be started, with whether the workers are idle.
bool restart_daemon(Daemon& d) {
  log_msg(LOG_LEVEL_INFO, "restarting after engine update");
  const bool idle = d.quiesce();
  if (std::getenv("INVOCATION_ID") != nullptr) {
    // The unit's own name: its alias (halvern) exists only while it is enabled.
    ::execl("/bin/systemctl", "systemctl", "restart", "ruvuvaro.service", static_cast<char*>(nullptr));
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
  if (path[0] != '\0') {
    const char* mode = g_foreground ? "--foreground" : "--daemon";
    ::execl(path, path, mode, static_cast<char*>(nullptr));
  }
  return idle;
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

void schedule_turn(DaemonSchedule& s, std::int64_t now, int scan_hours, const std::function<bool(DaemonJob)>& start) {
  for (const JobRule& rule : JOBS) {
    if (job_due(rule.job, s.stamp[rule.job], now, scan_hours) && start(rule.job)) s.stamp[rule.job] = now;
  }
}

int run_daemon() {
  install_signals();
  // One daemon for one data directory: a second would act on every event
  // twice and could sweep away the first one's update in progress.
  std::string why;
  std::optional<DaemonPresence> presence = DaemonPresence::claim(agent_paths(), wall_clock(), &why);
  if (!presence) {
    log_msg(LOG_LEVEL_ERR, "cannot start: %s", why.c_str());
    return 1;
  }
  cfg_load();
  agent_stats().load();
  update_sweep();  // what an update killed midway left
  rules_update_sweep();
  sig_write_default();
  sig_reload();
  rules_reload();
  log_msg(LOG_LEVEL_INFO, "Halvern %s starting (%d signatures)", AGENT_VERSION, sig_count());
  cloud_global_init();
  // The last policy a server sent holds until the server says otherwise.
  policy_apply(policy_stored(policy_current()));

  g_inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g_inotifyFd < 0) {
    log_msg(LOG_LEVEL_ERR, "inotify unavailable: %s", std::strerror(errno));
    return 1;
  }
  Daemon d(*presence);
  d.start();
  if (g_running && d.loop()) {
    bool idle = restart_daemon(d);
    return stop_daemon(d, true, idle);  // no restart could be started
  }
  return stop_daemon(d, false, false);
}
