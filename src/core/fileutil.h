// RAII handles and careful file primitives shared by every module.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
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

// True when the path text `path` is `dir` or lies below it ("/a/b" is below
// "/a", "/ab" is not). Both are compared as text, with single slashes.
inline bool path_at_or_below(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.starts_with('/');
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// What a cheap look tells of a file: enough to notice that it was replaced
// or changed since it was last read (or that it appeared or went away).
struct FileStamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
  bool operator==(const FileStamp& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The stamp of `path` (links followed); not present when stat fails.
FileStamp file_stamp(const char* path);

// True when the file changed so recently (within two seconds, as the file
// system's coarse clock goes) that a further change could leave the stamp
// as it is: what was read under such a stamp must be read again next time.
bool stamp_is_recent(const FileStamp& s);

// Reads the regular file at `path` whole into `out` when it holds at most
// `max` bytes, opened without blocking on a FIFO. 0, -ENOENT when it is
// missing, -EFBIG when larger, -EINVAL when no regular file, or another
// -errno; `out` is empty after a failure.
int read_small_file(const char* path, std::size_t max, std::string& out);
// The same for the entry `name` of the directory open as `dir`, never
// following a link there (-ELOOP).
int read_small_file_at(int dir, const char* name, std::size_t max, std::string& out);

// Copies what `src` holds from its current offset to `dst`, retrying on
// EINTR and short writes. Returns 0 or -errno.
int copy_contents(int src, int dst);

// Replaces `path` with `data` atomically: a new file beside it (created
// exclusively with `mode`, less the umask when `apply_umask`), written,
// flushed to disk and renamed over `path`. Returns 0 or -errno; on failure
// `path` is untouched and no temporary file is left.
int atomic_replace(const char* path, std::string_view data, mode_t mode, bool apply_umask);

// Creates `path` and every missing parent with mode 0777 less the umask.
// Existing directories are accepted. Returns 0 or -errno.
int make_dirs(const char* path);
