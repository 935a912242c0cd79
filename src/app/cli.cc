#include "app/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>


#include "app/daemon.h"
#include "app/response.h"
#include "app/scans.h"
#include "app/settings.h"
#include "cloud/cloud.h"
#include "cloud/report_sender.h"
#include "cloud/update.h"
#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "engine/allowlist.h"
#include "engine/exclusions.h"
#include "engine/scan_driver.h"
#include "engine/signatures.h"
#include "quarantine/quarantine.h"
#include "state/config.h"
#include "state/stats.h"

namespace {

int cmd_version(int, char**) {
  std::printf("Halvern %s (linux)\n", AGENT_VERSION);
  return 0;
}

// Copies at most size-1 characters of a setting into `buf`, or `fallback`
// when the setting is empty.
const char* bounded(const char* value, char* buf, std::size_t size, const char* fallback) {
  if (value[0] == '\0') return fallback;
  std::snprintf(buf, size, "%s", value);
  return buf;
}

int cmd_status(int, char**) {
  cfg_load();
  stats_load();
  char server[512], install[64], sigver[32];
  std::printf("Halvern %s (linux)\n", AGENT_VERSION);
  std::printf("Server:    %s\n", bounded(cfg_get("server_url"), server, sizeof server, "(not set)"));
  std::printf("Install:   %s\n", bounded(cfg_get("install_id"), install, sizeof install, "(not registered)"));
  std::printf("Signatures: v%s (%d loaded)\n", bounded(cfg_get("sigs_version"), sigver, sizeof sigver, "0"),
              sig_count());
  std::printf("Scanned:   %" PRId64 " files   Detected: %" PRId64 " threats\n", g_scanned.load(),
              g_detected.load());
  const ScanStamps stamps = stats_stamps();
  std::printf("Last quick: %s   Last full: %s\n", stamps.last_quick.empty() ? "never" : stamps.last_quick.c_str(),
              stamps.last_full.empty() ? "never" : stamps.last_full.c_str());
  std::printf("Protection: %s\n", "ACTIVE");
  allow_load();
  std::printf("Allow-list: %d entries\n", allow_count());
  std::printf("Exclusions: %d paths\n", exclusion_count());
  std::printf("Heuristics: %s\n", heuristics_rule_name(g_heuristicsRule));
  return 0;
}

// Stores the URL as typed, or says why it could not and exits 1: a URL the
// agent would only use cut (a line break, more than CFG_VALUE_MAX bytes) is
// refused rather than stored cut.
int cmd_set_server(int, char** argv) {
  const char* url = argv[2];
  const std::size_t len = std::strlen(url);
  char reason[128];
  if (std::strcspn(url, "\r\n") != len) {
    std::snprintf(reason, sizeof reason, "%s", "the URL holds a line break");
  } else if (len > CFG_VALUE_MAX) {
    std::snprintf(reason, sizeof reason, "the URL is longer than %zu bytes", CFG_VALUE_MAX);
  } else if (int rc = cfg_set("server_url", url); rc != 0) {
    std::snprintf(reason, sizeof reason, "%s", std::strerror(-rc));
  } else {
    std::printf("server URL set to %s\n", url);
    return 0;
  }
  std::printf("could not store server URL: %s\n", reason);
  return 1;
}

// Detaches from the caller (fork, setsid, fork again) and runs the daemon in
// the grandchild. The two parents return 0; a failed step returns 1.
int cmd_daemon(int, char**) {
  pid_t pid = ::fork();
  if (pid != 0) return pid < 0 ? 1 : 0;
  if (::setsid() < 0) return 1;
  pid = ::fork();
  if (pid != 0) return pid < 0 ? 1 : 0;
  ::umask(027);
  if (::chdir("/") != 0) return 1;
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  return run_daemon();
}

int cmd_foreground(int, char**) {
  g_foreground = 1;
  return run_daemon();
}

// After a command's scan: one try at delivering the reports it spooled (and
// whatever waits before them), as the daemon's sender would.
void send_spooled_reports() {
  if (cloud_reports_spooled() == 0) return;
  cloud_global_init();
  (void)cloud_send_reports();
  cloud_global_cleanup();
}

int cmd_scan_quick(int, char**) {
  do_quick_scan();
  send_spooled_reports();
  return 0;
}

int cmd_scan_full(int, char**) {
  do_full_scan();
  send_spooled_reports();
  return 0;
}

// A directory is walked; anything else, a link to a directory included, is
// scanned as one file. An excluded path is not scanned at all.
int cmd_scan(int, char** argv) {
  const char* path = argv[2];
  ScanTally tally;
  DetectionResponse response;
  struct stat st;
  if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    ScanSession session;
    session.use_cache(scan_cache_path());
    scan_tree(path, tally, response, session);
    session.save_cache();
  } else if (const std::string canonical = canonical_path(path); canonical.empty() || !path_excluded(canonical)) {
    scan_one_file(path, tally, response, ScanSession());
  }
  // Every file counted reaches the statistics, not only those counted
  // before the last detection.
  stats_save();
  std::printf("scanned %d, threats %d\n", tally.files, tally.threats);
  std::fflush(stdout);
  send_spooled_reports();
  return 0;
}

