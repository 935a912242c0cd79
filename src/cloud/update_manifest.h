// The update manifest as the agent reads it: its members, the members a
// signed one must hold, engine versions and how they compare, download URLs
// and digests. Pure: no I/O. The management server reads what it publishes
// with the same functions (server/publish.h).
#pragma once

#include <cstddef>
#include <cstdint>

// The members of the update manifest that the agent reads. Absent members
// read as 0 or "" (string members are cut to their buffers).
struct UpdateManifest {
  std::int64_t sigs_version = 0;  // unquoted integer only
  char sigs_url[512] = "";
  char sigs_sha256[128] = "";
  char version[32] = "";
  char exe_url[512] = "";
  char exe_sha256[128] = "";
  std::int64_t rules_version = 0;  // unquoted integer only
  char rules_url[512] = "";
  char rules_sha256[128] = "";
  const char* invalid = nullptr;  // the member that makes the manifest invalid
};

// The members a signed manifest must hold besides those above.
struct SignedMembers {
  std::int64_t serial = 0;
  std::int64_t expires = 0;
  std::int64_t sigs_size = -1;  // required when sigs_url is set
  std::int64_t exe_size = -1;   // required when exe_url is set
  std::int64_t rules_size = -1;  // required when rules_url is set
  char platform[16] = "";
  const char* fault = nullptr;  // "<member> missing" or "<member> out of range" (negative included)
};
SignedMembers update_read_signed(const char* text, const UpdateManifest& m);

// Reads the manifest members out of `text` (a NUL-terminated reply body).
// A manifest holding a number the agent cannot compare (a sigs_version or
// rules_version beyond the 64-bit range, an engine version part beyond the int range) is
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
