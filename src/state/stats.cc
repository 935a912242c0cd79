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

namespace {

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
int read_stats(const char* path, FileStats& out) {
  // Only we write the file, always by a rename; anything else at its path
  // (a link) holds no counts of ours.
  Fd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

}  // namespace

ScanStamps Statistics::stamps() const {
  std::lock_guard<std::mutex> guard(mu_);
  return ScanStamps{last_quick_, last_full_};
}

void Statistics::set_last_quick(const char* stamp) {
  std::lock_guard<std::mutex> guard(mu_);
  std::snprintf(last_quick_, sizeof last_quick_, "%s", stamp);
}

void Statistics::set_last_full(const char* stamp) {
  std::lock_guard<std::mutex> guard(mu_);
  std::snprintf(last_full_, sizeof last_full_, "%s", stamp);
}

void Statistics::load() {
  std::lock_guard<std::mutex> guard(mu_);
  FileStats f;
  if (read_stats(paths_.stats.c_str(), f) != 0) return;
  if (f.scanned) merge_count(scanned_, file_scanned_, *f.scanned);
  if (f.detected) merge_count(detected_, file_detected_, *f.detected);
  merge_stamp(last_quick_, file_quick_, f.quick);
  merge_stamp(last_full_, file_full_, f.full);
}

int Statistics::save() {
  std::lock_guard<std::mutex> guard(mu_);
  DirLock lock(paths_.data.c_str());
  FileStats f;
  int rc = read_stats(paths_.stats.c_str(), f);
  if (rc == -ENOENT) {
    // No file (a fresh installation, or one an administrator removed to
    // start again): counting starts from zero.
    f.scanned = 0;
    f.detected = 0;
  } else if (rc != 0) {
    return rc;  // there but unreadable: replacing it would lose its counts
  }
  const std::int64_t scanned = scanned_, detected = detected_;
  const std::int64_t new_scanned =
      add_saturated(f.scanned.value_or(file_scanned_), sub_saturated(scanned, file_scanned_));
  const std::int64_t new_detected =
      add_saturated(f.detected.value_or(file_detected_), sub_saturated(detected, file_detected_));
  char quick[64], full[64];
  std::snprintf(quick, sizeof quick, "%s",
                std::strcmp(last_quick_, file_quick_) != 0 || !f.quick ? last_quick_ : f.quick->c_str());
  std::snprintf(full, sizeof full, "%s",
                std::strcmp(last_full_, file_full_) != 0 || !f.full ? last_full_ : f.full->c_str());

  char text[256];
  int n = std::snprintf(text, sizeof text, "scanned=%" PRId64 "\ndetected=%" PRId64 "\nlast_quick=%s\nlast_full=%s\n",
                        new_scanned, new_detected, quick, full);
  if (n < 0) return -EINVAL;
  rc = atomic_replace(paths_.stats.c_str(), std::string_view(text, static_cast<std::size_t>(n)), 0666,
                      /*apply_umask=*/true);
  if (rc != 0) return rc;
  scanned_ += sub_saturated(new_scanned, scanned);
  detected_ += sub_saturated(new_detected, detected);
  file_scanned_ = new_scanned;
  file_detected_ = new_detected;
  std::memcpy(last_quick_, quick, sizeof quick);
  std::memcpy(file_quick_, quick, sizeof quick);
  std::memcpy(last_full_, full, sizeof full);
  std::memcpy(file_full_, full, sizeof full);
  return 0;
}

void Statistics::sweep() const { sweep_temp_files_beside(paths_.stats.c_str()); }

Statistics& agent_stats() {
  // Never destroyed: a thread still running at exit may count.
  static Statistics& stats = *new Statistics(agent_paths());
  return stats;
}
