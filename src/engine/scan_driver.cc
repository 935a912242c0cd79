#include "engine/scan_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileutil.h"
#include "engine/exclusions.h"
#include "engine/scanner.h"

namespace {

// One directory entry as the walk needs it: its name and kind.
struct Entry {
  std::string name;
  unsigned char type;  // DT_DIR, DT_REG, or anything else (skipped)
};

// A directory being walked: its path, its identity, what it held when it
// was read, and (while its own entries are handled) the directory itself.
struct Frame {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<Entry> entries;
  std::size_t next = 0;
  Fd fd;  // given up while a subdirectory is walked, opened again after
  std::shared_ptr<const Fd> shared;  // a copy of fd for the scan threads, made at their first file
};

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads every entry of the directory open as `fd` (which stays open and
// keeps its position). Kinds the file system does not report are asked for
// without following links.
// `error` receives errno when the listing failed or stopped short.
std::vector<Entry> read_entries(int fd, int& error) {
  std::vector<Entry> out;
  error = 0;
  Fd again(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!again) {
    error = errno;
    return out;
  }
  UniqueDir dir(::fdopendir(again.get()));
  if (!dir) {
    error = errno;
    return out;
  }
  again.release();  // the DIR owns it now
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(dir.get());
    if (de == nullptr) {
      error = errno;
      break;
    }
    if (is_dot_or_dotdot(de->d_name)) continue;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR || type == DT_REG) out.push_back({de->d_name, type});
  }
  return out;
}

// The quarantine directory, as the walk recognises it whatever name it is
// reached by: its text made canonical, and its device and inode.
struct QuarantineId {
  std::string canonical;
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};

QuarantineId quarantine_identity() {
  QuarantineId q;
  // A process without agent paths (the management server checking rules)
  // has no quarantine: "" would make the working directory one.
  if (agent_paths().quarantine.empty()) return q;
  q.canonical = canonical_path(agent_paths().quarantine.c_str());
  struct stat st;
  if (::stat(agent_paths().quarantine.c_str(), &st) == 0) {
    q.dev = st.st_dev;
    q.ino = st.st_ino;
    q.known = true;
  }
  return q;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Counts and reports what could not be read; what vanished since it was
// listed is no fault of the scan's.
void unreadable(const char* path, int error, ScanTally& tally, ScanSink& sink) {
  if (error == ENOENT) return;
  ++tally.errors;
  sink.unreadable(path, error);
}

}  // namespace

