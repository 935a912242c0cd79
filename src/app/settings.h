// Settings of the configuration file that shape the response to detections,
// taken once at start-up (cfg_load first). The daemon reads them when it
// starts; a change takes effect at its next start.
//
// Threads: set before any thread starts, only read afterwards.
#pragma once

#include <cstdint>

// What a heuristic verdict (a guess, unlike a listed digest or the EICAR
// test) does to its file; `heuristics=` in the configuration file.
enum class HeuristicsRule {
  arrivals,    // moved into quarantine below the arrival places, left in place elsewhere (default)
  everywhere,  // moved into quarantine wherever it lies
  report,      // never moved: logged, counted and reported only
};

extern HeuristicsRule g_heuristicsRule;

// How realtime protection works (`realtime_mode=`): `notify` scans a file
// once it was written or moved into an arrival place; `block` also refuses
// the exec of a detected program anywhere, and the open of a detected file
// in an arrival place, before the kernel lets it go on (realtime/block.h).
enum class RealtimeMode { notify, block };
struct BlockSettings {
  RealtimeMode mode = RealtimeMode::notify;
  std::uint64_t timeout_ms = 1000;  // `block_timeout_ms=`: an undecided event is let through past this
  std::uint64_t max_mb = 64;        // `block_max_mb=`: larger files are let through and scanned after
};
extern BlockSettings g_block;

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
// default, with a warning), and `realtime_mode`, `block_timeout_ms` and
// `block_max_mb` (BlockSettings) from the configuration store.
void settings_apply();
