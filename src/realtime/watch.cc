#include "realtime/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "engine/places.h"

int g_inotifyFd = -1;
int g_watchCount = 0;

namespace {

// One watched directory: its path and the identity it had when the watch was
// placed, so a later event can tell whether the path still names it.
struct Watch {
  std::string path;
  std::size_t root_len = 0;  // `path` begins with the monitored root it was found under
  dev_t dev = 0;
  ino_t ino = 0;
  // A directory that holds arrival places rather than being one (/home, a
  // home directory, /root): watched only for the directories that arrive
  // in it, never for its files.
  bool holder = false;
};

// Events asked for on a holder: directories that arrive, and its own end.
constexpr std::uint32_t kHolderMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_ONLYDIR | IN_DONT_FOLLOW;

// Keyed by watch descriptor. The kernel hands out ever-growing descriptors,
// so the table has no cap of its own; the kernel's watch limit bounds it.
std::unordered_map<int, Watch> g_watches;

std::function<void(int)> g_directoryHook;  // watch_set_directory_hook

// Forms "dir/name" into `out`; false when it would not fit in a path.
bool join_path(std::string_view dir, std::string_view name, std::string& out) {
  if (dir.size() + 1 + name.size() > AGENT_PATH_MAX - 1) return false;
  out.assign(dir);
  out += '/';
  out += name;
  return true;
}

// True while `w.path` still names the directory that was watched.
bool still_at_path(const Watch& w) {
  struct stat st;
  return ::lstat(w.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == w.dev &&
         st.st_ino == w.ino;
}

// Opens the monitored root at the start of `path` (its first `root_len`
// bytes; the administrator's roots may be reached through links, but are no
// link themselves) and the directory `path` below it, following no link on
// the way down.
Fd open_below_root(const std::string& path, std::size_t root_len, Fd* root_out = nullptr) {
  Fd root(::open(path.substr(0, root_len).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!root) return Fd();
  Fd dir = open_beneath(root.get(), path.size() > root_len ? std::string_view(path).substr(root_len + 1) : "",
                        O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (root_out != nullptr) *root_out = std::move(root);
  return dir;
}

// The watched directory itself, or nothing when its path no longer leads to
// it.
Fd open_watched(const Watch& w) {
  Fd dir = open_below_root(w.path, w.root_len);
  struct stat st;
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_dev != w.dev || st.st_ino != w.ino) return Fd();
  return dir;
}

// Files announced only by their creation, with data already, by device and
// inode: most are being written and are scanned when their writer closes
// them; one that came whole (named with linkat after being written unnamed)
// is scanned when the unnamed file's descriptor is closed ("#<inode>"), or
// once it has been left alone for a while.
struct Arrival {
  int wd;
  std::string name;
  std::chrono::steady_clock::time_point seen;
};
std::map<std::pair<dev_t, ino_t>, Arrival> g_arrivals;
constexpr std::size_t kMaxArrivals = 1024;
constexpr auto kArrivalWait = std::chrono::seconds(2);  // before a quiet arrival is scanned anyway
constexpr std::time_t kQuietSeconds = 2;                // unchanged this long: nobody is writing it

// Scans the regular file `name` of the directory open as `dirfd`, opened
// relative to it, and forgets it as an arrival.
void scan_entry(int dirfd, const std::string& name, const std::string& path, ScanSink& sink) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  g_arrivals.erase({st.st_dev, st.st_ino});
  ScanTally tally;
  scan_one_file_at(dirfd, name.c_str(), path.c_str(), tally, sink, ScanSession());
}

// Watches the directory open as `dirfd` and records it under `path`. The
// watch is placed on "." after moving into that very directory, so no link
// swapped into the path meanwhile can redirect it; the working directory
// `cwd` is restored at once (agent paths may be relative to it). Returns true
// when the directory was already watched under this path (its tree was
// walked then, and its own watch reports whatever appeared since).
bool place_watch(int dirfd, int cwd, const std::string& path, std::size_t root_len, const struct stat& st,
                 bool holder = false) {
  if (g_inotifyFd < 0 || ::fchdir(dirfd) != 0) return false;
  int wd = ::inotify_add_watch(g_inotifyFd, ".", holder ? kHolderMask : WATCH_MASK);
  // Not for root: `cwd` is an open directory.
  if (::fchdir(cwd) != 0 && ::chdir("/") != 0) {
    // "/" was the last resort: nothing more can be done.
  }
  if (wd < 0) return false;  // the kernel's limit reached, or the directory went away
  if (!holder && g_directoryHook) g_directoryHook(dirfd);
  auto [it, added] = g_watches.try_emplace(wd);
  bool known = !added && it->second.path == path && it->second.dev == st.st_dev && it->second.ino == st.st_ino;
  it->second = Watch{path, root_len, st.st_dev, st.st_ino, holder};
  g_watchCount = static_cast<int>(g_watches.size());
  return known;
}

enum class Walk {
  watch,           // place watches only
  watch_and_scan,  // also scan every regular file met (a directory that just arrived)
  rewalk,          // place watches again even below directories already watched
};

// A directory waiting to be walked: listed by its parent with this identity.
struct Pending {
  std::string path;
  dev_t dev;
  ino_t ino;
  bool listed;  // false for the starting directory, which nobody listed
};

// Walks the tree at `start` iteratively (an explicit stack, so no depth can
// exhaust the process's stack), one directory descriptor open at a time.
// `start` lies below the monitored root that forms its first `root_len`
// bytes; every directory is opened below that root without following a
// link, is entered only when it is the very directory its parent listed, and
// its files are opened relative to it.
void walk_tree(const std::string& start, std::size_t root_len, Walk mode, ScanSink* sink) {
  Fd cwd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (start.size() > AGENT_PATH_MAX - 1 || root_len > start.size()) return;
  Fd root;
  Fd first = open_below_root(start, root_len, &root);
  if (!first) return;
  std::vector<Pending> stack;
  stack.push_back(Pending{start, 0, 0, false});
  std::string child;
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    Fd fd = std::move(first);  // the starting directory, opened above
    if (dir.path.size() > AGENT_PATH_MAX - 1 || should_skip_path(dir.path.c_str())) continue;
    if (!fd) {
      std::string_view rel = std::string_view(dir.path).substr(root_len);
      fd = open_beneath(root.get(), rel.empty() ? rel : rel.substr(1), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    }
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (dir.listed && (st.st_dev != dir.dev || st.st_ino != dir.ino)) continue;  // swapped meanwhile
    bool known = cwd && place_watch(fd.get(), cwd.get(), dir.path, root_len, st);
    if (known && mode != Walk::rewalk) continue;

    UniqueDir d(::fdopendir(fd.get()));
    if (!d) continue;
    fd.release();
    while (const dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!join_path(dir.path, name, child)) continue;  // too long: skipped, never cut
      struct stat cst;
      if (::fstatat(::dirfd(d.get()), e->d_name, &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (should_skip_path(child.c_str())) continue;
      if (S_ISDIR(cst.st_mode)) {
        stack.push_back(Pending{child, cst.st_dev, cst.st_ino, true});
      } else if (mode == Walk::watch_and_scan && sink != nullptr && S_ISREG(cst.st_mode)) {
        scan_entry(::dirfd(d.get()), e->d_name, child, *sink);
      }
    }
  }
}

// The arrival places a holder directory has: a home's (or /root's)
// Downloads and Desktop.
constexpr const char* kArrivalDirs[] = {"Downloads", "Desktop"};

// Watches the holder directory `name` of the directory open as `parentfd`
// (which is at `parent_path`), opened without following a link; false when
// it is no directory or cannot be watched.
bool watch_holder(int parentfd, const std::string& parent_path, std::string_view name, Fd* out = nullptr) {
  std::string path;
  if (!join_path(parent_path, name, path) || should_skip_path(path.c_str())) return false;
  Fd fd(::openat(parentfd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return false;
  Fd cwd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cwd) return false;
  place_watch(fd.get(), cwd.get(), path, path.size(), st, true);
  if (out != nullptr) *out = std::move(fd);
  return true;
}

// The arrival places of the home (or /root) at `home`, just arrived or just
// watched: each that exists is watched and its files scanned.
void take_arrival_dirs(const std::string& home, ScanSink& sink) {
  std::string root;
  for (const char* name : kArrivalDirs) {
    if (join_path(home, name, root)) walk_tree(root, root.size(), Walk::watch_and_scan, &sink);
  }
}

// Watches /home, each directory in it and /root as holders, so that a home
// directory, a Downloads or a Desktop that arrives later is watched (and
// scanned) at once.
void watch_holders() {
  Fd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return;
  watch_holder(top.get(), "", "root");
  Fd home;
  if (!watch_holder(top.get(), "", "home", &home)) return;
  Fd listing(::openat(home.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDir d(listing ? ::fdopendir(listing.get()) : nullptr);
  if (!d) return;
  listing.release();
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(home.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    watch_holder(home.get(), "/home", name);
  }
}

// A directory arrived in the holder `w` (created, or renamed into place):
// a new home is watched as a holder with the arrival places it brings; a
// home's new Downloads or Desktop is watched and its files scanned.
void holder_gained(const Watch& w, const std::string& name, ScanSink& sink) {
  const Watch holder = w;  // the table may change below
  Fd dir = open_watched(holder);
  if (!dir) return;
  std::string path;
  if (!join_path(holder.path, name, path)) return;
  if (holder.path == "/home") {
    if (watch_holder(dir.get(), holder.path, name)) take_arrival_dirs(path, sink);
    return;
  }
  for (const char* arrival : kArrivalDirs) {
    if (name == arrival) walk_tree(path, path.size(), Walk::watch_and_scan, &sink);
  }
}

// A watched directory reported moved. When the move-in handled before this
// record renewed its watch under the new path, the watch stays; otherwise the
// directory left the watched trees, and its watch and those of the
// directories that went with it are given back.
void watch_moved_away(int wd) {
  auto it = g_watches.find(wd);
  if (it == g_watches.end() || still_at_path(it->second)) return;
  std::string prefix = it->second.path + '/';
  ::inotify_rm_watch(g_inotifyFd, wd);
  g_watches.erase(it);
  for (auto i = g_watches.begin(); i != g_watches.end();) {
    if (i->second.path.starts_with(prefix) && !still_at_path(i->second)) {
      ::inotify_rm_watch(g_inotifyFd, i->first);
      i = g_watches.erase(i);
    } else {
      ++i;
    }
  }
  g_watchCount = static_cast<int>(g_watches.size());
}

// Events may have been lost anywhere: watch every root again down to its
// deepest directory, and have each of them scanned whole.
void recover_from_overflow(ScanSink& sink, const RescanFn& rescan) {
  log_msg(LOG_LEVEL_WARN, "inotify queue overflow — running quick scan");
  watch_rewalk_roots();
  std::vector<std::string> roots = arrival_roots();
  if (rescan) {
    rescan(std::move(roots));
    return;
  }
  for (const std::string& root : roots) {
    ScanTally tally;
    scan_tree(root.c_str(), tally, sink, ScanSession());
  }
}

// Scans the arrival `key` when its name still holds it, and forgets it.
void scan_arrival(std::pair<dev_t, ino_t> key, ScanSink& sink) {
  auto a = g_arrivals.find(key);
  if (a == g_arrivals.end()) return;
  const Arrival arrival = a->second;
  g_arrivals.erase(a);
  auto w = g_watches.find(arrival.wd);
  std::string path;
  if (w == g_watches.end() || !join_path(w->second.path, arrival.name, path)) return;
  Fd dir = open_watched(w->second);
  struct stat st;
  if (!dir || ::fstatat(dir.get(), arrival.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != key.first ||
      st.st_ino != key.second) {
    return;
  }
  scan_entry(dir.get(), arrival.name, path, sink);
}

void remember_arrival(const struct stat& st, int wd, const std::string& name, ScanSink& sink) {
  if (g_arrivals.size() >= kMaxArrivals) {
    // Bounded: the one waiting longest is scanned now.
    auto oldest = std::min_element(g_arrivals.begin(), g_arrivals.end(),
                                   [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
    scan_arrival(oldest->first, sink);
  }
  g_arrivals[{st.st_dev, st.st_ino}] = Arrival{wd, name, std::chrono::steady_clock::now()};
}

// Handles one event. `scanned_later`: a later event of the same batch will
// scan the entry a creation names.
void handle_record(const InotifyRecord& r, ScanSink& sink, bool scanned_later, const RescanFn& rescan) {
  if (r.mask & IN_Q_OVERFLOW) {
    recover_from_overflow(sink, rescan);
    return;
  }
  if (r.mask & (IN_IGNORED | IN_DELETE_SELF)) {  // the kernel ends this watch
    if (g_watches.erase(r.wd) != 0) g_watchCount = static_cast<int>(g_watches.size());
    return;
  }
  if (r.mask & IN_MOVE_SELF) {
    watch_moved_away(r.wd);
    return;
  }
  auto it = g_watches.find(r.wd);
  if (it == g_watches.end()) return;
  if (it->second.holder) {
    if ((r.mask & IN_ISDIR) && (r.mask & (IN_CREATE | IN_MOVED_TO)) && !r.name.empty()) {
      holder_gained(it->second, std::string(r.name), sink);
    }
    return;
  }
  std::string path;
  if (r.name.empty()) return;  // the watched directory itself: nothing to scan
  if (!join_path(it->second.path, r.name, path)) return;
  if (should_skip_path(path.c_str())) return;
  if ((r.mask & IN_ISDIR) && (r.mask & (IN_CREATE | IN_MOVED_TO))) {
    walk_tree(path, it->second.root_len, Walk::watch_and_scan, &sink);  // `it` may be invalid from here on
    return;
  }
  if (!(r.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE)) || (r.mask & IN_ISDIR)) return;
  if ((r.mask & IN_CREATE) && scanned_later) return;
  Fd dir = open_watched(it->second);
  if (!dir) return;
  std::string name(r.name);
  struct stat st;
  const bool present = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if ((r.mask & IN_CLOSE_WRITE) && !present && name.size() > 1 && name[0] == '#' &&
      name.find_first_not_of("0123456789", 1) == std::string::npos) {
    // An unnamed (O_TMPFILE) file's descriptor was closed: if it was named
    // with linkat meanwhile, it is complete now.
    struct stat dst;
    if (::fstat(dir.get(), &dst) != 0) return;
    auto a = g_arrivals.find({dst.st_dev, static_cast<ino_t>(std::strtoull(name.c_str() + 1, nullptr, 10))});
    if (a != g_arrivals.end()) scan_arrival(a->first, sink);
    return;
  }
  if (!present || !S_ISREG(st.st_mode)) return;
  if (r.mask & IN_CREATE) {
    // A file created empty is scanned when its writer closes it; so is one
    // that has data already, unless it came whole: a hard link from
    // elsewhere is scanned now, a file named with linkat when its unnamed
    // descriptor is closed or it has been left alone for a while.
    if (st.st_nlink <= 1) {
      if (st.st_size > 0) remember_arrival(st, r.wd, name, sink);
      return;
    }
  }
  scan_entry(dir.get(), name, path, sink);
}

}  // namespace

void watch_add_recursive(const char* path) { walk_tree(path, std::strlen(path), Walk::watch, nullptr); }

void watch_add_roots() {
  watch_holders();
  for (const std::string& root : arrival_roots()) walk_tree(root, root.size(), Walk::watch, nullptr);
  log_msg(LOG_LEVEL_INFO, "realtime monitoring active");
}

void watch_set_directory_hook(std::function<void(int dirfd)> hook) { g_directoryHook = std::move(hook); }

const char* watch_path(int wd) {
  auto it = g_watches.find(wd);
  return it == g_watches.end() ? nullptr : it->second.path.c_str();
}

int watch_find(const char* path) {
  for (const auto& [wd, w] : g_watches) {
    if (w.path == path) return wd;
  }
  return -1;
}

void watch_rewalk_roots() {
  watch_holders();
  for (const std::string& root : arrival_roots()) walk_tree(root, root.size(), Walk::rewalk, nullptr);
}

void watch_remove_all() {
  for (const auto& [wd, w] : g_watches) ::inotify_rm_watch(g_inotifyFd, wd);
  g_watches.clear();
  g_watchCount = 0;
  g_arrivals.clear();  // nothing watched is waited for any more
  // What the watches reported before they went (and the kernel's notes of
  // their end) is of no use now.
  alignas(inotify_event) char discard[4096];
  while (g_inotifyFd >= 0 && ::read(g_inotifyFd, discard, sizeof discard) > 0) {
  }
}

void watch_tick(ScanSink& sink) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<dev_t, ino_t>> due;
  for (const auto& [key, a] : g_arrivals) {
    if (now - a.seen >= kArrivalWait) due.push_back(key);
  }
  for (const auto& key : due) {
    auto a = g_arrivals.find(key);
    if (a == g_arrivals.end()) continue;
    // Still being written: it waits for its writer's close.
    auto w = g_watches.find(a->second.wd);
    Fd dir = w == g_watches.end() ? Fd() : open_watched(w->second);
    struct stat st;
    if (dir && ::fstatat(dir.get(), a->second.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == key.first && st.st_ino == key.second && std::time(nullptr) - st.st_ctim.tv_sec < kQuietSeconds) {
      continue;
    }
    scan_arrival(key, sink);
  }
}

void process_inotify(ScanSink& sink, const RescanFn& rescan) {
  alignas(inotify_event) static char batch[INOTIFY_BATCH_BYTES];
  ssize_t n = ::read(g_inotifyFd, batch, sizeof batch);
  if (n <= 0) return;
  std::vector<InotifyRecord> records;
  inotify_for_each(std::span<const char>(batch, static_cast<std::size_t>(n)),
                   [&records](const InotifyRecord& r) { records.push_back(r); });
  // A creation followed in this batch by a close after writing, or by a
  // move, is scanned once, at that later event.
  std::vector<bool> scanned_later(records.size(), false);
  std::set<std::pair<int, std::string_view>> closed;
  for (std::size_t i = records.size(); i-- > 0;) {
    const InotifyRecord& r = records[i];
    if (r.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) closed.insert({r.wd, r.name});
    if (r.mask & IN_CREATE) scanned_later[i] = closed.count({r.wd, r.name}) != 0;
  }
  for (std::size_t i = 0; i < records.size() && !sink.stop_requested(); ++i) {
    handle_record(records[i], sink, scanned_later[i], rescan);
  }
}
