// Update check: newer signature databases and newer builds of the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 1 when a new executable has been put in place (the caller restarts), else 0.
// The caller must have called cloud_global_init().
int cloud_check_updates();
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
};

// Reads the manifest members out of `text` (a NUL-terminated reply body).
UpdateManifest update_read_manifest(const char* text);

// An engine version: up to four dotted integers read like "%d.%d.%d.%d";
// reading stops at the first text that does not fit, missing parts are 0,
// and a number beyond the int range saturates.
struct EngineVersion {
  int part[4] = {0, 0, 0, 0};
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
//   directory open as `dir_fd`; 0 or -1;
int update_unpack(int pkg_fd, int dir_fd);
// - the path below the directory open as `root` of the executable the agent
//   would install from it, "" when there is none;
std::string update_find_engine(int root);
// - true when the program at `path` answers `--version` with status 0
//   within the agent's time limit.
bool update_answers_version(const std::string& path);
// Removes everything below the directory open as `top_fd` and then the
// directory itself, if `path` still names it. 0, or -1 when something
// stayed.
int update_remove_tree(const std::string& path, int top_fd);
