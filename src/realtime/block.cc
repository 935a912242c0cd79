/*
 * Runs a fanotify permission gate: Gate::start creates a content-class fanotify group and an
 * eventfd, then one reader thread and a pool of deciders that share one Impl. The reader polls
 * both descriptors, splits each read into records with fanotify_for_each and passes each record to
 * handle. handle either answers at once or queues a shared Event, both for the deciders and, in
 * deadline order, for expire. A decider runs the decide callback, claims the answer through
 * Event::answered, caches the verdict by FileKey and may put the file in the ignore mask. The free
 * functions parse mountinfo and filter file system types for mark_exec_everywhere.
 */
#include "realtime/block.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/process.h"

#ifndef FAN_MARK_EVICTABLE
// Defined here only when the system headers lack it. A kernel that does not know the flag rejects
// it with EINVAL, and ignore() then retries without it.
#define FAN_MARK_EVICTABLE 0x00000200
#endif

namespace {

using Clock = std::chrono::steady_clock;

// What identifies one content of one file: a change of any of these makes
// it another file for the cache.
struct FileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;
  // Seconds and nanoseconds are compared one by one because timespec has no operator==. A rewrite
  // that changes the size or either time therefore misses the old verdict.
  bool operator==(const FileKey& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
struct FileKeyHash {
  std::size_t operator()(const FileKey& k) const {
    // Starts from the inode and folds in each other field. Each time is folded as seconds XOR
    // nanoseconds, so different keys can share a hash, and operator== tells them apart.
    std::size_t h = std::hash<std::uint64_t>()(k.ino);
    auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>()(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(k.dev);
    mix(static_cast<std::uint64_t>(k.size));
    mix(static_cast<std::uint64_t>(k.mtime.tv_sec) ^ static_cast<std::uint64_t>(k.mtime.tv_nsec));
    mix(static_cast<std::uint64_t>(k.ctime.tv_sec) ^ static_cast<std::uint64_t>(k.ctime.tv_nsec));
    return h;
  }
};

FileKey key_of(const struct stat& st) { return FileKey{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// One permission event in flight: the descriptor the kernel gave (closed
// when the last holder lets go, so its number is never reused while the
// event may still be answered), and who answered.
struct Event {
  Fd fd;
  FileKey key;
  bool exec;
  // Arrival time plus options.timeout. Once it has passed, expire answers allow.
  Clock::time_point deadline;
  // Whoever exchanges this to true first (a decider, expire or the destructor) writes the one
  // answer, and every other holder then leaves the event alone.
  std::atomic<bool> answered{false};
};

// The name of the file open as `fd`, for messages and name tests only.
std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[AGENT_PATH_MAX];
  // readlink writes no terminating NUL, so the returned length bounds the string. An error gives
  // "" rather than a name.
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<std::size_t>(n));
}

// Pseudo and network file systems (and FUSE, whose server may itself wait
// on the agent): never marked.
constexpr std::string_view kUnmarkedTypes[] = {
    "proc",      "sysfs",   "devtmpfs", "devpts",      "cgroup",   "cgroup2",  "securityfs", "debugfs",
    "tracefs",   "configfs", "pstore",  "bpf",         "mqueue",   "hugetlbfs", "fusectl",   "autofs",
    "binfmt_misc", "nsfs",  "rpc_pipefs", "efivarfs",  "selinuxfs", "nfs",     "nfs4",       "cifs",
    "smb3",      "smbfs",   "ncpfs",    "9p",          "ceph",     "glusterfs", "afs",       "lustre",
    "fuse",      "fuseblk",  "virtiofs", "nfsd",       "sockfs",   "pipefs",   "anon_inodefs"};

}  // namespace

bool gate_marks_fs_type(std::string_view type) {
  // Any FUSE subtype such as "fuse.sshfs" is refused by its prefix, and an empty type is refused
  // too. Every other type is marked unless it is in the list, so a type such as "overlay" is
  // marked.
  if (type.empty() || type.starts_with("fuse.")) return false;
  return std::find(std::begin(kUnmarkedTypes), std::end(kUnmarkedTypes), type) == std::end(kUnmarkedTypes);
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
  std::vector<MountEntry> out;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    // Splits on single spaces and drops empty fields, so repeated spaces do not shift field
    // numbers. At most 64 fields are kept.
    while (pos < line.size() && fields.size() < 64) {
      std::size_t sp = line.find(' ', pos);
      std::size_t end = sp == std::string_view::npos ? line.size() : sp;
      if (end > pos) fields.push_back(line.substr(pos, end - pos));
      pos = end + 1;
    }
    auto sep = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // Needs the "-" separator no earlier than field 6, with a type after it. In the example line
    // the separator is field 7 and "ext3" follows.
    if (fields.size() < 5 || sep == fields.end() || sep - fields.begin() < 6 || sep + 1 == fields.end()) continue;
    MountEntry e;
    // Field 4 is the mount point; field 3 is the root inside the file system.
    std::string_view mp = fields[4];
    bool ok = true;
    for (std::size_t i = 0; i < mp.size() && ok; ++i) {
      if (mp[i] != '\\') {
        e.mount_point += mp[i];
        continue;
      }
      // The kernel writes space, tab, newline and backslash as \ooo.
      if (mp.size() - i < 4) {
        ok = false;
        break;
      }
      int v = 0;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = mp[i + k];
        // Each digit must be octal: "\040" gives 4*64 + 0*8 + 0 = 32, a space.
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      // Three octal digits can reach 511, so NUL and anything above 255 are refused together with
      // the line.
      if (!ok || v == 0 || v > 255) {
        ok = false;
        break;
      }
      e.mount_point += static_cast<char>(v);
      // Together with the loop's ++i, this moves past the backslash and its three digits.
      i += 3;
    }
    // A line with a bad escape or a relative mount point is passed over.
    if (!ok || e.mount_point.empty() || e.mount_point[0] != '/') continue;
    e.fs_type = std::string(sep[1]);
    out.push_back(std::move(e));
  }
  return out;
}

std::size_t fanotify_for_each(std::span<const unsigned char> batch,
                              const std::function<void(const FanotifyRecord&)>& fn) {
  std::size_t n = 0;
  std::size_t off = 0;
  // Walks while a whole header remains. Stepping by event_len moves over any information that
  // follows a header.
  while (batch.size() - off >= sizeof(fanotify_event_metadata)) {
    fanotify_event_metadata m;
    // Copied out because the batch need not be aligned for the struct.
    std::memcpy(&m, batch.data() + off, sizeof m);
    // A length shorter than the header would stall or rewind off, and one longer than what is left
    // would run past the batch. Either case ends the walk, as does a foreign version.
    if (m.vers != FANOTIFY_METADATA_VERSION || m.event_len < sizeof m || m.event_len > batch.size() - off) break;
    fn(FanotifyRecord{m.mask, m.fd, m.pid});
    ++n;
    off += m.event_len;
  }
  return n;
}

struct Gate::Impl {
  GateOptions options;
  GateDecide decide;
  GateLater later;
  Fd fan;
  Fd wake;  // eventfd: the reader's stop
  // Events raised by this pid are allowed at once in handle, so the agent's own opens do not wait
  // for a decider.
  pid_t self = ::getpid();

