#include "realtime/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <unordered_map>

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
  dev_t dev = 0;
  ino_t ino = 0;
};

// Keyed by watch descriptor. The kernel hands out ever-growing descriptors,
// so the table has no cap of its own; the kernel's watch limit bounds it.
std::unordered_map<int, Watch> g_watches;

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

// Scans one regular file named by an event or found in a new directory.
void scan_one(const std::string& path, ScanSink& sink) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ScanTally tally;
  scan_one_file(path.c_str(), tally, sink);
}

// Watches the directory open as `dirfd` and records it under `path`. The
// watch is placed on "." after moving into that very directory, so no link
// swapped into the path meanwhile can redirect it; the working directory
// `cwd` is restored at once (agent paths may be relative to it). Returns true
// when the directory was already watched under this path (its tree was
// walked then, and its own watch reports whatever appeared since).
bool place_watch(int dirfd, int cwd, const std::string& path, const struct stat& st) {
  if (g_inotifyFd < 0 || ::fchdir(dirfd) != 0) return false;
  int wd = ::inotify_add_watch(g_inotifyFd, ".", WATCH_MASK);
  if (::fchdir(cwd) != 0) (void)::chdir("/");  // not for root: `cwd` is an open directory
  if (wd < 0) return false;  // the kernel's limit reached, or the directory went away
  auto [it, added] = g_watches.try_emplace(wd);
  bool known = !added && it->second.path == path && it->second.dev == st.st_dev && it->second.ino == st.st_ino;
  it->second = Watch{path, st.st_dev, st.st_ino};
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

// Walks the tree at `root` iteratively (an explicit stack, so no depth can
// exhaust the process's stack), one directory descriptor open at a time.
// Each directory is opened by path without following a final link, and is
// entered only when it is the very directory its parent listed.
void walk_tree(const std::string& root, Walk mode, ScanSink* sink) {
  Fd cwd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<Pending> stack;
  stack.push_back(Pending{root, 0, 0, false});
  std::string child;
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    if (dir.path.size() > AGENT_PATH_MAX - 1 || should_skip_path(dir.path.c_str())) continue;
    Fd fd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (dir.listed && (st.st_dev != dir.dev || st.st_ino != dir.ino)) continue;  // swapped meanwhile
    bool known = cwd && place_watch(fd.get(), cwd.get(), dir.path, st);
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
        scan_one(child, *sink);
      }
    }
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
// deepest directory, and scan each of them whole.
void recover_from_overflow(ScanSink& sink) {
  log_msg(LOG_LEVEL_WARN, "inotify queue overflow — running quick scan");
  for (const std::string& root : arrival_roots()) {
    walk_tree(root, Walk::rewalk, nullptr);
    ScanTally tally;
    scan_tree(root.c_str(), tally, sink);
  }
}

void handle_record(const InotifyRecord& r, ScanSink& sink) {
  if (r.mask & IN_Q_OVERFLOW) {
    recover_from_overflow(sink);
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
  std::string path;
  if (r.name.empty()) {
    path = it->second.path;
  } else if (!join_path(it->second.path, r.name, path)) {
    return;
  }
  if (should_skip_path(path.c_str())) return;
  if ((r.mask & IN_ISDIR) && (r.mask & (IN_CREATE | IN_MOVED_TO))) {
    walk_tree(path, Walk::watch_and_scan, &sink);  // `it` may be invalid from here on
    return;
  }
  if (r.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) scan_one(path, sink);
}

}  // namespace

void watch_add_recursive(const char* path) { walk_tree(path, Walk::watch, nullptr); }

void watch_add_roots() {
  for (const std::string& root : arrival_roots()) walk_tree(root, Walk::watch, nullptr);
  log_msg(LOG_LEVEL_INFO, "realtime monitoring active");
}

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

void process_inotify(ScanSink& sink) {
  alignas(inotify_event) static char batch[INOTIFY_BATCH_BYTES];
  ssize_t n = ::read(g_inotifyFd, batch, sizeof batch);
  if (n <= 0) return;
  inotify_for_each(std::span<const char>(batch, static_cast<std::size_t>(n)),
                   [&sink](const InotifyRecord& r) { handle_record(r, sink); });
}
