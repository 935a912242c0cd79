#include "state/stats.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/agent.h"
#include "core/fileutil.h"

std::atomic<std::int64_t> g_scanned{0};
std::atomic<std::int64_t> g_detected{0};

namespace {

std::mutex g_statsMutex;  // guards the stamps and the file
char g_lastQuick[64];
char g_lastFull[64];

void set_stamp(char (&dst)[64], const char* stamp) {
  std::lock_guard lock(g_statsMutex);
  std::snprintf(dst, sizeof dst, "%s", stamp);
}

// "prefix%ld": the prefix from the first character, then blanks, an optional
// sign and decimal digits. Returns true when a number was converted.
bool scan_long(const char* line, const char* prefix, std::int64_t* out) {
  std::size_t plen = std::strlen(prefix);
  if (std::strncmp(line, prefix, plen) != 0) return false;
  const char* p = line + plen;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* digits = p + ((*p == '+' || *p == '-') ? 1 : 0);
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  errno = 0;
  long long v = std::strtoll(p, nullptr, 10);  // clamps like scanf's %ld
  *out = v;
  return true;
}

// "prefix%63s": the prefix, then blanks (line feeds too), then up to 63
// non-blank characters. Returns true when at least one was taken.
bool scan_word(const char* line, const char* prefix, char* out) {
  std::size_t plen = std::strlen(prefix);
  if (std::strncmp(line, prefix, plen) != 0) return false;
  const char* p = line + plen;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  std::size_t n = 0;
  while (n < 63 && p[n] != '\0' && !std::isspace(static_cast<unsigned char>(p[n]))) ++n;
  if (n == 0) return false;
  std::memcpy(out, p, n);
  out[n] = '\0';
  return true;
}

}  // namespace

ScanStamps stats_stamps() {
  std::lock_guard lock(g_statsMutex);
  return ScanStamps{g_lastQuick, g_lastFull};
}

void stats_set_last_quick(const char* stamp) { set_stamp(g_lastQuick, stamp); }
void stats_set_last_full(const char* stamp) { set_stamp(g_lastFull, stamp); }

void stats_load() {
  std::lock_guard lock(g_statsMutex);
  UniqueFile f(std::fopen(g_statsFile, "re"));
  if (!f) return;
  std::int64_t scanned = g_scanned, detected = g_detected;
  char line[256];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    if (scan_long(line, "scanned=", &scanned)) continue;
    if (scan_long(line, "detected=", &detected)) continue;
    if (scan_word(line, "last_quick=", g_lastQuick)) continue;
    scan_word(line, "last_full=", g_lastFull);
  }
  g_scanned = scanned;
  g_detected = detected;
}

void stats_save() {
  std::lock_guard lock(g_statsMutex);
  char text[256];
  int n = std::snprintf(text, sizeof text,
                        "scanned=%" PRId64 "\ndetected=%" PRId64 "\nlast_quick=%s\nlast_full=%s\n",
                        g_scanned.load(), g_detected.load(), g_lastQuick, g_lastFull);
  if (n < 0) return;
  atomic_replace(g_statsFile, std::string_view(text, static_cast<std::size_t>(n)), 0666,
                 /*apply_umask=*/true);
}