  std::atomic<bool> stopping{false};
  std::thread reader;
  std::vector<std::thread> deciders;

  // Events waiting for a decider, and every event in flight by deadline.
  std::mutex mu;
  std::condition_variable cv;
  // queue holds the events no decider has taken yet. in_flight holds every queued event in arrival
  // order until expire drops it, so the reader can find deadlines and the destructor can answer
  // leftovers. Both are guarded by mu.
  std::deque<std::shared_ptr<Event>> queue;
  std::deque<std::shared_ptr<Event>> in_flight;

  std::mutex cache_mu;
  // Guarded by cache_mu rather than mu, so cache lookups in handle do not contend with the queue.
  std::unordered_map<FileKey, bool, FileKeyHash> cache;  // key -> denied

  std::atomic<std::uint64_t> blocked{0}, on_timeout{0}, cached{0}, decided{0}, too_large{0}, errors{0};

  void answer(int fd, bool deny) {
    // The response carries the event's fd so the kernel knows which waiting open or exec it
    // settles. A failed or short write is counted in errors, and a deny is counted in blocked
    // either way.
    fanotify_response r{fd, static_cast<std::uint32_t>(deny ? FAN_DENY : FAN_ALLOW)};
    if (::write(fan.get(), &r, sizeof r) != static_cast<ssize_t>(sizeof r)) errors.fetch_add(1);
    if (deny) blocked.fetch_add(1);
  }

