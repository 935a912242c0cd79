#include "app/status.h"

#include <cinttypes>
#include <cstdio>

#include "app/settings.h"
#include "core/agent.h"
#include "engine/allowlist.h"
#include "engine/exclusions.h"
#include "engine/signatures.h"
#include "state/config.h"

namespace {

// At most size-1 characters of a setting, or `fallback` when it is empty.
std::string bounded(const std::string& value, std::size_t size, const char* fallback) {
  if (value.empty()) return fallback;
  return value.substr(0, size - 1);
}

// printf into a string, for the fixed lines below.
template <typename... Args>
std::string line(const char* format, Args... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace

StatusFigures status_figures(bool reload) {
  if (reload) {
    cfg_load();
    agent_stats().load();
    allow_load();
  }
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
  out += line("Protection: %s\n", "ACTIVE");
  out += line("Allow-list: %d entries\n", f.allow_entries);
  out += line("Exclusions: %d paths\n", f.exclusions);
  out += line("Heuristics: %s\n", f.heuristics);
  return out;
}
