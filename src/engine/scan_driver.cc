#include "engine/scan_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    if (sink.stop_requested()) return;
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
      stack.push_back({std::move(child), st.st_dev, st.st_ino, std::move(sub), 0, std::move(fd)});  // `top` is stale
      continue;
    }
    scan_one_file_at(top.fd.get(), e.name.c_str(), child.c_str(), tally, sink, session);
  }
}

namespace {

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

// Scans the regular file `name` of the directory open on `dirfd`, never
// following a link. Through the session's cache, a file found clean before
// and unchanged since is examined (fstatat) but neither opened nor read.
Verdict scan_entry(const ScanSession& session, int dirfd, const char* name, const char* path) {
  ScanCache* cache = session.cache();
  if (cache == nullptr || !cache->enabled()) return scan_file_at(*session.db, session.rules.get(), dirfd, name, path);
  struct stat st;
  Verdict v;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    v.error = errno;
    return v;
  }
  if (!S_ISREG(st.st_mode)) return v;
  const bool trusted = cache->trusts(st.st_dev, dirfd);
  if (trusted && !scan_name_fires(path) && cache->find(file_stamp(st), v.digest)) {
    // What reading it would give: clean, with the digest taken before.
    v.digest_taken = true;
    v.content_clean = true;
    v.size = static_cast<std::uint64_t>(st.st_size);
    v.id = FileId{st.st_dev, st.st_ino, true};
    return v;
  }
  const std::int64_t taken = wall_clock_ns();
  // O_NONBLOCK: a FIFO swapped in after the listing must not block the
  // open; O_NOFOLLOW: nor may a link swapped in lead anywhere.
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    v.error = errno;
    return v;
  }
  v = scan_fd(*session.db, session.rules.get(), fd.get(), path, &st);
  struct stat after;
  if (trusted && v.content_clean && ::fstat(fd.get(), &after) == 0) {
    cache->add(file_stamp(st), file_stamp(after), taken, v.digest);
  }
  return v;
}

}  // namespace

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
  report(path, scan_entry(session, dirfd, name, path), tally, sink);
}