  // The cached verdict: 1 denied, 0 clean, -1 unknown.
  int cached_verdict(const FileKey& k) {
    std::lock_guard<std::mutex> lock(cache_mu);
    auto it = cache.find(k);
    return it == cache.end() ? -1 : (it->second ? 1 : 0);
  }
  void remember(const FileKey& k, bool denied) {
    std::lock_guard<std::mutex> lock(cache_mu);
    // When the map is full it is emptied whole, not pruned. With the default 65536 entries, the
    // insert that would make entry 65537 leaves one entry.
    if (cache.size() >= options.cache_entries) cache.clear();
    cache[k] = denied;
  }

  // Puts the file open as `fd` in the group's ignore mask until it is
  // modified, so its next opens and execs raise no event at all.
  void ignore(int fd) {
    const std::uint64_t mask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
    // An evictable ignore mark lets the kernel drop it rather than pin the inode. Failures other
    // than EINVAL are ignored, and the file is then simply judged again next time.
    if (::fanotify_mark(fan.get(), FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_EVICTABLE, mask, fd, nullptr) != 0 &&
        errno == EINVAL) {
      ::fanotify_mark(fan.get(), FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, mask, fd, nullptr);
    }
  }

  void handle(const FanotifyRecord& r) {
    if (r.fd < 0) return;  // a queue overflow: permission events are never dropped
    // Owning the fd here closes it on every early return; only a queued event moves it into the
    // Event.
    Fd fd(r.fd);
    // A record that carries neither permission bit needs no answer.
    if ((r.mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) == 0) return;
    if (r.pid == self) return answer(r.fd, false);
    struct stat st;
    // A file that cannot be stat'ed, is not regular, or is empty is allowed unjudged and
    // uncounted.
    if (::fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return answer(r.fd, false);
    // Files over max_bytes (64 MiB by default) are allowed, counted, and passed by name to the
    // later callback on this reader thread.
    if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes) {
      answer(r.fd, false);
      too_large.fetch_add(1);
      if (later) later(fd_path(r.fd));
      return;
    }
    const FileKey key = key_of(st);
    if (int v = cached_verdict(key); v >= 0) {
      cached.fetch_add(1);
      return answer(r.fd, v == 1);
    }
    // Only an event that waits for a decider is shared with the pool.
    auto ev = std::make_shared<Event>();
    ev->fd = std::move(fd);
    ev->key = key;
    ev->exec = (r.mask & FAN_OPEN_EXEC_PERM) != 0;
    // Every event gets the same timeout and only the reader sets deadlines, so in_flight stays in
    // deadline order; expire depends on that order.
    ev->deadline = Clock::now() + options.timeout;
    std::lock_guard<std::mutex> lock(mu);
    // A pool that has this many waiting is behind by more than the bound.
    if (queue.size() >= 4096) {
      on_timeout.fetch_add(1);
      return answer(r.fd, false);
    }
    ev->answered.store(false);
    queue.push_back(ev);
    // The same Event sits in both deques, and the shared_ptr keeps its fd open until every holder
    // has let go.
    in_flight.push_back(std::move(ev));
    cv.notify_one();
  }

