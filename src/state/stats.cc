#include "state/stats.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mutex>
#include <optional>
#include <string>

#include "core/agent.h"
#include "core/fileutil.h"

std::atomic<std::int64_t> g_scanned{0};
std::atomic<std::int64_t> g_detected{0};

namespace {

// The scan stamps as this process knows them; guarded by g_statsMutex.
char g_lastQuick[64];
char g_lastFull[64];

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

// The fields a statistics file holds (absent: no line converted).
struct FileStats {
  std::optional<std::int64_t> scanned, detected;
  std::optional<std::string> quick, full;
};

// Reads the statistics file. 0, -ENOENT when there is none, or -errno when
// it is there but cannot be read.
int read_stats(FileStats& out) {
  // Only we write the file, always by a rename; anything else at its path
  // (a link) holds no counts of ours.
  Fd fd(::open(agent_paths().stats.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? -ENOENT : -errno;
  UniqueFile f(::fdopen(fd.get(), "r"));
  if (!f) return -errno;
  fd.release();
  char line[256];
  char word[64];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    std::int64_t v;
    if (scan_long(line, "scanned=", &v)) {
      out.scanned = v;
    } else if (scan_long(line, "detected=", &v)) {
      out.detected = v;
    } else if (scan_word(line, "last_quick=", word)) {
      out.quick = word;
    } else if (scan_word(line, "last_full=", word)) {
      out.full = word;
    }
  }
  return std::ferror(f.get()) ? -EIO : 0;
}

std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

std::int64_t sub_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// What the file held at this process's last load or save: the counters
// minus these are the increments not saved yet, and a stamp that differs
// from its copy here was set by this process since. Guarded, with the
// stamps, by g_statsMutex.
std::mutex g_statsMutex;
std::int64_t s_fileScanned = 0;
std::int64_t s_fileDetected = 0;
char s_fileQuick[64] = "";
char s_fileFull[64] = "";

// Takes the file's value `v` for a counter whose unsaved increments are
// `counter` - `seen`; the counter then holds the file's value plus them.
// The adjustment is one addition, so increments made meanwhile on another
// thread are kept.
template <typename Counter>
void merge_count(Counter& counter, std::int64_t& seen, std::int64_t v) {
  std::int64_t now = counter;
  std::int64_t merged = add_saturated(v, sub_saturated(now, seen));
  counter += sub_saturated(merged, now);
  seen = merged;
}

// The stamp to keep: this process's when it set one since its last load or
// save, else the file's (when it has one).
void merge_stamp(char (&stamp)[64], char (&seen)[64], const std::optional<std::string>& v) {
  if (v && std::strcmp(stamp, seen) == 0) std::snprintf(stamp, sizeof stamp, "%s", v->c_str());
  if (v) std::snprintf(seen, sizeof seen, "%s", v->c_str());
}

void set_stamp(char (&dst)[64], const char* stamp) {
  std::lock_guard<std::mutex> guard(g_statsMutex);
  std::snprintf(dst, sizeof dst, "%s", stamp);
}

}  // namespace

ScanStamps stats_stamps() {
  std::lock_guard<std::mutex> guard(g_statsMutex);
  return ScanStamps{g_lastQuick, g_lastFull};
}

void stats_set_last_quick(const char* stamp) { set_stamp(g_lastQuick, stamp); }
void stats_set_last_full(const char* stamp) { set_stamp(g_lastFull, stamp); }

void stats_load() {
  std::lock_guard<std::mutex> guard(g_statsMutex);
  FileStats f;
  if (read_stats(f) != 0) return;
  if (f.scanned) merge_count(g_scanned, s_fileScanned, *f.scanned);
  if (f.detected) merge_count(g_detected, s_fileDetected, *f.detected);
  merge_stamp(g_lastQuick, s_fileQuick, f.quick);
  merge_stamp(g_lastFull, s_fileFull, f.full);
}

int stats_save() {
  std::lock_guard<std::mutex> guard(g_statsMutex);
  DirLock lock(agent_paths().data.c_str());
  FileStats f;
  int rc = read_stats(f);
  if (rc == -ENOENT) {
    // No file (a fresh installation, or one an administrator removed to
    // start again): counting starts from zero.
    f.scanned = 0;
    f.detected = 0;
  } else if (rc != 0) {
    return rc;  // there but unreadable: replacing it would lose its counts
  }
  const std::int64_t scanned = g_scanned, detected = g_detected;
  const std::int64_t new_scanned = add_saturated(f.scanned.value_or(s_fileScanned), sub_saturated(scanned, s_fileScanned));
  const std::int64_t new_detected =
      add_saturated(f.detected.value_or(s_fileDetected), sub_saturated(detected, s_fileDetected));
  char quick[64], full[64];
  std::snprintf(quick, sizeof quick, "%s", std::strcmp(g_lastQuick, s_fileQuick) != 0 || !f.quick ? g_lastQuick : f.quick->c_str());
  std::snprintf(full, sizeof full, "%s", std::strcmp(g_lastFull, s_fileFull) != 0 || !f.full ? g_lastFull : f.full->c_str());

  char text[256];
  int n = std::snprintf(text, sizeof text, "scanned=%" PRId64 "\ndetected=%" PRId64 "\nlast_quick=%s\nlast_full=%s\n",
                        new_scanned, new_detected, quick, full);
  if (n < 0) return -EINVAL;
  rc = atomic_replace(agent_paths().stats.c_str(), std::string_view(text, static_cast<std::size_t>(n)), 0666,
                      /*apply_umask=*/true);
  if (rc != 0) return rc;
  g_scanned += sub_saturated(new_scanned, scanned);
  g_detected += sub_saturated(new_detected, detected);
  s_fileScanned = new_scanned;
  s_fileDetected = new_detected;
  std::memcpy(g_lastQuick, quick, sizeof quick);
  std::memcpy(s_fileQuick, quick, sizeof quick);
  std::memcpy(g_lastFull, full, sizeof full);
  std::memcpy(s_fileFull, full, sizeof full);
  return 0;
}

void stats_sweep() { sweep_temp_files_beside(agent_paths().stats.c_str()); }

void stats_reset() {
  std::lock_guard<std::mutex> guard(g_statsMutex);
  g_scanned = 0;
  g_detected = 0;
  s_fileScanned = 0;
  s_fileDetected = 0;
  g_lastQuick[0] = g_lastFull[0] = s_fileQuick[0] = s_fileFull[0] = '\0';
}
