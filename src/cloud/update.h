// The update check and its policy: which manifest, signed or not, is taken,
// and what state the next heartbeat reports. The manifest is read by
// cloud/update_manifest.h, the fetched files are installed by
// cloud/update_install.h, an engine package is unpacked by package/unpack.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/signing.h"

// 1 when a new executable has been put in place (the caller restarts), else 0.
// The caller must have called cloud_global_init().
//
// Signed updates: when <etc>/update-keys holds a key, the check also fetches
// "<manifest URL>.sig" (cloud/signing.h), verifies it over the exact bytes
// of the manifest before reading any member, and requires in the manifest
// `platform` "linux", `expires` (Unix seconds) not more than
// UPDATE_CLOCK_SKEW_S past, `serial` at least the highest seen under that
// key (stored as update_serial_<key id>), and `sigs_size`, `rules_size` and
// `exe_size` for the files it names; downloads stop at the stated size and
// must match it. All files are fetched and checked before any is
// installed. Any failed check installs nothing, logs "cloud: update refused: <state> (<detail>)"
// and stores <state> under UPDATE_STATE_KEY for the next heartbeat: "keys
// invalid", "manifest missing", "signature missing", "signature malformed",
// "unknown key", "signature invalid", "signature unverifiable", "manifest
// invalid", "wrong platform", "expired", "rollback", "size mismatch", "hash
// mismatch". Otherwise the state is "ok", or "download failed" when a
// transfer failed, or "rules refused" when a rule set that was fetched
// could not be installed (cloud/rules_update.h; the rules in force stay).
//
// Rules: a manifest `rules_version` above the stored one (configuration key
// rules_version) fetches `rules_url` (checked against `rules_sha256`, at
// most RULES_ARCHIVE_MAX_BYTES) and installs it as the published rules,
// which this process then scans with.
//
// Without a key the check works unsigned, as it always has, logs that it
// does (state "unsigned"), and ignores the signed members above.
int cloud_check_updates();

inline constexpr char UPDATE_KEYS_NAME[] = "update-keys";  // in the configuration directory
inline constexpr std::size_t UPDATE_KEYS_MAX = 2;          // the current key and the next
inline constexpr char UPDATE_STATE_KEY[] = "update_state"; // configuration key
inline constexpr std::int64_t UPDATE_CLOCK_SKEW_S = 3600;

// Reads the trusted keys: one key line (cloud/signing.h) each, blank lines
// and lines beginning with '#' skipped. 0 with `keys` empty when the file
// does not exist; 0 with the keys; -1 with `why` when the file is refused:
// a link, not a regular file, owned by neither root nor this process's user,
// writable by group or others, a line that is no valid key line, or more
// than UPDATE_KEYS_MAX keys.
int update_load_keys(std::vector<SignPublicKey>* keys, std::string* why);