  // Answers "allow" for every event past its deadline; the time until the
  // next deadline, or a second.
  std::chrono::milliseconds expire() {
    std::lock_guard<std::mutex> lock(mu);
    const auto now = Clock::now();
    // The walk stops at the first event still in time; events already answered are dropped from
    // the front on the way.
    while (!in_flight.empty()) {
      const std::shared_ptr<Event>& ev = in_flight.front();
      if (ev->answered.load()) {
        in_flight.pop_front();
        continue;
      }
      if (ev->deadline > now) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ev->deadline - now);
        // At least 1 ms, because duration_cast truncates and a zero timeout would turn poll into a
        // busy loop.
        return std::max(left, std::chrono::milliseconds(1));
      }
      // Claims the event, so a decider that finishes later finds it taken and writes nothing.
      if (!ev->answered.exchange(true)) {
        answer(ev->fd.get(), false);
        on_timeout.fetch_add(1);
      }
      in_flight.pop_front();
    }
    // With nothing in flight the reader still wakes every second, which also lets it see stopping
    // if the eventfd write failed.
    return std::chrono::milliseconds(1000);
  }

  void read_loop() {
    alignas(fanotify_event_metadata) unsigned char buf[16384];
    auto last_log = Clock::now();
    std::uint64_t logged_timeouts = 0, logged_errors = 0;
    while (!stopping.load()) {
      // Expiring first bounds the poll below by the earliest deadline.
      auto wait = expire();
      pollfd p[2] = {{fan.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = ::poll(p, 2, static_cast<int>(wait.count()));
      // EINTR just starts another round; any other poll failure ends the reader.
      if (n < 0 && errno != EINTR) break;
      if (p[1].revents != 0) break;
      if (n > 0 && (p[0].revents & POLLIN) != 0) {
        // The group is non-blocking, so reads stop once it is drained. The limit of 64 reads sends
        // a busy reader back to expire between batches.
        for (int round = 0; round < 64; ++round) {
          ssize_t got = ::read(fan.get(), buf, sizeof buf);
          if (got <= 0) break;
          fanotify_for_each(std::span<const unsigned char>(buf, static_cast<std::size_t>(got)),
                            [this](const FanotifyRecord& r) { handle(r); });
        }
      }
      // What was let through unjudged is said once a minute at the most.
      if (Clock::now() - last_log >= std::chrono::minutes(1)) {
        std::uint64_t t = on_timeout.load(), e = errors.load();
        if (t != logged_timeouts || e != logged_errors) {
          // Logs the growth since the last message, not the totals.
          log_msg(LOG_LEVEL_WARN, "blocking: %llu events let through undecided at the time limit, %llu on errors",
                  static_cast<unsigned long long>(t - logged_timeouts),
                  static_cast<unsigned long long>(e - logged_errors));
          logged_timeouts = t;
          logged_errors = e;
        }
        last_log = Clock::now();
      }
    }
  }

  void decide_loop() {
    for (;;) {
      std::shared_ptr<Event> ev;
      {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate is checked under mu and the destructor notifies under mu, so a stop set
        // just before the wait is not missed.
        cv.wait(lock, [this] { return stopping.load() || !queue.empty(); });
        // Events still queued at stop are left for the destructor, which answers them from
        // in_flight.
        if (stopping.load()) return;
        ev = std::move(queue.front());
        queue.pop_front();
      }
      if (ev->answered.load()) continue;  // past its deadline already
      GateDecision d;
      bool failed = false;
      // An exception from decide means no verdict: the event is allowed, counted as an error, and
      // not cached.
      try {
        d = decide(ev->fd.get(), fd_path(ev->fd.get()), ev->exec);
      } catch (...) {
        failed = true;
      }
      // The verdict is cached even when expire has already answered, so the next open of the same
      // content is answered from the cache.
      if (!failed) remember(ev->key, d.deny);
      if (!ev->answered.exchange(true)) {
        if (failed) errors.fetch_add(1);
        decided.fetch_add(1);
        answer(ev->fd.get(), !failed && d.deny);
      }
      // Only a clean, allowed file enters the ignore mask, and only after its answer is written. A
      // denied file keeps raising events that the cache refuses.
      if (!failed && d.clean && !d.deny) ignore(ev->fd.get());
    }
  }
};

Gate::Gate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Gate> Gate::start(const GateOptions& options, GateDecide decide, GateLater later, std::string* why) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->decide = std::move(decide);
  impl->later = std::move(later);
  // FAN_CLASS_CONTENT permits permission events, and FAN_NONBLOCK lets the reader's drain loop
  // end. Each event's descriptor is opened read-only for the deciders.
  impl->fan = Fd(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                                     FAN_UNLIMITED_MARKS,
                                 O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!impl->fan) {
    if (why != nullptr) *why = std::string("fanotify: ") + std::strerror(errno);
    return nullptr;
  }
  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) {
    if (why != nullptr) *why = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  Impl* p = impl.get();
  // A value of 0 gives one decider per usable CPU.
  unsigned threads = options.threads != 0 ? options.threads : static_cast<unsigned>(usable_cpus());
  // The threads take no signal: they stay with the thread that handles them.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  bool started = true;
  // A thread that cannot start throws std::system_error. The reader and any deciders already
  // running are then stopped by the Gate below.
  try {
    p->reader = std::thread([p] { p->read_loop(); });
    for (unsigned i = 0; i < threads; ++i) p->deciders.emplace_back([p] { p->decide_loop(); });
  } catch (const std::system_error& e) {
    if (why != nullptr) *why = std::string("cannot start threads: ") + e.what();
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) {
    Gate gate(std::move(impl));  // stops what did start
    return nullptr;
  }
  return std::unique_ptr<Gate>(new Gate(std::move(impl)));
}

