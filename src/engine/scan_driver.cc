#include "engine/scan_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileutil.h"
#include "engine/scanner.h"

namespace {

// One directory entry as the walk needs it: its name and kind.
struct Entry {
  std::string name;
  unsigned char type;  // DT_DIR, DT_REG, or anything else (skipped)
};

// A directory being walked: its path, what it held when it was read, and
// the directory itself, whose files are opened (or examined) relative to it.
struct Frame {
  std::string path;
  std::vector<Entry> entries;
  std::size_t next = 0;
  Fd dir;  // closed while the walk is deep below it (kHeldDirs), then opened again
  dev_t dev = 0;
  ino_t ino = 0;
};

// Directories held open at once besides the root: the deepest ones, so
// that a tree of any depth needs no more descriptors than this.
constexpr std::size_t kHeldDirs = 32;

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Opens `rel` below the directory `base_fd` as a directory, refusing every
// symbolic link on the way, so a directory swapped for a link between the
// listing and the descent is never entered.
Fd open_dir_beneath(int base_fd, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, base_fd, rel.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) {
    fd = ::openat(base_fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return Fd(static_cast<int>(fd));
}

// Reads every entry of the open directory `fd`. Kinds the file system does
// not report are asked for without following links.
std::vector<Entry> read_entries(int fd) {
  std::vector<Entry> out;
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  const int raw = copy.get();
  UniqueDir dir(raw >= 0 ? ::fdopendir(raw) : nullptr);
  if (!dir) return out;
  copy.release();  // the DIR owns it now
  while (dirent* de = ::readdir(dir.get())) {
    if (is_dot_or_dotdot(de->d_name)) continue;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(raw, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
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
  q.canonical = canonical_path(g_quarDir);
  struct stat st;
  if (::stat(g_quarDir, &st) == 0) {
    q.dev = st.st_dev;
    q.ino = st.st_ino;
    q.known = true;
  }
  return q;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The descriptor of the directory of `f` (the root's when `is_root`),
// opened again below the root when it was closed; -1 when that directory is
// no longer the one listed.
int frame_dir(Frame& f, bool is_root, int root_fd, std::size_t root_len) {
  if (f.dir) return f.dir.get();
  Fd fd = is_root ? Fd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)) : open_dir_beneath(root_fd, f.path.substr(root_len + 1));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) return -1;
  f.dir = std::move(fd);
  return f.dir.get();
}

// Scans the regular file `name` of the directory open on `dirfd`, never
// following a link. With a cache, a file found clean before and unchanged
// since is examined (fstatat) but neither opened nor read.
Verdict scan_entry(const ScanSession& session, int dirfd, const char* name, const char* path) {
  ScanCache* cache = session.cache;
  struct stat st;
  bool trusted = false;
  if (cache != nullptr && cache->enabled()) {
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return Verdict{};
    trusted = cache->trusts(st.st_dev, dirfd);
    unsigned char digest[32];
    if (trusted && cache->find(file_stamp(st), digest)) {
      Verdict v = scan_known_clean(path, digest);
      v.id = FileId{st.st_dev, st.st_ino, true};
      return v;
    }
  }
  const std::int64_t taken = wall_clock_ns();
  // O_NONBLOCK: a FIFO swapped in after the listing must not block the
  // open; O_NOFOLLOW: nor may a link swapped in lead anywhere.
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Verdict{};
  Verdict v = scan_open_file(*session.db, fd.get(), path, &st);
  struct stat after;
  if (trusted && v.content_clean && ::fstat(fd.get(), &after) == 0) {
    cache->add(file_stamp(st), file_stamp(after), taken, v.digest);
  }
  return v;
}

// Counts and reports a detection.
void report(const char* path, const Verdict& v, ScanTally& tally, ScanSink& sink) {
  if (!v.detected()) return;
  ++tally.threats;
  sink.detected(path, v);
}

}  // namespace

void ScanSession::use_cache(std::string path) {
  owned_cache_ = std::make_unique<ScanCache>(std::move(path), scan_rules(*db));
  cache = owned_cache_.get();
}

void ScanSession::save_cache() {
  if (owned_cache_) owned_cache_->save();
}

std::string canonical_path(const char* path) {
  std::string in;
  if (path[0] != '/') {
    // Without a nameable working directory there is nothing to join to; a
    // relative path must not be taken as one below "/".
    char cwd[AGENT_PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string();
    in = cwd;
    in += '/';
  }
  in += path;
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

int should_skip_path(const char* path) {
  std::string_view p(path);
  std::string_view quar(g_quarDir);
  if (!quar.empty() && starts_with(p, quar)) return 1;
  for (std::string_view sys : {"/proc", "/sys", "/dev"}) {
    if (p == sys) return 1;
    if (starts_with(p, sys) && p.size() > sys.size() && p[sys.size()] == '/') return 1;
  }
  return 0;
}

void scan_tree(const char* dir, ScanTally& tally, ScanSink& sink, const ScanSession& session) {
  // The walk works on the canonical form of the root, so every child path is
  // absolute with single slashes and the exclusions recognise it.
  const std::string root = canonical_path(dir);
  if (root.empty()) return;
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

  // Depth first with an explicit stack: no recursion, and at most
  // kHeldDirs descriptors open besides the root's, however deep the tree.
  std::vector<Frame> stack;
  Fd first(::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!first) return;
  stack.push_back({root, read_entries(first.get()), 0, std::move(first), st.st_dev, st.st_ino});
  const std::size_t root_len = root == "/" ? 0 : root.size();

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& e = top.entries[top.next++];
    std::string child = top.path == "/" ? "/" + e.name : top.path + "/" + e.name;
    // A path that does not fit is skipped, never examined under a cut name.
    if (child.size() >= AGENT_PATH_MAX || excluded(child)) continue;

    if (e.type == DT_DIR) {
      Fd fd = open_dir_beneath(root_fd.get(), child.substr(root_len + 1));
      if (!fd || ::fstat(fd.get(), &st) != 0) continue;
      if (quar.known && st.st_dev == quar.dev && st.st_ino == quar.ino) continue;
      std::vector<Entry> entries = read_entries(fd.get());
      if (stack.size() >= kHeldDirs) stack[stack.size() - kHeldDirs].dir.reset();
      stack.push_back({std::move(child), std::move(entries), 0, std::move(fd), st.st_dev, st.st_ino});
      continue;  // `top` is stale from here
    }
    if (sink.stop_requested()) return;
    const int dirfd = frame_dir(top, stack.size() == 1, root_fd.get(), root_len);
    if (dirfd < 0) {
      top.next = top.entries.size();  // the directory was replaced: its files are not the ones listed
      continue;
    }
    ++tally.files;
    sink.file_scanned();
    report(child.c_str(), scan_entry(session, dirfd, e.name.c_str(), child.c_str()), tally, sink);
  }
}

void scan_one_file(const char* path, ScanTally& tally, ScanSink& sink, const ScanSession& session) {
  ++tally.files;
  sink.file_scanned();
  report(path, scan_file(*session.db, path), tally, sink);
}
