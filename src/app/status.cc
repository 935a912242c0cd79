/*
 * Gathers the agent's state into a StatusFigures record and renders it as the fixed text of a
 * status report. status_figures reads configuration values, statistics, fleet policy, daemon
 * health and spool size in one pass. status_text only formats that record, working out the
 * protection word and reason from the daemon health it holds. This lets the two be called
 * separately, as the remote status command does.
 */
#include "app/status.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/settings.h"
#include "cloud/spool.h"
#include "cloud/update.h"
#include "core/agent.h"
#include "engine/allowlist.h"
#include "cloud/fleet_policy.h"
#include "engine/exclusions.h"
#include "engine/rules.h"
#include "engine/signatures.h"
#include "state/config.h"

namespace {

// At most size-1 characters of a setting, or `fallback` when it is empty.
std::string bounded(const std::string& value, std::size_t size, const char* fallback) {
  if (value.empty()) return fallback;
  // Cuts to size-1 characters: a server_url of 600 characters shows only its first 511.
  return value.substr(0, size - 1);
}

// printf into a string, for the fixed lines below.
template <typename... Args>
std::string line(const char* format, Args... args) {
  // snprintf cuts any output past 1023 characters and always ends the buffer with a NUL.
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace

std::string status_time(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  char buf[40];
  // A time that gmtime_r cannot convert, or whose text does not fit the buffer, is shown as "?".
  if (gmtime_r(&tt, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return "?";
  return buf;
}

const char* protection_word(const DaemonHealth& h) {
  // A daemon health that could not be read shows as UNKNOWN, not INACTIVE.
  if (h.error != 0) return "UNKNOWN";
  return h.protected_now() ? "ACTIVE" : "INACTIVE";
}

std::string protection_reason(const DaemonHealth& h) {
  if (h.error == 0) return h.reason();
  std::string why = "cannot read " + agent_paths().daemon_pid + ": " + std::strerror(h.error);
  // The root hint is added only for a permission error when the caller is not root.
  if ((h.error == EACCES || h.error == EPERM) && ::geteuid() != 0) why += "; this command needs root";
  return why;
}

StatusFigures status_figures(bool reload) {
  // The start-up of every command read the configuration and the
  // statistics a moment ago: reading them again only made --status slower.
  if (reload) allow_load();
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
  f.heuristics = heuristics_rule_name(heuristics_rule_in_force());
  const FleetPolicyLists fleet = fleet_policy_current();
  // Marked as set by the server whenever the fleet policy holds any non-empty heuristics value.
  f.heuristics_from_server = !fleet.heuristics.empty();
  f.fleet_version = fleet.version;
  f.fleet_allow = static_cast<int>(fleet.allow.size());
  f.fleet_exclusions = static_cast<int>(fleet.exclude.size());
  f.daemon = read_daemon_health(agent_paths());
  f.reports_waiting = static_cast<std::int64_t>(agent_spool().size());
  f.update_state = cfg_get(UPDATE_STATE_KEY);
  f.rule_files = rules_source_files(rules_dir().c_str());
  return f;
}

std::string status_text(const StatusFigures& f) {
  std::string out = line("Halvern %s (linux)\n", AGENT_VERSION);
  out += line("Server:    %s\n", bounded(f.server_url, 512, "(not set)").c_str());
  out += line("Install:   %s\n", bounded(f.install_id, 64, "(not registered)").c_str());
  out += line("Signatures: v%s (%d loaded)\n", bounded(f.sigs_version, 32, "0").c_str(), f.sigs_loaded);
  out += line("Scanned:   %" PRId64 " files   Detected: %" PRId64 " threats\n", f.scanned, f.detected);
  out += line("Last quick: %s   Last full: %s\n", f.stamps.last_quick.empty() ? "never" : f.stamps.last_quick.c_str(),
              f.stamps.last_full.empty() ? "never" : f.stamps.last_full.c_str());
  const DaemonHealth& d = f.daemon;
  const std::string reason = protection_reason(d);
  // ACTIVE says how: "ACTIVE (block)" when execs and opens are judged first.
  const std::string how = reason.empty() && d.protected_now() && d.mode == "block" ? " (block)" : "";
  out += std::string("Protection: ") + protection_word(d) + (reason.empty() ? how : " (" + reason + ")") + "\n";
  if (d.error != 0) {
    out += "Daemon:    unknown\n";
  } else if (!d.running) {
    out += "Daemon:    not running\n";
  } else {
    out += line("Daemon:    running (pid %d, since %s)\n", d.pid, d.since != 0 ? status_time(d.since).c_str() : "?");
  }
  // Realtime and heartbeat are known only from a daemon that is running and whose health could be
  // read.
  if (!d.running || d.error != 0) {
    out += "Realtime:  unknown\nHeartbeat: unknown\n";
  } else {
    out += std::string("Realtime:  ") + (d.realtime ? "on" : "off (" + d.realtime_off + ")");
    if (d.realtime && d.mode == "block") {
      out += line(", blocking: %llu refused, %llu let through at the time limit, %llu from the cache",
                  static_cast<unsigned long long>(d.blocked), static_cast<unsigned long long>(d.allowed_on_timeout),
                  static_cast<unsigned long long>(d.cached));
    }
    out += "\n";
    // A last_heartbeat of 0 means no heartbeat was recorded since the daemon started.
    out += d.last_heartbeat == 0 ? std::string("Heartbeat: none since the daemon started\n")
                                 : "Heartbeat: " + status_time(d.last_heartbeat) + ", " + d.heartbeat_outcome + "\n";
  }
  out += line("Reports waiting: %" PRId64 "\n", f.reports_waiting);
  out += "Update:    " + (f.update_state.empty() ? std::string("never checked") : f.update_state) + "\n";
  out += line("Allow-list: %d entries\n", f.allow_entries);
  out += line("Exclusions: %d paths\n", f.exclusions);
  out += line("Heuristics: %s%s\n", f.heuristics, f.heuristics_from_server ? " (set by the server)" : "");
  // An empty fleet version means no policy was ever received.
  if (f.fleet_version.empty()) {
    out += "Fleet policy: none received\n";
  } else {
    out += line("Fleet policy: version %s, %d allowed, %d excluded\n", bounded(f.fleet_version, 64, "").c_str(),
                f.fleet_allow, f.fleet_exclusions);
  }
  out += line("Rules:     %d files\n", f.rule_files);
  return out;
}
