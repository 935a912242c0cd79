/*
 * Low-level file helpers built on POSIX descriptors. Replacement works by writing a uniquely named
 * temporary beside the target, fsyncing it, renaming it over the target and then syncing the
 * parent directory. Temporaries whose owning process is gone are swept by name. Opening below a
 * directory without following symbolic links tries openat2 with RESOLVE_BENEATH, and falls back to
 * a walk one component at a time, permanently once the kernel refuses. The rest covers sparse
 * copies, stat stamps, bounded whole-file reads, directory creation and lexical path
 * normalisation.
 */
#include "core/fileutil.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

DirLock::DirLock(const char* path) : fd_(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) { lock(); }

// Opening "." again gives this object a descriptor of its own. Because flock locks belong to the
// open file description, the caller's dirfd carries no lock.
DirLock::DirLock(int dirfd) : fd_(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) { lock(); }

void DirLock::lock() {
  if (!fd_) return;
  int rc;
  // The call blocks until the exclusive lock is granted and retries on EINTR. held_ is false if
  // the open or the lock failed.
  while ((rc = ::flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  held_ = rc == 0;
}

int write_all(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // write may accept fewer bytes than asked, so the loop advances past what was written until
    // len reaches 0.
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

ssize_t read_full(int fd, void* buf, std::size_t len) {
  char* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // A short count is returned only at end of file; errors other than EINTR return -errno, and
    // bytes already read are lost.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

int copy_contents(int src, int dst) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // End of input is success; a write failure returns the negated errno from write_all.
    if (n == 0) return 0;
    if (int rc = write_all(dst, buf, static_cast<std::size_t>(n)); rc != 0) return rc;
  }
}

std::string temp_name_for(std::string_view path) {
  // The pid keeps names distinct across processes, and the atomic counter keeps them distinct
  // across threads of one process. temp_owner reads this same pattern back.
  static std::atomic<unsigned> counter{0};
  std::string tmp(path);
  tmp += ".tmp.";
  tmp += std::to_string(::getpid());
  tmp += '.';
  tmp += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  return tmp;
}

namespace {

// The process id of a temporary file "<base>.tmp.<pid>.<n>", or 0 when
// `name` is not one.
pid_t temp_owner(std::string_view name, std::string_view base) {
  constexpr std::string_view kMark = ".tmp.";
  if (!name.starts_with(base) || !name.substr(base.size()).starts_with(kMark)) return 0;
  std::string_view rest = name.substr(base.size() + kMark.size());
  std::size_t dot = rest.find('.');
  // Rejects an empty pid or an empty counter; for example, base "db" with "db.tmp.123.4" yields
  // 123.
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return 0;
  auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  // At most nine pid digits, so strtol's result always fits pid_t. A pid of 0 is returned as 0 and
  // is therefore never treated as stale.
  if (!digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1)) || dot > 9) return 0;
  return static_cast<pid_t>(std::strtol(std::string(rest.substr(0, dot)).c_str(), nullptr, 10));
}


// Splits "dir/name" into its directory ("." for a bare name, "/" for a name
// right under the root) and its last component.
std::pair<std::string, std::string> split_last(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  // "/x" gives {"/", "x"}, "a/b" gives {"a", "b"}, and "name" gives {".", "name"}.
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace

bool process_runs(pid_t pid) {
  // EPERM means the process exists but belongs to someone else, so it still counts as running.
  if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM) return true;
  // A process in a PID namespace of its own sees none of the processes
  // outside; /proc, mounted for the system's namespace, still lists them.
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/%d", static_cast<int>(pid));
  return ::access(proc, F_OK) == 0;
}

bool stale_temp_name(std::string_view name, std::string_view base) {
  pid_t pid = temp_owner(name, base);
  return pid > 0 && !process_runs(pid);
}

void sweep_temp_files(int dirfd, std::string_view base) {
  // fdopendir takes over the descriptor it is given, so a second one is opened. Closing the stream
  // then leaves the caller's dirfd open.
  Fd again(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!again) return;
  UniqueDir d(::fdopendir(again.get()));
  if (!d) return;
  again.release();
  std::vector<std::string> stale;
  // Names are collected first and unlinked afterwards, so the directory is not changed while
  // readdir walks it.
  while (const dirent* e = ::readdir(d.get())) {
    if (stale_temp_name(e->d_name, base)) stale.emplace_back(e->d_name);
  }
  for (const std::string& name : stale) {
    struct stat st;
    // Only a regular file is removed; the stat does not follow links, so a link or directory with
    // a matching name stays.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dirfd, name.c_str(), 0);
    }
  }
}

