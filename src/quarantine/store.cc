#include "quarantine/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/agent.h"
#include "core/log.h"

std::atomic<long> g_quarSeq{0};
std::atomic<std::uint64_t> g_quarBudget{0};

namespace {

// Clashes only come from processes that number without the lock (older
// agents); the bound keeps a directory full of planted names from looping
// for ever.
constexpr int kClaimAttempts = 100000;

// What the store's entries take on disk, as last counted by this process,
// with the directory's identity and modification time then: while they are
// unchanged (no entry came or went since), the count stands, and each
// quarantine of this process adds its own entry to it.
struct StoreUsage {
  std::mutex mutex;
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  std::uint64_t used = 0;
};
StoreUsage g_usage;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Bytes the entries of the store open as `q` take on disk.
std::uint64_t store_usage(int q) {
  struct stat qst;
  if (::fstat(q, &qst) != 0) return UINT64_MAX;
  std::lock_guard<std::mutex> guard(g_usage.mutex);
  if (g_usage.known && g_usage.dev == qst.st_dev && g_usage.ino == qst.st_ino && same_time(g_usage.mtime, qst.st_mtim)) {
    return g_usage.used;
  }
  std::uint64_t used = 0;
  Fd again(::openat(q, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDir d(again ? ::fdopendir(again.get()) : nullptr);
  if (!d) return UINT64_MAX;
  again.release();
  while (const dirent* e = ::readdir(d.get())) {
    struct stat st;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (::fstatat(q, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) used += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  g_usage.known = true;
  g_usage.dev = qst.st_dev;
  g_usage.ino = qst.st_ino;
  g_usage.mtime = qst.st_mtim;
  g_usage.used = used;
  return used;
}

// Adds entry `n`, just published in the store open as `q`, to the count.
void count_new_entry(int q, long n) {
  struct stat qst;
  if (::fstat(q, &qst) != 0) return;
  std::lock_guard<std::mutex> guard(g_usage.mutex);
  if (!g_usage.known || g_usage.dev != qst.st_dev || g_usage.ino != qst.st_ino) return;
  for (const std::string& name : {std::to_string(n), std::to_string(n) + ".meta"}) {
    struct stat st;
    if (::fstatat(q, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) g_usage.used += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  g_usage.mtime = qst.st_mtim;
}


}  // namespace

Fd qstore_open() {
  return Fd(::open(agent_paths().quarantine.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool qstore_valid_id(const char* id) { return meta_all_digits(id); }

std::uint64_t qstore_room(int q) {
  struct statvfs vfs;
  if (::fstatvfs(q, &vfs) != 0) return 0;
  const std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  const std::uint64_t avail = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  std::uint64_t budget = g_quarBudget.load();
  if (budget == 0) budget = total / 100 * QUARANTINE_DEFAULT_BUDGET_PERCENT;
  const std::uint64_t floor = total / 100 * QUARANTINE_MIN_FREE_PERCENT;
  const std::uint64_t used = store_usage(q);
  const std::uint64_t by_budget = budget > used ? budget - used : 0;
  const std::uint64_t by_free = avail > floor ? avail - floor : 0;
  return std::min(by_budget, by_free);
}

int qstore_move_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -errno;
  // A filesystem without RENAME_NOREPLACE: a hard link refuses to replace too.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -errno;
  if (::unlinkat(from_dir, from, 0) != 0) {
    int err = errno;
    ::unlinkat(to_dir, to, 0);
    return -err;
  }
  return 0;
}

long qstore_sweep_and_number(int q) {
  long highest = 0;
  std::vector<std::string> names;
  {
    Fd again(::openat(q, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueDir d(again ? ::fdopendir(again.get()) : nullptr);
    if (!d) return 0;
    again.release();
    while (const dirent* e = ::readdir(d.get())) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st;
    if (stale_temp_name(name, "") && ::fstatat(q, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(q, name.c_str(), 0);
      continue;
    }
    // Read the way strtol reads them: ".", ".." and ".meta" files count too.
    long v = std::strtol(name.c_str(), nullptr, 10);
    if (v > highest) highest = v;
    if (!name.ends_with(".meta") || !meta_all_digits(std::string_view(name).substr(0, name.size() - 5))) continue;
    if (std::binary_search(names.begin(), names.end(), name.substr(0, name.size() - 5))) continue;
    if (meta_read_record(q, name).whole_format) ::unlinkat(q, name.c_str(), 0);
  }
  return highest;
}

int qstore_publish(int q, const std::string& tmp_meta, const std::string& tmp_payload, int src_dir,
                   const char* src_name, long highest, long& n) {
  long next = std::max(g_quarSeq.load(), highest);
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    if (next == LONG_MAX) return -EOVERFLOW;
    long cand = ++next;
    std::string entry = std::to_string(cand);
    std::string meta_name = entry + ".meta";
    int rc = qstore_move_noreplace(q, tmp_meta.c_str(), q, meta_name.c_str());
    if (rc == -EEXIST) continue;
    if (rc != 0) return rc;
    rc = src_dir >= 0 ? qstore_move_noreplace(src_dir, src_name, q, entry.c_str())
                      : qstore_move_noreplace(q, tmp_payload.c_str(), q, entry.c_str());
    if (rc != 0) {
      ::renameat(q, meta_name.c_str(), q, tmp_meta.c_str());  // the number is given back
      if (rc == -EEXIST) continue;  // payload name taken by a writer without the lock
      return rc;
    }
    if (int frc = fsync_dir(q); frc != 0) {
      // Not known to be on disk: the entry is taken back, the file stays.
      if (src_dir >= 0) qstore_move_noreplace(q, entry.c_str(), src_dir, src_name);
      ::unlinkat(q, entry.c_str(), 0);
      ::unlinkat(q, meta_name.c_str(), 0);
      return frc;
    }
    long seen = g_quarSeq.load();
    while (seen < cand && !g_quarSeq.compare_exchange_weak(seen, cand)) {
    }
    count_new_entry(q, cand);
    n = cand;
    return 0;
  }
  return -EEXIST;
}

std::string qstore_write_temp(int q, const std::string& text, int& rc) {
  std::string name = temp_name_for("");
  Fd fd(::openat(q, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    rc = -errno;
    return "";
  }
  rc = write_all(fd.get(), text.data(), text.size());
  if (rc == 0 && ::fsync(fd.get()) != 0) rc = -errno;
  if (rc == 0 && ::close(fd.release()) != 0) rc = -errno;
  if (rc != 0) {
    ::unlinkat(q, name.c_str(), 0);
    return "";
  }
  return name;
}

QuarantineTemp::~QuarantineTemp() {
  if (!name_.empty()) ::unlinkat(q_, name_.c_str(), 0);
}

std::optional<std::vector<ListedEntry>> quarantine_entries() {
  Fd q = qstore_open();
  UniqueDir d;
  if (q) {
    Fd again(::openat(q.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (again) d.reset(::fdopendir(again.get()));
    if (d) again.release();
  }
  if (!d) return std::nullopt;
  DirLock lock(q.get());  // no entry is half published while we look
  std::vector<ListedEntry> out;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name.size() < 6 || !name.ends_with(".meta")) continue;
    std::string text;
    QuarantineMeta m;
    if (meta_read_text(q.get(), e->d_name, text)) m = quarantine_meta_parse(text);
    if (m.size) {
      // An entry made whole records its payload's size: one that does not
      // have it is not shown as an entry.
      std::string shown_id(name.substr(0, QUARANTINE_LISTED_ID_MAX));
      if (std::size_t dot = shown_id.rfind('.'); dot != std::string::npos) shown_id.resize(dot);
      std::string payload(name.substr(0, name.size() - 5));
      struct stat st;
      std::optional<std::uint64_t> want = meta_parse_u64(m.size);
      if (::fstatat(q.get(), payload.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        log_msg(LOG_LEVEL_WARN, "quarantine: entry %s has no payload", shown_id.c_str());
        continue;
      }
      if (!want || static_cast<std::uint64_t>(st.st_size) != *want) {
        log_msg(LOG_LEVEL_WARN, "quarantine: entry %s does not match its metadata (payload of %" PRIu64 " bytes)",
                shown_id.c_str(), static_cast<std::uint64_t>(st.st_size));
        continue;
      }
    }
    out.push_back({std::string(name), std::move(m)});
  }
  return out;
}
