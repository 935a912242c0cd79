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
#include "app/response.h"
#include "app/scans.h"
#include "app/settings.h"
#include "cloud/cloud.h"
#include "cloud/report_sender.h"
#include "cloud/spool.h"
#include "cloud/update.h"
#include "cloud/update_install.h"
#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/process.h"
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

// Copies at most size-1 characters of a setting into `buf`, or `fallback`
// when the setting is empty.
const char* bounded(const char* value, char* buf, std::size_t size, const char* fallback) {
  if (value[0] == '\0') return fallback;
  std::snprintf(buf, size, "%s", value);
  return buf;
}

// Every figure --status shows, read afresh.
struct StatusFigures {
  std::string server_url, install_id, sigs_version;
  int sigs_loaded = 0;
  std::int64_t scanned = 0, detected = 0;
  ScanStamps stamps;
  int allow_entries = 0, exclusions = 0;
  int rule_files = 0;  // rule sources installed, counted, never compiled here
  const char* heuristics = "";
  DaemonHealth daemon;
  std::int64_t reports_waiting = 0;
  std::string update_state;
};

// "2026-12-13 08:00:00 UTC".
std::string utc_text(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  char buf[40];
  if (gmtime_r(&tt, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return "?";
  return buf;
}

// "ACTIVE", "INACTIVE" (the daemon is known not to protect) or "UNKNOWN"
// (its files could not be read).
const char* protection_word(const DaemonHealth& h) {
  if (h.error != 0) return "UNKNOWN";
  return h.protected_now() ? "ACTIVE" : "INACTIVE";
}

// Why not ACTIVE, for the text and the JSON: the daemon's files it could
// not read are named, with what to do.
std::string protection_reason(const DaemonHealth& h) {
  if (h.error == 0) return h.reason();
  std::string why = "cannot read " + agent_paths().daemon_pid + ": " + std::strerror(h.error);
  if ((h.error == EACCES || h.error == EPERM) && ::geteuid() != 0) why += "; this command needs root";
  return why;
}

StatusFigures status_figures() {
  cfg_load();
  agent_stats().load();
  allow_load();
  StatusFigures f;
  f.server_url = cfg_get("server_url");
  f.install_id = cfg_get("install_id");
  f.sigs_version = cfg_get("sigs_version");
  f.sigs_loaded = sig_count();
  f.scanned = agent_stats().scanned();
  f.detected = agent_stats().detected();
  f.stamps = agent_stats().stamps();
  f.allow_entries = allow_count();
  f.exclusions = exclusion_count();
  f.heuristics = heuristics_rule_name(g_heuristicsRule);
  f.daemon = read_daemon_health(agent_paths());
  f.reports_waiting = static_cast<std::int64_t>(agent_spool().size());
  f.update_state = cfg_get(UPDATE_STATE_KEY);
  f.rule_files = rules_source_files(rules_dir().c_str());
  return f;
}

int cmd_status(int, char**) {
  const StatusFigures f = status_figures();
  char server[512], install[64], sigver[32];
  std::printf("Halvern %s (linux)\n", AGENT_VERSION);
  std::printf("Server:    %s\n", bounded(f.server_url.c_str(), server, sizeof server, "(not set)"));
  std::printf("Install:   %s\n", bounded(f.install_id.c_str(), install, sizeof install, "(not registered)"));
  std::printf("Signatures: v%s (%d loaded)\n", bounded(f.sigs_version.c_str(), sigver, sizeof sigver, "0"),
              f.sigs_loaded);
  std::printf("Scanned:   %" PRId64 " files   Detected: %" PRId64 " threats\n", f.scanned, f.detected);
  std::printf("Last quick: %s   Last full: %s\n", f.stamps.last_quick.empty() ? "never" : f.stamps.last_quick.c_str(),
              f.stamps.last_full.empty() ? "never" : f.stamps.last_full.c_str());
  const DaemonHealth& d = f.daemon;
  const std::string reason = protection_reason(d);
  std::printf("Protection: %s%s%s%s\n", protection_word(d), reason.empty() ? "" : " (", reason.c_str(),
              reason.empty() ? "" : ")");
  if (d.error != 0) {
    std::printf("Daemon:    unknown\n");
  } else if (!d.running) {
    std::printf("Daemon:    not running\n");
  } else {
    std::printf("Daemon:    running (pid %d, since %s)\n", d.pid, d.since != 0 ? utc_text(d.since).c_str() : "?");
  }
  if (!d.running || d.error != 0) {
    std::printf("Realtime:  unknown\nHeartbeat: unknown\n");
  } else {
    std::printf("Realtime:  %s%s%s%s\n", d.realtime ? "on" : "off", d.realtime ? "" : " (", d.realtime_off.c_str(),
                d.realtime ? "" : ")");
    if (d.last_heartbeat == 0) {
      std::printf("Heartbeat: none since the daemon started\n");
    } else {
      std::printf("Heartbeat: %s, %s\n", utc_text(d.last_heartbeat).c_str(), d.heartbeat_outcome.c_str());
    }
  }
  std::printf("Reports waiting: %" PRId64 "\n", f.reports_waiting);
  std::printf("Update:    %s\n", f.update_state.empty() ? "never checked" : f.update_state.c_str());
  std::printf("Allow-list: %d entries\n", f.allow_entries);
  std::printf("Exclusions: %d paths\n", f.exclusions);
  std::printf("Heuristics: %s\n", f.heuristics);
  std::printf("Rules:     %d files\n", f.rule_files);
  return 0;
}

// The same figures as one JSON object, whole values (not cut to the text's
// widths), null where the text shows a placeholder.
int cmd_status_json(int, char**) {
  const StatusFigures f = status_figures();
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
    o.number("daemon_pid", d.pid).text_or_null("daemon_since", d.since != 0 ? utc_text(d.since) : "");
    o.boolean("realtime", d.realtime).text_or_null("realtime_off", d.realtime_off);
    o.text_or_null("last_heartbeat", d.last_heartbeat != 0 ? utc_text(d.last_heartbeat) : "")
        .text_or_null("heartbeat_outcome", d.heartbeat_outcome);
  } else {
    o.null("daemon_pid").null("daemon_since").null("realtime").null("realtime_off");
    o.null("last_heartbeat").null("heartbeat_outcome");
  }
  o.number("reports_waiting", f.reports_waiting)
      .text_or_null("update_state", f.update_state)
      .number("allow_list_entries", f.allow_entries)
      .number("exclusions", f.exclusions)
      .text("heuristics", f.heuristics)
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

// Why the path given to --scan cannot be scanned at all (it is missing, is
// neither a directory nor a regular file, or cannot be opened), or empty
// when it can. A link is not followed, so it is named as one.
std::string unscannable(const char* path, bool& directory) {
  struct stat st;
  if (::lstat(path, &st) != 0) return std::strerror(errno);
  directory = S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link, which is not followed (scan what it points to)";
  if (!directory && !S_ISREG(st.st_mode)) return "not a regular file or a directory";
  Fd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  if (!fd) return std::strerror(errno);
  return std::string();
}

// The exit status of --scan: 2 when something could not be scanned and
// nothing was found (a scan that could not look is no clean result), else 0.
int scan_status(const ScanTally& tally) { return tally.errors > 0 && tally.threats == 0 ? 2 : 0; }

// A directory is walked; a regular file is scanned as one file. A path that
// cannot be scanned at all is said so on standard error ("cannot scan
// <path>: <reason>"), counted as one error and nothing else; an excluded
// path is not scanned at all.
ScanTally scan_path(const char* path, ScanObserver* observer) {
  ScanTally tally;
  bool directory = false;
  if (const std::string why = unscannable(path, directory); !why.empty()) {
    std::fprintf(stderr, "cannot scan %s: %s\n", path, why.c_str());
    tally.errors = 1;
    return tally;
  }
  if (const std::string canonical = canonical_path(path); !canonical.empty() && path_excluded(canonical)) {
    log_msg(LOG_LEVEL_INFO, "not scanned: %s is excluded (%s)", path, agent_paths().exclude.c_str());
    return tally;
  }
  DetectionResponse response(nullptr, observer);
  if (directory) {
    ScanSession session;
    session.use_cache(scan_cache_path());
    // A command's walk may use every CPU it is allowed.
    session.threads = usable_cpus();
    scan_tree(path, tally, response, session);
    session.save_cache();
  } else {
    scan_one_file(path, tally, response, ScanSession());
  }
  // Every file counted reaches the statistics, not only those counted
  // before the last detection; a scan that met no file changed nothing.
  if (tally.files > 0) agent_stats().save();
  return tally;
}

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

// The heartbeat, then whatever reports wait in the spool; says so when the
// server took it.
int cmd_heartbeat(int, char**) {
  const int status = with_curl([] {
    const Exchange result = cloud_heartbeat();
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
  for (const std::string& state : {agent_paths().data + "/" + SIG_INDEX_NAME, agent_paths().allow, scan_cache_path()}) {
    sweep_temp_files_beside(state.c_str());
  }
  cfg_load();
  settings_apply();
  agent_stats().load();
  sig_init();
  exclusions_load();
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
