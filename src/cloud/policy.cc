#include "cloud/policy.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/json.h"
#include "state/config.h"

namespace {

// The policy in force; each half on its own, as the daemon reads them.
std::atomic<bool> s_realtime{true};
std::atomic<int> s_scanHours{POLICY_DEFAULT_SCAN_HOURS};

}  // namespace

int policy_scan_hours(std::int64_t hours) {
  if (hours <= 0 || hours > POLICY_MAX_SCAN_HOURS) return POLICY_DEFAULT_SCAN_HOURS;
  return static_cast<int>(hours);
}

ServerPolicy policy_from_reply(const char* reply) {
  ServerPolicy p;
  // Realtime monitoring goes off only when the reply says so explicitly.
  p.realtime = json_get_bool(reply, "policy_realtime") == 1 || std::strstr(reply, "policy_realtime") == nullptr;
  p.scan_hours = policy_scan_hours(json_get_long(reply, "policy_scan_hours"));
  return p;
}

ServerPolicy policy_stored(const ServerPolicy& fallback) {
  ServerPolicy p = fallback;
  const char* realtime = cfg_get("realtime");
  if (realtime[0] != '\0') p.realtime = std::strcmp(realtime, "0") != 0;
  const char* hours = cfg_get("scan_hours");
  if (hours[0] != '\0') {
    errno = 0;
    long long h = std::strtoll(hours, nullptr, 10);  // saturates; beyond the bound either way
    p.scan_hours = policy_scan_hours(h);
  }
  return p;
}

void policy_store(const ServerPolicy& p) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", p.scan_hours);
  cfg_set("scan_hours", text);
  cfg_set("realtime", p.realtime ? "1" : "0");
}

void policy_apply(const ServerPolicy& p) {
  s_realtime = p.realtime;
  s_scanHours = p.scan_hours;
}

ServerPolicy policy_current() { return ServerPolicy{s_realtime.load(), s_scanHours.load()}; }
