// The configuration store: key=value lines in agent_paths().config.
//
// Threads: every operation may be called from any thread. The image is
// guarded by a lock held only for local work (a lookup, a load, a rewrite of
// the file); lookup results belong to the calling thread.
#pragma once

#include <cstddef>

// Reads (at most 8191 bytes of) the configuration file into memory. A missing
// or unreadable file leaves an empty store.
void cfg_load();

// Value of `key`, or "" when absent: the first line "key=..." wins, cut at CR,
// LF and 1023 characters. The text belongs to the store and stays valid
// through the calling thread's next three lookups; its fourth reuses the
// buffer.
const char* cfg_get(const char* key);

// Longest value a lookup returns whole; cfg_set refuses longer ones.
inline constexpr std::size_t CFG_VALUE_MAX = 1023;

// Sets `key` to `value`: under an exclusive lock, loads the file afresh,
// drops every line of the key, appends "key=value", replaces the file
// atomically with mode 0600 (flushed, renamed, directory flushed) and loads
// it again. Returns 0, or -errno with the file and the image as they were:
// -EINVAL for a value holding a line break, -EOVERFLOW for one longer than
// CFG_VALUE_MAX or one that would not fit in the file whole, or the error of
// the write (EACCES, EROFS, ENOSPC, EIO, ...).
int cfg_set(const char* key, const char* value);

// Removes temporary configuration files left by processes that died while
// writing it.
void cfg_sweep();
