// RAII handles and careful file primitives shared by every module.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// Owns one file descriptor; move-only; closes on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());  // close ours before taking theirs
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Holds an exclusive lock (flock) on a directory for the life of the object,
// waiting for it. Every opening takes a lock of its own, so it excludes
// other threads of the process as well as other processes. A directory that
// cannot be opened gives no lock (held() is false).
class DirLock {
 public:
  explicit DirLock(const char* path);
  explicit DirLock(int dirfd);  // the directory open as `dirfd`
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  bool held() const { return held_; }

 private:
  void lock();
  Fd fd_;  // closing it releases the lock
  bool held_ = false;
};

struct FileCloser {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};
struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Writes all `len` bytes, retrying on EINTR and short writes.
// Returns 0, or -errno on the first real failure.
int write_all(int fd, const void* data, std::size_t len);

// Reads until `len` bytes or end of file. Returns the count, or -errno.
ssize_t read_full(int fd, void* buf, std::size_t len);

// True when both name the same file (device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the kernel reports about a file that changes whenever its content
// can have changed: writing, truncating, renaming or linking it moves its
// change time, which only the clock (not the file's owner) sets. Two equal
// stamps name the same file in the same state, unless the second change
// fell within the clock granularity of the first (see stamp_settled).
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct stat& st);

// The wall clock (CLOCK_REALTIME, the clock file times come from) in ns.
std::int64_t wall_clock_ns();

// Time a file stays "racy" after its last change: a change less than this
// after the one a stamp records may leave the change time as it was, when
// both fall within one tick of a coarse file-system clock (two seconds on
// FAT, one on ext3, a scheduler tick elsewhere).
inline constexpr std::int64_t STAMP_RACY_NS = 2'000'000'000;

// True when `s` had settled at `taken_ns` (a wall_clock_ns() value read
// before the file's content was): its change time lies more than
// `window_ns` before, so any later change gives another stamp. Only the
// change time counts: every change sets it to the current time, while the
// modification time can be set to any value by the file's owner.
bool stamp_settled(const FileStamp& s, std::int64_t taken_ns, std::int64_t window_ns = STAMP_RACY_NS);

// Flushes the directory holding `path` ("." for a bare name), as fsync_dir.
// 0 or -errno.
int sync_parent_dir(const char* path);

// The stamp of what `path` names (links followed), or an empty stamp (all
// zero) when it cannot be examined.
FileStamp path_stamp(const char* path);

