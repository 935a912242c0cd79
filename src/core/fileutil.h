// RAII handles and careful file primitives shared by every module.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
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

// Flushes the directory holding `path` (after a rename into it). 0 or -errno.
int sync_parent_dir(const char* path);

// Copies what `src` holds from its current offset to `dst`, retrying on
// EINTR and short writes. Returns 0 or -errno.
int copy_contents(int src, int dst);

// A new file beside `target` ("<target>.tmp.<pid>.<n>"), created exclusively
// (nothing already at its name, a planted link included, is opened) with
// `mode`, less the umask when `apply_umask`. Removed on destruction unless
// committed.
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

// Replaces `path` with `data` atomically through a TempFile (created with
// `mode`, less the umask when `apply_umask`). Returns 0 or -errno; on
// failure `path` is untouched and no temporary file is left.
int atomic_replace(const char* path, std::string_view data, mode_t mode, bool apply_umask);

// Opens the lock file `path` (created with mode 0600, never through a link)
// and takes an exclusive lock on it, waiting at most `wait_ms`. Closing the
// descriptor releases the lock; an invalid one when it was not taken.
Fd lock_file(const char* path, int wait_ms);

// Creates `path` and every missing parent with mode 0777 less the umask.
// Existing directories are accepted. Returns 0 or -errno.
int make_dirs(const char* path);