namespace {

// One file of a walk, from its look-up in the cache to its verdict.
struct FileJob {
  std::uint64_t seq = 0;
  std::shared_ptr<const Fd> dir;  // the directory that listed it (for a scan thread)
  std::string name, path;
  Verdict v;
  struct stat st {};
  bool trusted = false;   // the cache may keep a clean verdict of it
  bool remember = false;  // ... and will: read clean, stamp after taken
  std::int64_t taken = 0;
  FileStamp after;
};

// Counts the file and tells the sink what was found in it, or reports that
// it could not be read.
void report(const char* path, const Verdict& v, ScanTally& tally, ScanSink& sink) {
  if (v.error != 0) {
    unreadable(path, v.error, tally, sink);
    return;
  }
  ++tally.files;
  sink.file_scanned();
  if (v.detected()) {
    ++tally.threats;
    sink.detected(path, v);
  }
  sink.file_done(path, v);
}

// Step one, on the walk's thread: what the session's cache knows of the
// regular file `j.name` of the directory open on `dirfd` (fstatat, never
// following a link). True when that decides it (found clean before and
// unchanged since, gone, or no regular file): it is neither opened nor read.
bool job_lookup(const ScanSession& session, int dirfd, FileJob& j) {
  ScanCache* cache = session.cache();
  if (cache == nullptr || !cache->enabled()) return false;
  if (::fstatat(dirfd, j.name.c_str(), &j.st, AT_SYMLINK_NOFOLLOW) != 0) {
    j.v.error = errno;
    return true;
  }
  if (!S_ISREG(j.st.st_mode)) return true;
  j.trusted = cache->trusts(j.st.st_dev, dirfd);
  if (j.trusted && !scan_name_fires(j.path.c_str()) && cache->find(file_stamp(j.st), j.v.digest)) {
    // What reading it would give: clean, with the digest taken before.
    j.v.digest_taken = true;
    j.v.content_clean = true;
    j.v.size = static_cast<std::uint64_t>(j.st.st_size);
    j.v.id = FileId{j.st.st_dev, j.st.st_ino, true};
    return true;
  }
  j.taken = wall_clock_ns();
  return false;
}

// Step two, on any thread: opens the file relative to `dirfd` and scans it.
void job_examine(const ScanSession& session, int dirfd, FileJob& j) {
  // O_NONBLOCK: a FIFO swapped in after the listing must not block the
  // open; O_NOFOLLOW: nor may a link swapped in lead anywhere.
  Fd fd(::openat(dirfd, j.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    j.v.error = errno;
    return;
  }
  j.v = scan_fd(*session.db, session.rules.get(), fd.get(), j.path.c_str(), &j.st);
  struct stat after;
  if (j.trusted && j.v.content_clean && ::fstat(fd.get(), &after) == 0) {
    j.after = file_stamp(after);
    j.remember = true;
  }
}

// Step three, on the walk's thread: a clean verdict goes into the cache.
void job_remember(const ScanSession& session, const FileJob& j) {
  if (j.remember) session.cache()->add(file_stamp(j.st), j.after, j.taken, j.v.digest);
}

}  // namespace

namespace {

// The scan threads of one walk. The walk's thread looks each file up in the
// cache and hands on those that must be read; a scan thread opens and scans
// one (job_examine: the signature database, the rules through a libyara
// scanner of its own, the package database, all safe from any thread) and
// hands the job back. The walk's thread takes the jobs back in the order it
// handed them on and alone touches the sink, the tally and the cache.
class ScanPool {
 public:
  ScanPool(const ScanSession& session, int threads) : session_(session) {
    try {
      for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for (none at worst: the walk then scans
      // every file itself).
    }
  }
  ~ScanPool() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  bool running() const { return !threads_.empty(); }
  std::size_t capacity() const { return threads_.size() * 4; }
  // Hands on a job to be examined, or, when `decided`, one that needs no
  // reading.
  void submit(std::unique_ptr<FileJob> j, bool decided) {
    std::lock_guard lock(m_);
    if (decided) {
      done_.emplace(j->seq, std::move(j));
      done_cv_.notify_one();
    } else {
      todo_.push_back(std::move(j));
      work_cv_.notify_one();
    }
  }
  // The job `seq`, once done; null when not yet and not `wait`.
  std::unique_ptr<FileJob> take(std::uint64_t seq, bool wait) {
    std::unique_lock lock(m_);
    if (wait) done_cv_.wait(lock, [&] { return done_.count(seq) != 0; });
    auto it = done_.find(seq);
    if (it == done_.end()) return nullptr;
    std::unique_ptr<FileJob> j = std::move(it->second);
    done_.erase(it);
    return j;
  }

 private:
  void run() {
    for (;;) {
      std::unique_ptr<FileJob> j;
      {
        std::unique_lock lock(m_);
        work_cv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
        if (stop_) return;
        j = std::move(todo_.front());
        todo_.pop_front();
      }
      job_examine(session_, j->dir->get(), *j);
      j->dir.reset();
      std::lock_guard lock(m_);
      done_.emplace(j->seq, std::move(j));
      done_cv_.notify_one();
    }
  }

  const ScanSession& session_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::unique_ptr<FileJob>> todo_;               // guarded by m_
  std::map<std::uint64_t, std::unique_ptr<FileJob>> done_;  // guarded by m_
  bool stop_ = false;                                       // guarded by m_
};

// The walk's side of a pool: jobs numbered as handed on, reported in that
// order.
class PooledFiles {
 public:
  PooledFiles(ScanPool& pool, const ScanSession& session, ScanTally& tally, ScanSink& sink)
      : pool_(pool), session_(session), tally_(tally), sink_(sink) {}
  // The file `name` of the directory `dir` (open, shared with the jobs).
  void add(const std::shared_ptr<const Fd>& dir, const std::string& name, std::string path) {
    auto j = std::make_unique<FileJob>();
    j->seq = next_++;
    j->name = name;
    j->path = std::move(path);
    const bool decided = job_lookup(session_, dir->get(), *j);
    if (!decided) j->dir = dir;
    pool_.submit(std::move(j), decided);
    drain(false);
    while (next_ - reported_ > pool_.capacity()) drain(true);
  }
  // Reports every job handed on.
  void finish() {
    while (reported_ < next_) drain(true);
  }

 private:
  void drain(bool wait) {
    while (reported_ < next_) {
      std::unique_ptr<FileJob> j = pool_.take(reported_, wait);
      if (!j) return;
      wait = false;
      job_remember(session_, *j);
      report(j->path.c_str(), j->v, tally_, sink_);
      ++reported_;
    }
  }