// True when the path text `path` is `dir` or lies below it ("/a/b" is below
// "/a", "/ab" is not). Both are compared as text, with single slashes.
inline bool path_at_or_below(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.starts_with('/');
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Reads the regular file at `path` whole into `out` when it holds at most
// `max` bytes, opened without blocking on a FIFO. 0, -ENOENT when it is
// missing, -EFBIG when larger, -EINVAL when no regular file, or another
// -errno; `out` is empty after a failure.
int read_small_file(const char* path, std::size_t max, std::string& out);
// The same for the entry `name` of the directory open as `dir`, never
// following a link there (-ELOOP).
int read_small_file_at(int dir, const char* name, std::size_t max, std::string& out);
// The same for the file open as `fd`, read from its current offset.
int read_small_fd(int fd, std::size_t max, std::string& out);

// Copies what `src` holds from its current offset to `dst`, retrying on
// EINTR and short writes. Returns 0 or -errno.
int copy_contents(int src, int dst);

// A fresh name for a temporary file beside `path`: "<path>.tmp.<pid>.<n>",
// unique within the process (threads included). The process id lets a later
// sweep tell a file being written from one left by a process that died.
std::string temp_name_for(std::string_view path);

// Removes, in the directory open as `dirfd`, the temporary files
// "<base>.tmp.<pid>.<n>" (temp_name_for) of processes that no longer run.
// Files of running processes, this one included, and anything that is not a
// regular file are left alone.
void sweep_temp_files(int dirfd, std::string_view base);

// True when the process `pid` runs, this one included (as seen from the
// system's PID namespace when /proc is mounted for it).
bool process_runs(pid_t pid);

// True when `name` is a temporary file "<base>.tmp.<pid>.<n>" of a process
// that no longer runs (what sweep_temp_files removes).
bool stale_temp_name(std::string_view name, std::string_view base);

// sweep_temp_files for the temporary files beside `path`.
void sweep_temp_files_beside(const char* path);

// Flushes the directory open as `dirfd`, so that renames and removals in it
// survive a power loss. A file system that cannot flush directories (EINVAL)
// counts as done. Returns 0 or -errno.
int fsync_dir(int dirfd);

// Puts the complete file `tmp` in place of `path` (both in one directory):
// flushes `tmp` to disk, renames it over `path` and flushes the directory.
// Returns 0 or -errno; on failure `tmp` is removed and `path` is untouched
// (the rename done, a failed flush of the directory changes nothing). Every
// replacement of state goes through here or through atomic_replace.
int commit_replace(const char* tmp, const char* path);

// A new file beside `target` (temp_name_for), created exclusively (nothing
// already at its name, a planted link included, is opened) with `mode`, less
// the umask when `apply_umask`. Removed on destruction unless committed.
class TempFile {
 public:
  TempFile(std::string target, mode_t mode, bool apply_umask);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  int error() const { return error_; }  // -errno when it could not be created
  // Flushes it to disk, renames it over the target and flushes the
  // directory. 0 or -errno; on failure the target is untouched and the
  // temporary file goes when this object does.
  int commit();

 private:
  std::string target_;
  std::string path_;
  Fd fd_;
  int error_ = 0;
  bool committed_ = false;
};

// Replaces `path` with `data` atomically through a TempFile: written,
// flushed, renamed over `path`, and the directory flushed. Returns 0 or
// -errno; on failure `path` is untouched and no temporary file is left.
int atomic_replace(const char* path, std::string_view data, mode_t mode, bool apply_umask);

// Opens the lock file `path` (created with mode 0600, never through a link)
// and takes an exclusive lock on it, waiting at most `wait_ms`: a holder
// that hangs delays others, never stops them. Closing the descriptor
// releases the lock; an invalid one when it was not taken.
Fd lock_file(const char* path, int wait_ms);

// Opens `rel` below the directory open as `dirfd` without following any
// symbolic link at any component, and without leaving that directory:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, where the kernel
// lacks it, open_beneath_walk. "" and "." open the directory itself afresh;
// an absolute `rel` or a ".." component is refused (EXDEV). `flags` apply to
// the last component (O_CLOEXEC is added; O_CREAT creates with `mode`).
// Returns the descriptor, or an empty Fd with errno set (ELOOP for a link
// met anywhere, ENOTDIR for a file where a directory was needed, ...).
Fd open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// The same, one component at a time with O_NOFOLLOW (and a check that each
// step is a directory and no link). Used by open_beneath without openat2.
Fd open_beneath_walk(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// open_beneath from "/" for an absolute `path`, from the working directory
// for a relative one: the whole path is resolved without following a link.
Fd open_no_links(std::string_view path, int flags, mode_t mode = 0);

// Copies the first `limit` bytes of `src` into the empty file `dst`, both
// from offset 0, keeping holes: only the data regions of `src` are written
// (SEEK_DATA/SEEK_HOLE), and `dst` is given its length at the end.
// `on_bytes` sees every byte of the copy in order, holes as zeros. When the
// data regions written would exceed `max_data` bytes the copy stops with
// -ENOSPC. Returns the length copied (less than `limit` when `src` is
// shorter), or -errno.
using ByteSink = std::function<void(const unsigned char* data, std::size_t len)>;
std::int64_t copy_sparse(int src, int dst, std::uint64_t limit, std::uint64_t max_data, const ByteSink& on_bytes);

// Creates `path` and every missing parent with mode 0777 less the umask.
// Existing directories are accepted. Returns 0 or -errno.
int make_dirs(const char* path);

// `path` made absolute (joined to the working directory) with no empty, "."
// or ".." parts and no trailing "/"; resolved as text, not through links.
// Empty for a relative `path` when the working directory cannot be named.
std::string canonical_path(const char* path);

// The text of an error number given as errno or as the -errno these
// functions return.
std::string errno_text(int err);
