#include "core/fileutil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

int write_all(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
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
    if (n == 0) return 0;
    if (int rc = write_all(dst, buf, static_cast<std::size_t>(n)); rc != 0) return rc;
  }
}

TempFile::TempFile(std::string target, mode_t mode, bool apply_umask) : target_(std::move(target)) {
  // The name is unique per process and attempt; O_EXCL refuses anything
  // already there, a planted link included.
  static std::atomic<unsigned> counter{0};
  error_ = -EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = target_ + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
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
  if (fd_ && !committed_) ::unlink(path_.c_str());
}

int TempFile::commit() {
  if (!fd_) return error_ != 0 ? error_ : -EBADF;
  if (::fsync(fd_.get()) != 0) return -errno;
  if (::rename(path_.c_str(), target_.c_str()) != 0) return -errno;
  committed_ = true;
  sync_parent_dir(target_.c_str());  // the rename is done; a failed flush changes nothing
  return 0;
}

int atomic_replace(const char* path, std::string_view data, mode_t mode, bool apply_umask) {
  TempFile tmp(path, mode, apply_umask);
  if (!tmp) return tmp.error();
  if (int rc = write_all(tmp.fd(), data.data(), data.size()); rc != 0) return rc;
  return tmp.commit();
}

Fd lock_file(const char* path, int wait_ms) {
  Fd fd(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return fd;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) return Fd();
    if (std::chrono::steady_clock::now() >= deadline) return Fd();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

FileStamp file_stamp(const struct stat& st) {
  FileStamp s;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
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
  return s.ctime_ns < taken_ns - window_ns;
}

int sync_parent_dir(const char* path) {
  std::string dir(path);
  const std::size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return -errno;
  return ::fsync(fd.get()) == 0 ? 0 : -errno;
}

int make_dirs(const char* path) {
  std::string p(path);
  if (p.empty()) return -ENOENT;
  // Create each component in turn; "a//b" and a trailing "/" are harmless.
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      if (i == p.size()) return -errno;
    }
  }
  struct stat st;
  if (::stat(path, &st) != 0) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}