  ScanPool& pool_;
  const ScanSession& session_;
  ScanTally& tally_;
  ScanSink& sink_;
  std::uint64_t next_ = 0, reported_ = 0;
};

}  // namespace

bool should_skip_path(const char* path) {
  std::string_view p(path);
  std::string_view quar(agent_paths().quarantine);
  if (!quar.empty() && starts_with(p, quar)) return true;
  for (std::string_view sys : {"/proc", "/sys", "/dev"}) {
    if (p == sys) return true;
    if (starts_with(p, sys) && p.size() > sys.size() && p[sys.size()] == '/') return true;
  }
  return path_excluded(p);
}

void scan_tree(const char* dir, ScanTally& tally, ScanSink& sink, const ScanSession& session) {
  // The walk works on the canonical form of the root, so every child path is
  // absolute with single slashes and the exclusions recognise it.
  const std::string root = canonical_path(dir);
  if (root.empty() || path_excluded(root)) return;
  const QuarantineId quar = quarantine_identity();
  auto excluded = [&](const std::string& p) {
    if (should_skip_path(p.c_str())) return true;
    return !quar.canonical.empty() && starts_with(p, quar.canonical);
  };

  // The root itself may be reached through links the administrator chose
  // (/var/run, say), but is never itself a link; below it nothing is.
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) return;
  struct stat st;
  if (::fstat(root_fd.get(), &st) != 0) return;
  if (quar.known && st.st_dev == quar.dev && st.st_ino == quar.ino) return;

  // Depth first with an explicit stack: no recursion, and two descriptors
  // open besides the root's, however deep the tree. Every file is opened
  // relative to the directory that listed it, which the walk holds, so no
  // directory swapped for a link after the listing can lead the walk, or the
  // scanner, outside the tree.
  std::unique_ptr<ScanPool> pool;
  std::unique_ptr<PooledFiles> pooled;
  if (session.threads > 1) {
    pool = std::make_unique<ScanPool>(session, session.threads);
    if (pool->running()) pooled = std::make_unique<PooledFiles>(*pool, session, tally, sink);
  }
  std::vector<Frame> stack;
  Fd first(::openat(root_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!first) return;
  int error = 0;
  std::vector<Entry> entries = read_entries(first.get(), error);
  if (error != 0) unreadable(root.c_str(), error, tally, sink);
  stack.push_back({root, st.st_dev, st.st_ino, std::move(entries), 0, std::move(first)});
  const std::size_t root_len = root == "/" ? 0 : root.size();

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    if (sink.stop_requested()) return;  // what the scan threads hold is dropped
    if (!top.fd) {
      // Back from a subdirectory: the very directory that was listed, or
      // nothing more of it.
      top.fd = open_beneath(root_fd.get(), top.path.substr(std::min(top.path.size(), root_len + 1)),
                            O_RDONLY | O_DIRECTORY | O_NONBLOCK);
      if (!top.fd || ::fstat(top.fd.get(), &st) != 0 || st.st_dev != top.dev || st.st_ino != top.ino) {
        top.next = top.entries.size();
        continue;
      }
    }
    const Entry& e = top.entries[top.next++];
    std::string child = top.path == "/" ? "/" + e.name : top.path + "/" + e.name;
    // A path that does not fit is skipped, never examined under a cut name.
    if (child.size() >= AGENT_PATH_MAX || excluded(child)) continue;

    if (e.type == DT_DIR) {
      Fd fd = open_beneath(top.fd.get(), e.name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
      if (!fd || ::fstat(fd.get(), &st) != 0) {
        unreadable(child.c_str(), errno, tally, sink);
        continue;
      }
      if (quar.known && st.st_dev == quar.dev && st.st_ino == quar.ino) continue;
      std::vector<Entry> sub = read_entries(fd.get(), error);
      if (error != 0) unreadable(child.c_str(), error, tally, sink);
      top.fd.reset();
      top.shared.reset();
      stack.push_back({std::move(child), st.st_dev, st.st_ino, std::move(sub), 0, std::move(fd)});  // `top` is stale
      continue;
    }
    if (pooled) {
      // The scan threads share a descriptor of the directory of their own,
      // which outlives the walk's while it descends.
      if (!top.shared) top.shared = std::make_shared<const Fd>(::fcntl(top.fd.get(), F_DUPFD_CLOEXEC, 0));
      if (*top.shared) {
        pooled->add(top.shared, e.name, std::move(child));
        continue;
      }
    }
    scan_one_file_at(top.fd.get(), e.name.c_str(), child.c_str(), tally, sink, session);
  }
  if (pooled) pooled->finish();
}

void ScanSession::use_cache(std::string path) {
  cache_path_ = std::move(path);
  owned_cache_.reset();
}

ScanCache* ScanSession::cache() const {
  if (!owned_cache_ && !cache_path_.empty()) {
    owned_cache_ = std::make_unique<ScanCache>(cache_path_, scan_rules(*db, rules.get()));
  }
  return owned_cache_.get();
}

void ScanSession::save_cache() {
  if (owned_cache_) owned_cache_->save();
}

void scan_one_file(const char* path, ScanTally& tally, ScanSink& sink, const ScanSession& session) {
  report(path, scan_file(*session.db, path), tally, sink);
}

void scan_one_file_at(int dirfd, const char* name, const char* path, ScanTally& tally, ScanSink& sink,
                      const ScanSession& session) {
  FileJob j;
  j.name = name;
  j.path = path;
  if (!job_lookup(session, dirfd, j)) {
    job_examine(session, dirfd, j);
    job_remember(session, j);
  }
  report(path, j.v, tally, sink);
}
