/*
 * Reads the update manifest's members out of JSON reply text and checks the numbers the agent must
 * compare. update_read_manifest gathers the members and passes the engine version through
 * update_parse_version, so that a part beyond the int range marks the manifest invalid.
 * update_version_cmp compares two versions part by part. update_read_signed reads the same text
 * again with the manifest already read, and demands serial, expires, platform and a size for each
 * URL that is present.
 */
#include "cloud/update_manifest.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "cloud/json.h"

namespace {

// One "%d" of scanf: white space, an optional sign, at least one digit.
// Saturates at the int range and then clears `*in_range`. nullptr when no
// number is there.
const char* read_int(const char* p, int* out, bool* in_range) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  // The sign is applied only after all the digits are read. "-2147483648" builds up 2147483648 and
  // then negates to exactly INT_MIN, which stays in range.
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return nullptr;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Digits stop being added once v passes INT_MAX, so v stays below about ten times INT_MAX and
    // the long long cannot overflow on any digit run. The remaining digits are still consumed.
    if (v <= INT_MAX) v = v * 10 + (*p - '0');
  }
  if (neg) v = -v;
  if (v < INT_MIN || v > INT_MAX) *in_range = false;
  *out = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
  return p;
}

}  // namespace

UpdateManifest update_read_manifest(const char* text) {
  UpdateManifest m;
  // A negative json_get_int result counts as invalid. Only the first invalid member is named, in
  // the order sigs_version, rules_version, then version.
  if (json_get_int(text, "sigs_version", &m.sigs_version) < 0) m.invalid = "sigs_version";
  json_get_str(text, "sigs_url", m.sigs_url, sizeof m.sigs_url);
  json_get_str(text, "sigs_sha256", m.sigs_sha256, sizeof m.sigs_sha256);
  json_get_str(text, "version", m.version, sizeof m.version);
  json_get_str(text, "exe_url", m.exe_url, sizeof m.exe_url);
  json_get_str(text, "exe_sha256", m.exe_sha256, sizeof m.exe_sha256);
  if (json_get_int(text, "rules_version", &m.rules_version) < 0 && m.invalid == nullptr) m.invalid = "rules_version";
  json_get_str(text, "rules_url", m.rules_url, sizeof m.rules_url);
  json_get_str(text, "rules_sha256", m.rules_sha256, sizeof m.rules_sha256);
  // A version part that saturated makes the manifest invalid; a version that merely stops early,
  // such as "1.15.0-beta", does not.
  if (m.invalid == nullptr && !update_parse_version(m.version).in_range) m.invalid = "version";
  return m;
}

EngineVersion update_parse_version(const char* text) {
  EngineVersion v;
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // Each part after the first needs a dot directly after the previous number, so " 1 .2" stops
      // here as 1.0.0.0.
      if (*p != '.') break;
      ++p;
    }
    p = read_int(p, &v.part[i], &v.in_range);
    // A failed read leaves this part and every later part at 0; for example, "1.x.3" gives
    // 1.0.0.0.
    if (p == nullptr) break;
  }
  return v;
}

int update_version_cmp(const char* a, const char* b) {
  EngineVersion va = update_parse_version(a), vb = update_parse_version(b);
  for (int i = 0; i < 4; ++i) {
    // in_range is not consulted here, so a saturated part simply compares as INT_MAX or INT_MIN.
    if (va.part[i] != vb.part[i]) return va.part[i] > vb.part[i] ? 1 : -1;
  }
  return 0;
}

void update_download_url(const char* base, const char* value, char* out, std::size_t size) {
  // Only a leading '/' selects joining, so "//cdn.example/x" is also appended to base.
  if (value[0] == '/') std::snprintf(out, size, "%s%s", base, value);
  else std::snprintf(out, size, "%s", value);
}

bool update_digest_matches(const char* computed, const char* expected) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (;; ++computed, ++expected) {
    unsigned char a = static_cast<unsigned char>(*computed), b = static_cast<unsigned char>(*expected);
    if (lower(a) != lower(b)) return false;
    // The loop ends with true only when both strings end together. When one is shorter, its NUL
    // meets a digit in the other, and the comparison above fails.
    if (a == '\0') return true;
  }
}

SignedMembers update_read_signed(const char* text, const UpdateManifest& m) {
  SignedMembers sm;
  // Only the first fault is recorded. A result of 0 is taken as missing, and a negative result or
  // a negative value is taken as out of range.
  const auto need = [&](const char* key, const char* missing, const char* out_of_range, std::int64_t* out) {
    const int rc = json_get_int(text, key, out);
    if (sm.fault == nullptr && rc == 0) sm.fault = missing;
    if (sm.fault == nullptr && (rc < 0 || *out < 0)) sm.fault = out_of_range;
  };
  need("serial", "serial missing", "serial out of range", &sm.serial);
  need("expires", "expires missing", "expires out of range", &sm.expires);
  // A size is demanded only when its URL is non-empty; otherwise it keeps -1.
  if (m.sigs_url[0] != '\0') need("sigs_size", "sigs_size missing", "sigs_size out of range", &sm.sigs_size);
  if (m.exe_url[0] != '\0') need("exe_size", "exe_size missing", "exe_size out of range", &sm.exe_size);
  if (m.rules_url[0] != '\0')
    need("rules_size", "rules_size missing", "rules_size out of range", &sm.rules_size);
  // A json_get_str result of 0 is taken as an absent platform, reported only when no earlier fault
  // was found.
  if (json_get_str(text, "platform", sm.platform, sizeof sm.platform) == 0 && sm.fault == nullptr)
    sm.fault = "platform missing";
  return sm;
}
