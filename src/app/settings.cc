#include "app/settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "engine/trust.h"
#include "quarantine/store.h"
#include "state/config.h"

HeuristicsRule g_heuristicsRule = HeuristicsRule::arrivals;

namespace {

constexpr HeuristicsRule kRules[] = {HeuristicsRule::arrivals, HeuristicsRule::everywhere, HeuristicsRule::report};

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
  return "arrivals";
}

void settings_apply() {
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

  g_quarBudget = 0;
  const char* mb = cfg_get("quarantine_max_mb");
  if (mb[0] != '\0') {
    // Whole MiB, and few enough that the bytes fit in 64 bits.
    const std::size_t len = std::strlen(mb);
    if (std::strspn(mb, "0123456789") == len && len <= 12) {
      g_quarBudget = std::strtoull(mb, nullptr, 10) * 1024 * 1024;
    } else {
      log_msg(LOG_LEVEL_WARN, "config: quarantine_max_mb=%s is not a number of MiB; using 10 %% of its file system", mb);
    }
  }
}