void sweep_temp_files_beside(const char* path) {
  auto [dir, name] = split_last(path);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) sweep_temp_files(d.get(), name);
}

int fsync_dir(int dirfd) {
  // EINVAL is taken as success, the result of a filesystem that cannot sync a directory.
  if (::fsync(dirfd) == 0 || errno == EINVAL) return 0;
  return -errno;
}

int commit_replace(const char* tmp, const char* path) {
  int rc = 0;
  {
    // The temporary's contents are flushed before the rename, so the new name never points at data
    // that is not yet on disk.
    Fd fd(::open(tmp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) rc = -errno;
  }
  if (rc == 0 && ::rename(tmp, path) != 0) rc = -errno;
  if (rc != 0) {
    ::unlink(tmp);
    return rc;
  }
  sync_parent_dir(path);  // the rename is done; a failed flush changes nothing
  return 0;
}

TempFile::TempFile(std::string target, mode_t mode, bool apply_umask) : target_(std::move(target)) {
  error_ = -EEXIST;
  // With O_EXCL, a name that already exists fails with EEXIST and the next counter value is tried,
  // up to 100 times. Any other error ends the attempts.
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = temp_name_for(target_);  // swept at a later start should this process die
    fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd_) break;
    error_ = -errno;
    if (errno != EEXIST) return;
  }
  if (!fd_) return;
  error_ = 0;
  // open() applied the umask; a file that must have exactly `mode` gets it
  // on the descriptor before any byte is written.
  if (!apply_umask && ::fchmod(fd_.get(), mode) != 0) {
    error_ = -errno;
    ::unlink(path_.c_str());
    fd_.reset();
  }
}

TempFile::~TempFile() {
  // An uncommitted temporary is removed; after a failed commit, committed_ is still false, so the
  // temporary is removed here too.
  if (fd_ && !committed_) ::unlink(path_.c_str());
}

int TempFile::commit() {
  if (!fd_) return error_ != 0 ? error_ : -EBADF;
  if (::fsync(fd_.get()) != 0) return -errno;
  // The fsync comes before the rename, as in commit_replace.
  if (::rename(path_.c_str(), target_.c_str()) != 0) return -errno;
  committed_ = true;
  sync_parent_dir(target_.c_str());  // the rename is done; a failed flush changes nothing
  return 0;
}

int atomic_replace(const char* path, std::string_view data, mode_t mode, bool apply_umask) {
  TempFile tmp(path, mode, apply_umask);
  if (!tmp) return tmp.error();
  // On a write failure, tmp's destructor removes the partial temporary.
  if (int rc = write_all(tmp.fd(), data.data(), data.size()); rc != 0) return rc;
  return tmp.commit();
}

Fd lock_file(const char* path, int wait_ms) {
  // The file is created if missing and is never removed. O_NONBLOCK keeps the open itself from
  // hanging on a FIFO placed at the path.
  Fd fd(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return fd;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // Polls every 10 ms until the deadline; a wait_ms of 0 makes a single attempt. Failure returns
    // an empty Fd.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) return Fd();
    if (std::chrono::steady_clock::now() >= deadline) return Fd();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// Splits `rel` into its components; false for an absolute path or a ".."
// component, which would leave the starting directory.
bool components(std::string_view rel, std::vector<std::string>& out) {
  if (rel.starts_with('/')) return false;
  while (!rel.empty()) {
    std::size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    // Empty and "." components are dropped, so "a/./b//c" yields a, b, c, while "a/../b" is
    // refused.
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    out.emplace_back(part);
  }
  return true;
}

// Once set, every later open_beneath call goes straight to the walk.
std::atomic<bool> g_noOpenat2{false};  // the kernel (or a filter) refused openat2

}  // namespace

Fd open_beneath_walk(int dirfd, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!components(rel, parts)) {
    errno = EXDEV;
    return Fd();
  }
  // An empty or "."-only path reopens dirfd itself, with creation flags removed.
  if (parts.empty()) return Fd(::openat(dirfd, ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC));
  Fd cur;
  int at = dirfd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // Without O_DIRECTORY a link opens as itself, so fstat tells a link
    // (ELOOP) from a file (ENOTDIR) on the very entry that was opened.
    Fd next(::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fd();
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return Fd();
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return Fd();
    }
    cur = std::move(next);
    at = cur.get();
  }
  // Only the last component gets the caller's flags and mode, and O_NOFOLLOW is always added.
  Fd last(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  struct stat lst;
  if (!last && errno == ENOTDIR && ::fstatat(at, parts.back().c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(lst.st_mode)) {
    errno = ELOOP;  // O_DIRECTORY met the link before O_NOFOLLOW could
    return Fd();
  }
  if (last && (flags & O_PATH)) {  // O_PATH with O_NOFOLLOW opens a link itself
    struct stat st;
    if (::fstat(last.get(), &st) != 0) return Fd();
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return Fd();
    }
  }
  return last;
}

