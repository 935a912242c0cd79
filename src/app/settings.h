// Settings of the configuration file that shape the response to detections,
// taken once at start-up (cfg_load first). The daemon reads them when it
// starts; a change takes effect at its next start.
//
// Threads: set before any thread starts, only read afterwards.
#pragma once

// Takes `quarantine_max_mb` (what the quarantine may hold, in MiB; empty or 0
// for 10 % of its file system; anything else keeps the default, with a
// warning) from the configuration store.
void settings_apply();