// One exchange with the server between the transport's set-up and clean-up;
// exit status 1 when it did not succeed.
int with_curl(int (*exchange)()) {
  cloud_global_init();
  int result = exchange();
  cloud_global_cleanup();
  return result == 0 ? 0 : 1;
}

int cmd_register(int, char**) { return with_curl(cloud_register); }

// The heartbeat, then whatever reports wait in the spool.
int cmd_heartbeat(int, char**) {
  return with_curl([] {
    int result = cloud_heartbeat();
    (void)cloud_send_reports();
    return result;
  });
}

int cmd_check_update(int, char**) {
  update_sweep();  // what an update killed midway left
  cloud_global_init();
  int updated = cloud_check_updates();
  cloud_global_cleanup();
  std::fputs(updated ? "engine updated\n" : "no engine update\n", stdout);
  return 0;
}

int cmd_quarantine_list(int, char**) {
  quarantine_list();
  return 0;
}

int cmd_quarantine_restore(int, char** argv) {
  quarantine_restore(argv[2]);
  return 0;
}

int cmd_quarantine_allow(int, char** argv) {
  quarantine_allow(argv[2]);
  return 0;
}

int cmd_quarantine_delete(int, char** argv) {
  quarantine_delete(argv[2]);
  return 0;
}

struct Command {
  std::string_view option;
  int args;  // arguments the command needs after the option
  int (*run)(int argc, char** argv);
};

// Matched in order, by exact comparison of the whole first argument.
constexpr Command COMMANDS[] = {
    {"--daemon", 0, cmd_daemon},
    {"--foreground", 0, cmd_foreground},
    {"--version", 0, cmd_version},
    {"--status", 0, cmd_status},
    {"--scan-quick", 0, cmd_scan_quick},
    {"--scan-full", 0, cmd_scan_full},
    {"--scan", 1, cmd_scan},
    {"--set-server", 1, cmd_set_server},
    {"--register", 0, cmd_register},
    {"--heartbeat", 0, cmd_heartbeat},
    {"--check-update", 0, cmd_check_update},
    {"--quarantine-list", 0, cmd_quarantine_list},
    {"--quarantine-restore", 1, cmd_quarantine_restore},
    {"--quarantine-delete", 1, cmd_quarantine_delete},
    {"--quarantine-allow", 1, cmd_quarantine_allow},
};

}  // namespace

void usage(const char* prog) {
  std::printf("Halvern %s for Linux\n", AGENT_VERSION);
  std::printf("usage: %s [command]\n", prog);
  std::fputs(
      "  --daemon                 run as background daemon\n"
      "  --foreground             run in foreground (systemd / debugging)\n"
      "  --version                print version\n"
      "  --status                 show protection status\n"
      "  --scan-quick             scan temp + downloads + desktop now\n"
      "  --scan-full              scan home dirs + common locations now\n"
      "  --scan <path>            scan one file or directory\n"
      "  --register               register / re-register with the server\n"
      "  --heartbeat              send one heartbeat now\n"
      "  --check-update           check for engine + signature updates\n"
      "  --set-server <url>       set the server URL\n"
      "  --quarantine-list        list quarantined files\n"
      "  --quarantine-restore <id>\n"
      "  --quarantine-delete <id>\n"
      "  --quarantine-allow <id>\n",
      stdout);
}

int agent_main(int argc, char** argv) {
  const char* prog = argc > 0 ? argv[0] : "ruvuvaro";
  agent_paths_init();
  mkdirs();

  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (argc > 1 && cmd != "--foreground" && cmd != "--daemon") g_foreground = 1;
  if (!g_foreground) openlog(AGENT_NAME, LOG_PID, LOG_DAEMON);

  // Temporary files of writers that died (a kill in the middle of a save)
  // are removed before anything is loaded.
  cfg_sweep();
  stats_sweep();
  for (const std::string& state : {std::string(g_dataDir) + "/" + SIG_INDEX_NAME, std::string(g_allowFile),
                                   scan_cache_path()}) {
    sweep_temp_files_beside(state.c_str());
  }
  cfg_load();
  settings_apply();
  stats_load();
  sig_init();
  exclusions_load();

  if (argc < 2) {
    usage(prog);
    return 1;
  }
  for (const Command& c : COMMANDS) {
    if (c.option != cmd) continue;
    if (argc < 2 + c.args) break;  // a command without its argument
    return c.run(argc, argv);
  }
  usage(prog);
  return 1;
}