Fd open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!components(rel, parts)) {
    errno = EXDEV;
    return Fd();
  }
  if (parts.empty() || g_noOpenat2.load(std::memory_order_relaxed)) return open_beneath_walk(dirfd, rel, flags, mode);
  std::string path(rel);
  open_how how{};
  // RESOLVE_NO_SYMLINKS refuses a final link too; O_NOFOLLOW would make
  // an O_PATH open return the link itself.
  how.flags = static_cast<std::uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
  // openat2 rejects a nonzero mode unless the file is being created. O_TMPFILE is tested with ==
  // because its value includes O_DIRECTORY.
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  // Only ENOSYS and EPERM, meaning openat2 is absent or filtered, lead to the fallback; any other
  // error is the caller's result.
  if (errno != ENOSYS && errno != EPERM) return Fd();
  g_noOpenat2.store(true, std::memory_order_relaxed);
  return open_beneath_walk(dirfd, rel, flags, mode);
}

Fd open_no_links(std::string_view path, int flags, mode_t mode) {
  bool absolute = path.starts_with('/');
  Fd start(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!start) return Fd();
  while (path.starts_with('/')) path.remove_prefix(1);
  return open_beneath(start.get(), path, flags, mode);
}

std::int64_t copy_sparse(int src, int dst, std::uint64_t limit, std::uint64_t max_data, const ByteSink& on_bytes) {
  static const unsigned char kZeros[1 << 16] = {};
  struct stat st;
  if (::fstat(src, &st) != 0) return -errno;
  // Copying never goes past limit or the source's size at the fstat.
  std::uint64_t end = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size));
  std::vector<unsigned char> buf(1 << 16);
  std::uint64_t off = 0, written = 0;
  auto zeros = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t p = from; p < to;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof kZeros, to - p));
      // Holes are not written to dst, but the sink still receives their bytes as zeros, so it sees
      // the full contents.
      if (on_bytes) on_bytes(kZeros, n);
      p += n;
    }
  };
  while (off < end) {
    off_t data = ::lseek(src, static_cast<off_t>(off), SEEK_DATA);
    // ENXIO means no data at or after off. For example, a file of 1 MiB whose only data is 4 KiB
    // at 512 KiB sends 512 KiB of zeros, copies 4 KiB, then sends zeros to the end.
    if (data < 0 && errno == ENXIO) data = static_cast<off_t>(end);  // nothing but a hole up to the end
    if (data < 0 && errno == EINVAL) data = static_cast<off_t>(off);  // no hole finding here: all is data
    if (data < 0) return -errno;
    std::uint64_t d = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), end);
    off_t hole = d < end ? ::lseek(src, static_cast<off_t>(d), SEEK_HOLE) : static_cast<off_t>(end);
    if (hole < 0 && errno == EINVAL) hole = static_cast<off_t>(end);
    if (hole < 0) return -errno;
    // Clamps the hole between the data start and end, so the inner loop never reads past end.
    std::uint64_t h = std::min<std::uint64_t>(std::max<std::uint64_t>(static_cast<std::uint64_t>(hole), d), end);
    zeros(off, d);
    off = d;
    while (off < h) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), h - off));
      ssize_t n = ::pread(src, buf.data(), want, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -errno;
      if (n == 0) {  // the file shrank under us: the copy ends here
        // Setting end to off also ends the outer loop, and dst is then truncated to this shorter
        // length.
        end = off;
        break;
      }
      written += static_cast<std::uint64_t>(n);
      // Only data extents count toward max_data; zeros from holes cost nothing.
      if (written > max_data) return -ENOSPC;
      for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
        ssize_t w = ::pwrite(dst, buf.data() + done, static_cast<std::size_t>(n) - done,
                             static_cast<off_t>(off + done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -errno;
        done += static_cast<std::size_t>(w);
      }
      if (on_bytes) on_bytes(buf.data(), static_cast<std::size_t>(n));
      off += static_cast<std::uint64_t>(n);
    }
  }
  // The truncate gives dst its full length, so trailing holes become holes in dst as well.
  if (::ftruncate(dst, static_cast<off_t>(end)) != 0) return -errno;
  return static_cast<std::int64_t>(end);
}

