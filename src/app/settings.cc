/*
 * Turns configuration values into settings shared by the whole process. settings_apply resets each
 * one to its default, overrides it from cfg_get, and warns about values it cannot use.
 * heuristics_rule_in_force lets a rule set by the server win over the local one at every call.
 */
#include "app/settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cloud/fleet_policy.h"
#include "core/log.h"
#include "engine/archive.h"
#include "engine/trust.h"
#include "quarantine/store.h"
#include "state/config.h"

HeuristicsRule g_heuristicsRule = HeuristicsRule::arrivals;
BlockSettings g_block;

namespace {

constexpr HeuristicsRule kRules[] = {HeuristicsRule::arrivals, HeuristicsRule::everywhere, HeuristicsRule::report};

// A positive whole number of at most 12 digits from the setting `key`, or
// `fallback` when it is empty or anything else (with a warning).
std::uint64_t positive_setting(const char* key, std::uint64_t fallback) {
  const char* v = cfg_get(key);
  if (v[0] == '\0') return fallback;
  const std::size_t len = std::strlen(v);
  // Digits only, and at most 12 of them, so scaling by 1<<20 or by 1000 stays within 64 bits. A
  // zero falls back like any other bad value.
  if (std::strspn(v, "0123456789") == len && len <= 12) {
    const std::uint64_t n = std::strtoull(v, nullptr, 10);
    if (n > 0) return n;
  }
  log_msg(LOG_LEVEL_WARN, "config: %s=%s is not a positive whole number; using %llu", key, v,
          static_cast<unsigned long long>(fallback));
  return fallback;
}

}  // namespace

const char* heuristics_rule_name(HeuristicsRule rule) {
  switch (rule) {
    case HeuristicsRule::arrivals:
      return "arrivals";
    case HeuristicsRule::everywhere:
      return "everywhere";
    case HeuristicsRule::report:
      return "report";
  }
  // A value outside the enum is named as the default.
  return "arrivals";
}

HeuristicsRule heuristics_rule_in_force() {
  const std::string fleet = fleet_heuristics();
  for (HeuristicsRule r : kRules) {
    // An empty or unknown fleet value matches no name, so the local rule applies.
    if (fleet == heuristics_rule_name(r)) return r;
  }
  return g_heuristicsRule;
}

void settings_apply() {
  // Reset first, so that an unknown value ends up as arrivals and not as an earlier setting.
  g_heuristicsRule = HeuristicsRule::arrivals;
  const char* rule = cfg_get("heuristics");
  if (rule[0] != '\0') {
    bool known = false;
    for (HeuristicsRule r : kRules) {
      if (std::strcmp(rule, heuristics_rule_name(r)) == 0) {
        g_heuristicsRule = r;
        known = true;
      }
    }
    if (!known) log_msg(LOG_LEVEL_WARN, "config: heuristics=%s is not arrivals, everywhere or report; using arrivals", rule);
  }
  trust_set_admindir(cfg_get("dpkg_admindir"));

  const ArchiveLimits defaults;
  ArchiveLimits archive;
  archive.max_members = positive_setting("archive_max_members", defaults.max_members);
  // Set in MiB and stored in bytes: archive_max_mb=5 gives 5 << 20 = 5242880. The default is
  // shifted down first, so it comes back unchanged.
  archive.max_bytes = positive_setting("archive_max_mb", defaults.max_bytes >> 20) << 20;
  archive.max_ratio = positive_setting("archive_max_ratio", defaults.max_ratio);
  // Seconds in the file, milliseconds in the limits: archive_max_seconds=3 gives 3000.
  archive.max_ms = positive_setting("archive_max_seconds", defaults.max_ms / 1000) * 1000;
  archive_set_limits(archive);

  g_block = BlockSettings();
  const char* mode = cfg_get("realtime_mode");
  if (std::strcmp(mode, "block") == 0) {
    g_block.mode = RealtimeMode::block;
  } else if (mode[0] != '\0' && std::strcmp(mode, "notify") != 0) {
    log_msg(LOG_LEVEL_WARN, "config: realtime_mode=%s is not notify or block; using notify", mode);
  }
  g_block.timeout_ms = positive_setting("block_timeout_ms", g_block.timeout_ms);
  g_block.max_mb = positive_setting("block_max_mb", g_block.max_mb);

  g_quarBudget = 0;
  const char* mb = cfg_get("quarantine_max_mb");
  if (mb[0] != '\0') {
    // Whole MiB, and few enough that the bytes fit in 64 bits.
    const std::size_t len = std::strlen(mb);
    if (std::strspn(mb, "0123456789") == len && len <= 12) {
      // Twelve digits times 1048576 stay below 2^64. A value of "0" gives a budget of 0, the same
      // as an empty setting.
      g_quarBudget = std::strtoull(mb, nullptr, 10) * 1024 * 1024;
    } else {
      log_msg(LOG_LEVEL_WARN, "config: quarantine_max_mb=%s is not a number of MiB; using 10 %% of its file system", mb);
    }
  }
}
