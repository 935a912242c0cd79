#include "app/settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "quarantine/quarantine.h"
#include "state/config.h"

void settings_apply() {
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
