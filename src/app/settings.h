// Settings of the configuration file that shape the response to detections,
// taken once at start-up (cfg_load first). The daemon reads them when it
// starts; a change takes effect at its next start.
//
// Threads: set before any thread starts, only read afterwards.
#pragma once

// What a heuristic verdict (a guess, unlike a listed digest or the EICAR
// test) does to its file; `heuristics=` in the configuration file.
enum class HeuristicsRule {
  arrivals,    // moved into quarantine below the arrival places, left in place elsewhere (default)
  everywhere,  // moved into quarantine wherever it lies
  report,      // never moved: logged, counted and reported only
};

extern HeuristicsRule g_heuristicsRule;

// The value of `heuristics=` as the configuration file spells it.
const char* heuristics_rule_name(HeuristicsRule rule);

// The rule in force: the server's (cloud/fleet_policy.h) when it sets one,
// else g_heuristicsRule. Read afresh at each call, from any thread.
HeuristicsRule heuristics_rule_in_force();

// Takes `heuristics` (an unknown value keeps the default, with a warning),
// `dpkg_admindir` (the package database of engine/trust.h; empty for
// /var/lib/dpkg) and `quarantine_max_mb` (what the quarantine may hold, in
// MiB; empty or 0 for 10 % of its file system; anything else keeps that
// default, with a warning), and the archive limits `archive_max_members`,
// `archive_max_mb`, `archive_max_ratio` and `archive_max_seconds`
// (engine/archive.h; empty or anything but a positive number keeps the
// default, with a warning) from the configuration store.
void settings_apply();
