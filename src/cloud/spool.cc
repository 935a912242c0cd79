#include "cloud/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/agent.h"

namespace {

constexpr int kSeqDigits = 20;
constexpr char kLockName[] = ".lock";
constexpr char kSendLockName[] = ".send";
constexpr char kDroppedName[] = "dropped";
constexpr char kNewRecordName[] = ".new";
constexpr char kNewDroppedName[] = ".dropped.new";

std::string seq_name(std::uint64_t seq) {
  char name[kSeqDigits + 1];
  std::snprintf(name, sizeof name, "%020" PRIu64, seq);
  return name;
}

// The sequence number a name stands for, or 0 for any other name.
std::uint64_t seq_of(const char* name) {
  std::uint64_t v = 0;
  int i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i >= kSeqDigits || name[i] < '0' || name[i] > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return i == kSeqDigits ? v : 0;
}

// The sequence numbers present, oldest first.
std::vector<std::uint64_t> list_records(int dfd) {
  std::vector<std::uint64_t> out;
  Fd again(::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!again) return out;
  UniqueDir d(::fdopendir(again.get()));
  if (!d) return out;
  again.release();
  while (const dirent* e = ::readdir(d.get())) {
    if (std::uint64_t seq = seq_of(e->d_name); seq != 0) out.push_back(seq);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Holds an exclusive lock on the lock file `name` of the spool for the life
// of the object.
class SpoolLock {
 public:
  SpoolLock(int dfd, const char* name, bool wait) {
    fd_.reset(::openat(dfd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd_) return;
    int rc;
    while ((rc = ::flock(fd_.get(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (rc != 0) fd_.reset();
  }
  bool held() const { return static_cast<bool>(fd_); }
  Fd release() { return std::move(fd_); }

 private:
  Fd fd_;
};

// Writes `data` under `tmp`, flushes it and renames it to `name`, then
// flushes the directory. 0 or -errno; nothing is left under `tmp`.
int write_flushed(int dfd, const char* tmp, const std::string& name, std::string_view data) {
  Fd fd(::openat(dfd, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return -errno;
  int rc = write_all(fd.get(), data.data(), data.size());
  if (rc == 0 && ::fdatasync(fd.get()) != 0) rc = -errno;
  if (rc == 0 && ::close(fd.release()) != 0) rc = -errno;
  if (rc == 0 && ::renameat(dfd, tmp, dfd, name.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    ::unlinkat(dfd, tmp, 0);
    return rc;
  }
  ::fsync(dfd);
  return 0;
}

std::int64_t read_dropped(int dfd) {
  Fd fd(::openat(dfd, kDroppedName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return 0;
  char text[32];
  ssize_t n = read_full(fd.get(), text, sizeof text - 1);
  if (n <= 0) return 0;
  text[n] = '\0';
  long long v = std::strtoll(text, nullptr, 10);
  return v > 0 ? v : 0;
}

void write_dropped(int dfd, std::int64_t n) {
  if (n <= 0) {
    ::unlinkat(dfd, kDroppedName, 0);
    return;
  }
  (void)write_flushed(dfd, kNewDroppedName, kDroppedName, std::to_string(n));
}

bool is_record_text(const std::string& s) {
  if (s.empty()) return false;
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

ReportSpool::ReportSpool(std::string dir, std::size_t max_records)
    : dir_(std::move(dir)), max_records_(max_records > 0 ? max_records : 1) {}

Fd ReportSpool::open_dir() {
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
  return Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int ReportSpool::append(std::string_view members) {
  Fd dfd = open_dir();
  if (!dfd) return -errno;
  SpoolLock lock(dfd.get(), kLockName, true);
  if (!lock.held()) return -errno;
  std::vector<std::uint64_t> seqs = list_records(dfd.get());
  std::size_t drop = seqs.size() >= max_records_ ? seqs.size() - max_records_ + 1 : 0;
  for (std::size_t i = 0; i < drop; ++i) ::unlinkat(dfd.get(), seq_name(seqs[i]).c_str(), 0);
  if (drop > 0) write_dropped(dfd.get(), read_dropped(dfd.get()) + static_cast<std::int64_t>(drop));
  const std::uint64_t seq = seqs.empty() ? 1 : seqs.back() + 1;
  return write_flushed(dfd.get(), kNewRecordName, seq_name(seq), members);
}

std::optional<SpoolRecord> ReportSpool::oldest() {
  Fd dfd = open_dir();
  if (!dfd) return std::nullopt;
  for (std::uint64_t seq : list_records(dfd.get())) {
    const std::string name = seq_name(seq);
    Fd fd(::openat(dfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) continue;  // sent or dropped meanwhile
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == EINTR) return std::nullopt;  // later
      ::unlinkat(dfd.get(), name.c_str(), 0);  // a link, or anything else no report lies behind
      continue;
    }
    struct stat st;
    std::string text;
    bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::uint64_t>(st.st_size) <= SPOOL_RECORD_MAX;
    if (ok) {
      text.resize(SPOOL_RECORD_MAX + 1);
      ssize_t n = read_full(fd.get(), text.data(), text.size());
      ok = n >= 0 && static_cast<std::size_t>(n) <= SPOOL_RECORD_MAX;
      text.resize(ok ? static_cast<std::size_t>(n) : 0);
    }
    if (ok && is_record_text(text)) return SpoolRecord{seq, std::move(text)};
    ::unlinkat(dfd.get(), name.c_str(), 0);  // nothing the agent wrote: no report to send
  }
  return std::nullopt;
}

void ReportSpool::remove(std::uint64_t seq) {
  Fd dfd = open_dir();
  if (!dfd) return;
  if (::unlinkat(dfd.get(), seq_name(seq).c_str(), 0) == 0) ::fsync(dfd.get());
}

std::size_t ReportSpool::size() {
  Fd dfd = open_dir();
  return dfd ? list_records(dfd.get()).size() : 0;
}

std::int64_t ReportSpool::dropped() {
  Fd dfd = open_dir();
  return dfd ? read_dropped(dfd.get()) : 0;
}

void ReportSpool::forget_dropped(std::int64_t n) {
  if (n <= 0) return;
  Fd dfd = open_dir();
  if (!dfd) return;
  SpoolLock lock(dfd.get(), kLockName, true);
  if (!lock.held()) return;
  write_dropped(dfd.get(), std::max<std::int64_t>(0, read_dropped(dfd.get()) - n));
}

Fd ReportSpool::try_lock_sending() {
  Fd dfd = open_dir();
  if (!dfd) return Fd();
  SpoolLock lock(dfd.get(), kSendLockName, false);
  return lock.release();
}

ReportSpool agent_spool() { return ReportSpool(agent_paths().data + "/reports"); }
