// The configuration store: key=value lines in g_cfgFile.
//
// Threads: every operation may be called from any thread. The image is
// guarded by a lock held only for local work (a lookup, a load, a rewrite of
// the file); lookup results belong to the calling thread.
#pragma once

// Reads (at most 8191 bytes of) the configuration file into memory. A missing
// or unreadable file leaves an empty store.
void cfg_load();

// Value of `key`, or "" when absent: the first line "key=..." wins, cut at CR,
// LF and 1023 characters. The text belongs to the store and stays valid
// through the calling thread's next three lookups; its fourth reuses the
// buffer.
const char* cfg_get(const char* key);

// Sets `key` to `value` (cut at its first CR or LF): under an exclusive lock,
// loads the file afresh, drops every line of the key, appends "key=value",
// replaces the file atomically with mode 0600 and loads it again. A file that
// cannot be written is left as it was.
void cfg_set(const char* key, const char* value);