FileStamp file_stamp(const struct stat& st) {
  FileStamp s;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds since the epoch, from the seconds and nanosecond fields.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

std::int64_t wall_clock_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool stamp_settled(const FileStamp& s, std::int64_t taken_ns, std::int64_t window_ns) {
  // A change is settled only if it happened more than window_ns before taken_ns. For example, with
  // taken at 10 s and a window of 2 s, ctime must be before 8 s.
  return s.ctime_ns < taken_ns - window_ns;
}

int sync_parent_dir(const char* path) {
  std::string dir(path);
  const std::size_t slash = dir.rfind('/');
  // Splits the path the same way split_last does, but keeps only the directory.
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return -errno;
  return fsync_dir(fd.get());
}

int make_dirs(const char* path) {
  std::string p(path);
  if (p.empty()) return -ENOENT;
  // Create each component in turn; "a//b" and a trailing "/" are harmless.
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    // A trailing "/" or doubled slash produces a part ending in '/', which is skipped. The same
    // directory is then created once without the slash.
    if (part.empty() || part.back() == '/') continue;
    // Failures on intermediate parts are ignored; the final stat decides. mkdir's 0777 is reduced
    // by the umask.
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      if (i == p.size()) return -errno;
    }
  }
  struct stat st;
  if (::stat(path, &st) != 0) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

FileStamp path_stamp(const char* path) {
  struct stat st;
  // A failed stat gives a default FileStamp.
  return ::stat(path, &st) == 0 ? file_stamp(st) : FileStamp{};
}

int read_small_fd(int fd, std::size_t max, std::string& out) {
  out.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  // Files larger than max are refused before anything is read, as are non-regular files.
  if (static_cast<std::uint64_t>(st.st_size) > max) return -EFBIG;
  // One byte more than the size shows a file that grew meanwhile.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  ssize_t n = read_full(fd, out.data(), out.size());
  // If the file grew past max during the read, the result is -EFBIG with out emptied.
  if (n < 0 || static_cast<std::size_t>(n) > max) {
    out.clear();
    return n < 0 ? static_cast<int>(n) : -EFBIG;
  }
  out.resize(static_cast<std::size_t>(n));
  return 0;
}

int read_small_file(const char* path, std::size_t max, std::string& out) {
  out.clear();
  Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -errno;
  return read_small_fd(fd.get(), max, out);
}

int read_small_file_at(int dir, const char* name, std::size_t max, std::string& out) {
  out.clear();
  // Refuses a final symbolic link, unlike read_small_file.
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -errno;
  return read_small_fd(fd.get(), max, out);
}

std::string canonical_path(const char* path) {
  std::string in;
  // The normalisation is purely lexical: no link is resolved and nothing need exist.
  if (path[0] != '/') {
    // Without a nameable working directory there is nothing to join to; a
    // relative path must not be taken as one below "/".
    char cwd[PATH_MAX];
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
      // ".." at the root is dropped, so "/.." gives "/", and "a/../b" under cwd "/x" gives "/x/b".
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

// Accepts either sign, matching the negated errno values returned throughout.
std::string errno_text(int err) { return std::strerror(err < 0 ? -err : err); }
