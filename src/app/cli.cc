#include "app/cli.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>


#include "app/daemon.h"
#include "app/progress.h"
#include "app/quarantine_list.h"
#include "cloud/json.h"
#include "app/remote.h"
#include "app/response.h"
#include "app/scans.h"
#include "app/settings.h"
#include "app/status.h"
#include "cloud/cloud.h"
#include "cloud/report_sender.h"
#include "cloud/spool.h"
#include "cloud/update.h"
#include "cloud/update_install.h"
#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/process.h"
#include "cloud/fleet_policy.h"
#include "engine/allowlist.h"
#include "engine/exclusions.h"
#include "engine/rules.h"
#include "engine/scan_driver.h"
#include "engine/sha256.h"
#include "engine/signatures.h"
#include "quarantine/quarantine.h"
#include "state/config.h"
#include "state/health.h"
#include "state/stats.h"

namespace {

constexpr std::string_view kJsonOption = "--json";

// One JSON document on its own line, flushed at once (a script may read the
// lines of a long scan as they come).
void print_json_line(const std::string& json) {
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int cmd_version(int, char**) {
  std::printf("Halvern %s (linux)\n", AGENT_VERSION);
  return 0;
}

int cmd_status(int, char**) {
  std::fputs(status_text(status_figures(true)).c_str(), stdout);
  return 0;
}

// The same figures as one JSON object, whole values (not cut to the text's
// widths), null where the text shows a placeholder.
int cmd_status_json(int, char**) {
  const StatusFigures f = status_figures(true);
  JsonObject o;
  o.text("version", AGENT_VERSION)
      .text("platform", "linux")
      .text_or_null("server_url", f.server_url)
      .text_or_null("install_id", f.install_id)
      .text("signatures_version", f.sigs_version.empty() ? "0" : f.sigs_version)
      .number("signatures_loaded", f.sigs_loaded)
      .number("scanned", f.scanned)
      .number("detected", f.detected)
      .text_or_null("last_quick", f.stamps.last_quick)
      .text_or_null("last_full", f.stamps.last_full)
      .text("protection", protection_word(f.daemon))
      .text_or_null("protection_reason", protection_reason(f.daemon));
  const DaemonHealth& d = f.daemon;
  const bool known = d.error == 0 && d.running;
  if (d.error != 0) {
    o.null("daemon_running");
  } else {
    o.boolean("daemon_running", d.running);
  }
  if (known) {
    o.number("daemon_pid", d.pid).text_or_null("daemon_since", d.since != 0 ? status_time(d.since) : "");
    o.boolean("realtime", d.realtime).text_or_null("realtime_off", d.realtime_off);
    o.text_or_null("last_heartbeat", d.last_heartbeat != 0 ? status_time(d.last_heartbeat) : "")
        .text_or_null("heartbeat_outcome", d.heartbeat_outcome)
        .text_or_null("realtime_mode", d.mode);
    if (d.mode == "block") {
      o.number("blocked", static_cast<std::int64_t>(d.blocked))
          .number("allowed_on_timeout", static_cast<std::int64_t>(d.allowed_on_timeout))
          .number("cached_decisions", static_cast<std::int64_t>(d.cached));
    }
  } else {
    o.null("daemon_pid").null("daemon_since").null("realtime").null("realtime_off");
    o.null("last_heartbeat").null("heartbeat_outcome").null("realtime_mode");
  }
  o.number("reports_waiting", f.reports_waiting)
      .text_or_null("update_state", f.update_state)
      .number("allow_list_entries", f.allow_entries)
      .number("exclusions", f.exclusions)
      .text("heuristics", f.heuristics)
      .boolean("heuristics_from_server", f.heuristics_from_server)
      .text_or_null("fleet_policy_version", f.fleet_version)
      .number("fleet_allow_entries", f.fleet_allow)
      .number("fleet_exclusions", f.fleet_exclusions)
      .number("rule_files", f.rule_files);
  print_json_line(o.str());
  return 0;
}

// Whether `url` is an http:// or https:// URL naming a host (and, if it
// gives one, a port from 1 to 65535), with no blank or control byte.
bool is_server_url(std::string_view url) {
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() >= scheme.size() && strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) {
      rest = url.substr(scheme.size());
    }
  }
  if (rest.empty()) return false;
  for (unsigned char ch : url) {
    if (ch <= 0x20 || ch == 0x7f) return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {  // [IPv6]
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) port = after.substr(1);
    if (!after.empty() && port.empty()) return false;
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
  }
  return true;
}

