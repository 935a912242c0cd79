// Update check: newer signature databases and newer builds of the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/signing.h"

// Limits of an engine update. The package is unpacked by tar fed through
// this process, which stops it past UPDATE_UNPACK_MAX_ENTRIES members or past
// update_unpack_limit() bytes of tar stream; both tar and the trial run of
// the new executable are killed whole at their time limits.
inline constexpr std::uint64_t UPDATE_UNPACK_MAX_ENTRIES = 10000;
inline constexpr std::uint64_t UPDATE_UNPACK_CAP = std::uint64_t{1} << 30;     // default's ceiling: 1 GiB
inline constexpr std::uint64_t UPDATE_UNPACK_FLOOR = std::uint64_t{1} << 20;   // default's floor: 1 MiB
inline constexpr int UPDATE_TAR_TIMEOUT_MS = 300 * 1000;
inline constexpr int UPDATE_VERSION_TIMEOUT_MS = 5 * 1000;

// 1 when a new executable has been put in place (the caller restarts), else 0.
// The caller must have called cloud_global_init().
//
// Signed updates: when <etc>/update-keys holds a key, the check also fetches
// "<manifest URL>.sig" (cloud/signing.h), verifies it over the exact bytes
// of the manifest before reading any member, and requires in the manifest
// `platform` "linux", `expires` (Unix seconds) not more than
// UPDATE_CLOCK_SKEW_S past, `serial` at least the highest seen under that
// key (stored as update_serial_<key id>), and `sigs_size` and `exe_size` for
// the files it names; downloads stop at the stated size and must match it.
// Both files are fetched and checked before either is installed. Any failed
// check installs nothing, logs "cloud: update refused: <state> (<detail>)"
// and stores <state> under UPDATE_STATE_KEY for the next heartbeat: "keys
// invalid", "manifest missing", "signature missing", "signature malformed",
// "unknown key", "signature invalid", "signature unverifiable", "manifest
// invalid", "wrong platform", "expired", "rollback", "size mismatch", "hash
// mismatch". Otherwise the state is "ok", or "download failed" when a
// transfer failed. Without a key the check works unsigned, as it always has,
// logs that it does (state "unsigned"), and ignores the members above.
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

// Removes what updates of processes that no longer run left behind: scratch
// entries of our own user in /tmp ("hlv-update-<pid>-XXXXXX", a package or
// an unpacked tree) and copies of the engine beside the installed program
// and its backup. For start-up, before the first update check.
void update_sweep();

// Bytes of tar stream an engine package of `package_size` bytes may unpack
// to: the setting update_unpack_max_mb (MiB) when it holds a positive
// number, else four times the package, at least UPDATE_UNPACK_FLOOR and at
// most UPDATE_UNPACK_CAP.
std::uint64_t update_unpack_limit(std::uint64_t package_size);
// Path of the executable that the last successful engine update replaced,
// or "" when none was replaced in this process.
const char* update_installed_path();

// The members of the update manifest that the agent reads. Absent members
// read as 0 or "" (string members are cut to their buffers).
struct UpdateManifest {
  std::int64_t sigs_version = 0;  // unquoted integer only
  char sigs_url[512] = "";
  char sigs_sha256[128] = "";
  char version[32] = "";
  char exe_url[512] = "";
  char exe_sha256[128] = "";
  const char* invalid = nullptr;  // the member that makes the manifest invalid
};

// The members a signed manifest must hold besides those above.
struct SignedMembers {
  std::int64_t serial = 0;
  std::int64_t expires = 0;
  std::int64_t sigs_size = -1;  // required when sigs_url is set
  std::int64_t exe_size = -1;   // required when exe_url is set
  char platform[16] = "";
  const char* fault = nullptr;  // "<member> missing" or "<member> out of range" (negative included)
};
SignedMembers update_read_signed(const char* text, const UpdateManifest& m);

// Reads the manifest members out of `text` (a NUL-terminated reply body).
// A manifest holding a number the agent cannot compare (a sigs_version
// beyond the 64-bit range, an engine version part beyond the int range) is
// invalid: `invalid` then names the member.
UpdateManifest update_read_manifest(const char* text);

// An engine version: up to four dotted integers read like "%d.%d.%d.%d";
// reading stops at the first text that does not fit and missing parts are 0.
// A number beyond the int range saturates and clears `in_range`.
struct EngineVersion {
  int part[4] = {0, 0, 0, 0};
  bool in_range = true;
};
EngineVersion update_parse_version(const char* text);
// Negative, 0 or positive as version `a` is older than, equal to or newer
// than `b`, comparing the four parts in order.
int update_version_cmp(const char* a, const char* b);

// Download URL for a manifest value: a value beginning with '/' is a path on
// the management server and is appended to `base`; anything else is a whole
// URL. The result is cut to size-1 bytes.
void update_download_url(const char* base, const char* value, char* out, std::size_t size);

// True when the hexadecimal digest texts are equal, ignoring ASCII letter case.
bool update_digest_matches(const char* computed, const char* expected);

// The package steps of the engine stage, for whoever must judge a package
// exactly as the agent will (the management server before it publishes
// one):
// - unpacks the gzip-compressed tar archive open as `pkg_fd` into the
//   directory open as `dir_fd`, within `max_bytes` of tar stream and
//   UPDATE_UNPACK_MAX_ENTRIES members; nullopt on success, else the limit
//   that was met, or "" for any other failure;
std::optional<std::string> update_unpack(int pkg_fd, int dir_fd, std::uint64_t max_bytes);
// - the path below the directory open as `root` of the executable the agent
//   would install from it, "" when there is none;
std::string update_find_engine(int root);
// - true when the program at `path` answers `--version` with status 0
//   within UPDATE_VERSION_TIMEOUT_MS, run contained with `probe_base` as its
//   HLV_BASE.
bool update_answers_version(const std::string& path, const std::string& probe_base);
// Removes everything below the directory open as `top_fd` and then the
// directory itself, if `path` still names it. 0, or -1 when something
// stayed.
int update_remove_tree(const std::string& path, int top_fd);