Gate::~Gate() {
  if (!impl_) return;
  impl_->stopping.store(true);
  // Writing a count of one makes the eventfd readable and ends the reader's poll at once.
  std::uint64_t one = 1;
  if (impl_->wake && ::write(impl_->wake.get(), &one, sizeof one) < 0) {
    // The reader also wakes within a second on its own.
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->cv.notify_all();
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  // Each decider returns only after its current decide call, so this waits for the slowest call
  // still running.
  for (std::thread& t : impl_->deciders) t.join();
  // Whatever is still undecided is let through now, not at the close.
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const std::shared_ptr<Event>& ev : impl_->in_flight) {
    // The exchange skips events that a decider or expire already answered.
    if (!ev->answered.exchange(true)) impl_->answer(ev->fd.get(), false);
  }
}

std::size_t Gate::mark_exec_everywhere() {
  std::string text;
  {
    Fd f(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    char buf[65536];
    // If mountinfo cannot be opened, the text stays empty and nothing is marked.
    for (ssize_t n; f && (n = ::read(f.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  }
  // A filesystem mark covers every mount of that file system, so a later mount with the same
  // st_dev, such as a bind mount, is skipped.
  std::set<dev_t> marked;
  for (const MountEntry& m : parse_mountinfo(text)) {
    if (!gate_marks_fs_type(m.fs_type)) continue;
    // Not O_PATH: fanotify_mark takes no such descriptor.
    Fd dir(::open(m.mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!dir || ::fstat(dir.get(), &st) != 0 || marked.count(st.st_dev) != 0) continue;
    if (!mark_exec_filesystem(dir.get())) {
      log_msg(LOG_LEVEL_INFO, "blocking: %s (%s) not marked: %s", m.mount_point.c_str(), m.fs_type.c_str(),
              std::strerror(errno));
      continue;
    }
    marked.insert(st.st_dev);
  }
  // Counts distinct file systems marked, not mounts.
  return marked.size();
}

bool Gate::mark_exec_filesystem(int fd) {
  // Marks the whole file system holding fd, for exec permission events only.
  return ::fanotify_mark(impl_->fan.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, fd, nullptr) == 0;
}

bool Gate::mark_directory(int dirfd) {
  // ONLYDIR makes the call fail unless dirfd is a directory. FAN_EVENT_ON_CHILD extends
  // FAN_OPEN_PERM to the directory's direct entries.
  return ::fanotify_mark(impl_->fan.get(), FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, dirfd,
                         nullptr) == 0;
}

GateCounts Gate::counts() const {
  // Each counter is loaded separately, so the result can mix values from slightly different
  // moments.
  GateCounts c;
  c.blocked = impl_->blocked.load();
  c.allowed_on_timeout = impl_->on_timeout.load();
  c.cached = impl_->cached.load();
  c.decided = impl_->decided.load();
  c.too_large = impl_->too_large.load();
  c.errors = impl_->errors.load();
  return c;
}