// Stores the URL as typed, or says why it could not and exits 1: what is not
// an http or https URL with a host is refused, and so is a URL the agent
// would only use cut (a line break, more than CFG_VALUE_MAX bytes) rather
// than stored cut.
int cmd_set_server(int, char** argv) {
  const char* url = argv[2];
  const std::size_t len = std::strlen(url);
  char reason[AGENT_PATH_MAX + 128];
  if (std::strcspn(url, "\r\n") != len) {
    std::snprintf(reason, sizeof reason, "%s", "the URL holds a line break");
  } else if (len > CFG_VALUE_MAX) {
    std::snprintf(reason, sizeof reason, "the URL is longer than %zu bytes", CFG_VALUE_MAX);
  } else if (!is_server_url(url)) {
    std::snprintf(reason, sizeof reason, "%s",
                  "not an http:// or https:// URL with a host (such as http://server.example:8443)");
  } else if (int rc = cfg_set("server_url", url); rc != 0) {
    const bool denied = rc == -EACCES || rc == -EPERM;
    std::snprintf(reason, sizeof reason, "%s: %s%s", agent_paths().config.c_str(), std::strerror(-rc),
                  denied ? " (this command needs root)" : "");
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

// Writes a JSON line for each detection a command's scan handles.
class JsonLines : public ScanObserver {
 public:
  void detection_handled(const char* path, const Verdict& v, const DetectionOutcome& outcome) override {
    char hex[65] = "";
    if (v.digest_taken) sha256_hex(v.digest, hex);
    JsonObject o;
    o.text("type", "detection")
        .text("path", path)
        .text_or_null("member", v.member.c_str())
        .text("threat", v.threat)
        .text("verdict", verdict_kind_name(v.kind))
        .text("action", detection_action_text(outcome.action));
    if (v.kind == VerdictKind::rule) {
      // "Rule.<namespace>.<rule>": the rule is what follows the prefix.
      o.text("rule", v.threat + 5);
      if (v.rule_author[0] != '\0') o.text("rule_author", v.rule_author);
    }
    if (outcome.action == DetectionAction::quarantined && outcome.entry >= 0) {
      o.text("quarantine_id", std::to_string(outcome.entry));
    } else {
      o.null("quarantine_id");
    }
    o.text_or_null("sha256", hex);
    print_json_line(o.str());
  }
};

// The last line of a scan's JSON output.
void print_json_summary(const char* scan, const char* path, const ScanTally& tally) {
  JsonObject o;
  o.text("type", "summary").text("scan", scan);
  if (path != nullptr) o.text("path", path);
  o.number("files", tally.files).number("threats", tally.threats).number("errors", tally.errors);
  print_json_line(o.str());
}

int cmd_scan_quick(int, char**) {
  {
    ProgressLine progress;
    do_quick_scan(nullptr, &progress);
  }
  send_spooled_reports();
  return 0;
}

int cmd_scan_quick_json(int, char**) {
  JsonLines lines;
  print_json_summary("quick", nullptr, do_quick_scan(nullptr, &lines));
  send_spooled_reports();
  return 0;
}

int cmd_scan_full(int, char**) {
  {
    ProgressLine progress;
    do_full_scan(nullptr, &progress);
  }
  send_spooled_reports();
  return 0;
}

int cmd_scan_full_json(int, char**) {
  JsonLines lines;
  print_json_summary("full", nullptr, do_full_scan(nullptr, &lines));
  send_spooled_reports();
  return 0;
}

// The exit status of --scan: 2 when something could not be scanned and
// nothing was found (a scan that could not look is no clean result), else 0.
int scan_status(const ScanTally& tally) { return tally.errors > 0 && tally.threats == 0 ? 2 : 0; }

int cmd_scan(int, char** argv) {
  ScanTally tally;
  {
    ProgressLine progress;  // erased before the summary is printed
    tally = scan_path(argv[2], &progress);
  }
  if (tally.errors > 0) {
    std::printf("scanned %d, threats %d, errors %d\n", tally.files, tally.threats, tally.errors);
  } else {
    std::printf("scanned %d, threats %d\n", tally.files, tally.threats);
  }
  std::fflush(stdout);
  send_spooled_reports();
  return scan_status(tally);
}

int cmd_scan_json(int, char** argv) {
  JsonLines lines;
  const ScanTally tally = scan_path(argv[2], &lines);
  print_json_summary("path", argv[2], tally);
  send_spooled_reports();
  return scan_status(tally);
}

// One exchange with the server between the transport's set-up and clean-up;
// exit status 1 when it did not succeed.
int with_curl(Exchange (*exchange)()) {
  cloud_global_init();
  const Exchange result = exchange();
  cloud_global_cleanup();
  return result == Exchange::accepted ? 0 : 1;
}

int cmd_register(int, char**) { return with_curl(cloud_register); }

// The heartbeat, then the commands it brought, then whatever reports wait
// in the spool; says so when the server took it.
int cmd_heartbeat(int, char**) {
  const int status = with_curl([] {
    HeartbeatOrders orders;
    const Exchange result = cloud_heartbeat(agent_stats(), &orders);
    // The server's commands run here, before the spool is sent, so that
    // their results go with this run.
    remote_take(orders.commands);
    (void)remote_run(nullptr);
    if (result == Exchange::accepted) quarantine_report_if_changed();
    (void)cloud_send_reports();
    return result;
  });
  if (status == 0) {
    char base[AGENT_PATH_MAX];
    server_url(base, sizeof base);
    std::printf("heartbeat accepted by %s/\n", base);
  }
  return status;
}

int cmd_check_update(int, char**) {
  update_sweep();  // what an update killed midway left
  cloud_global_init();
  int updated = cloud_check_updates();
  cloud_global_cleanup();
  std::fputs(updated ? "engine updated\n" : "no engine update\n", stdout);
  return 0;
}

int cmd_quarantine_list(int, char**) { return quarantine_print_list() ? 0 : 1; }

int cmd_quarantine_list_json(int, char**) {
  print_json_line(quarantine_list_json());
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
  int (*run_json)(int argc, char** argv) = nullptr;  // its --json form, if it has one
};

// Matched in order, by exact comparison of the whole first argument.
constexpr Command COMMANDS[] = {
    {"--daemon", 0, cmd_daemon},
    {"--foreground", 0, cmd_foreground},
    {"--version", 0, cmd_version},
    {"--status", 0, cmd_status, cmd_status_json},
    {"--scan-quick", 0, cmd_scan_quick, cmd_scan_quick_json},
    {"--scan-full", 0, cmd_scan_full, cmd_scan_full_json},
    {"--scan", 1, cmd_scan, cmd_scan_json},
    {"--set-server", 1, cmd_set_server},
    {"--register", 0, cmd_register},
    {"--heartbeat", 0, cmd_heartbeat},
    {"--check-update", 0, cmd_check_update},
    {"--quarantine-list", 0, cmd_quarantine_list, cmd_quarantine_list_json},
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
  // --json before the command: taken out, so the command is the first
  // argument again (the program's name stays in front).
  std::vector<char*> args(argv, argv + argc);
  bool json = false;
  if (argc > 1 && std::string_view(argv[1]) == kJsonOption) {
    json = true;
    args.erase(args.begin() + 1);
    argc = static_cast<int>(args.size());
    argv = args.data();
  }
  agent_paths_use(AgentPaths::from_environment());
  make_agent_dirs(agent_paths());

  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (json && (cmd == "--foreground" || cmd == "--daemon")) cmd = "";  // no JSON form: the usage text
  if ((argc > 1 || json) && cmd != "--foreground" && cmd != "--daemon") g_foreground = 1;
  if (!g_foreground) openlog(AGENT_NAME, LOG_PID, LOG_DAEMON);

  // Temporary files of writers that died (a kill in the middle of a save)
  // are removed before anything is loaded.
  cfg_sweep();
  agent_stats().sweep();
  for (const std::string& state :
       {agent_paths().data + "/" + SIG_INDEX_NAME, agent_paths().allow, scan_cache_path(), agent_paths().commands,
        agent_paths().fleet_policy}) {
    sweep_temp_files_beside(state.c_str());
  }
  cfg_load();
  settings_apply();
  agent_stats().load();
  sig_init();
  exclusions_load();
  fleet_policy_load();  // the server's lists and rule, beside the local ones
  // Only the commands that scan compile or load the pattern rules.
  if (cmd == "--scan" || cmd == "--scan-quick" || cmd == "--scan-full") rules_reload();

  if (argc < 2) {
    usage(prog);
    return 1;
  }
  for (const Command& c : COMMANDS) {
    if (c.option != cmd) continue;
    if (argc < 2 + c.args) break;  // a command without its argument
    // --json after the command's arguments; anything else after them is
    // ignored, as it always was.
    if (c.run_json != nullptr && argc > 2 + c.args && std::string_view(argv[2 + c.args]) == kJsonOption) json = true;
    if (!json) return c.run(argc, argv);
    if (c.run_json == nullptr) break;  // a command without a JSON form
    return c.run_json(argc, argv);
  }
  usage(prog);
  return 1;
}
