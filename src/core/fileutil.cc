#include "core/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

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

int atomic_replace(const char* path, std::string_view data, mode_t mode, bool apply_umask) {
  // The temporary name is unique per process and attempt; O_EXCL refuses
  // anything already there, a planted link included.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = std::string(path) + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return -errno;
  }
  if (!fd) return -EEXIST;
  // open() applied the umask; a file that must have exactly `mode` gets it
  // on the descriptor before any byte is written.
  if (!apply_umask && ::fchmod(fd.get(), mode) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return -err;
  }
  int rc = write_all(fd.get(), data.data(), data.size());
  if (rc == 0 && ::fsync(fd.get()) != 0) rc = -errno;
  if (rc == 0 && ::close(fd.release()) != 0) rc = -errno;
  if (rc == 0 && ::rename(tmp.c_str(), path) != 0) rc = -errno;
  if (rc != 0) {
    ::unlink(tmp.c_str());
    return rc;
  }
  sync_parent_dir(path);  // the rename is done; a failed flush changes nothing
  return 0;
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
