// The server policy: whether realtime monitoring runs and how many hours lie
// between quick scans. The one place that reads it from a heartbeat reply or
// from the configuration, and that bounds it.
//
// Threads: the policy in force is kept by this module alone, behind
// policy_apply() and policy_current(). The heartbeat (on whichever thread
// sends it) applies it; the daemon loop reads it every turn. The other
// operations are pure or go through the configuration store, which any
// thread may use.
#pragma once

#include <cstdint>

struct ServerPolicy {
  bool realtime = true;
  int scan_hours = 6;
};

inline constexpr int POLICY_DEFAULT_SCAN_HOURS = 6;
// The largest interval in hours whose seconds still fit an int.
inline constexpr std::int64_t POLICY_MAX_SCAN_HOURS = 596523;

// A quick-scan interval as the server or the configuration gave it: a
// number of hours from 1 to POLICY_MAX_SCAN_HOURS, anything else gives 6.
int policy_scan_hours(std::int64_t hours);

// The policy of an accepted heartbeat reply (a NUL-terminated body):
// realtime stays on unless the reply mentions policy_realtime without a true
// value; policy_scan_hours as policy_scan_hours() bounds it.
ServerPolicy policy_from_reply(const char* reply);

// The last policy a server sent, as stored ("realtime" and "scan_hours"),
// over `fallback`: an empty setting keeps the fallback's value; "0" under
// realtime turns it off; scan_hours is read as a base-10 number (leading
// blanks and a sign accepted, stopping at the first non-digit) and bounded
// like the server's.
ServerPolicy policy_stored(const ServerPolicy& fallback = {});

// Stores `p` so that the next start begins with it.
void policy_store(const ServerPolicy& p);

// Makes `p` the policy in force.
void policy_apply(const ServerPolicy& p);

// The policy in force: a default ServerPolicy at process start.
ServerPolicy policy_current();
