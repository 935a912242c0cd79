#include "core/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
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
  static unsigned counter = 0;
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
  if (rc != 0) ::unlink(tmp.c_str());
  return rc;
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

FileStamp file_stamp(const char* path) {
  FileStamp s;
  struct stat st;
  if (::stat(path, &st) != 0) return s;
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

namespace {

int read_opened(int fd, std::size_t max, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  if (static_cast<std::uint64_t>(st.st_size) > max) return -EFBIG;
  // One byte more than the size shows a file that grew meanwhile.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  ssize_t n = read_full(fd, out.data(), out.size());
  if (n < 0 || static_cast<std::size_t>(n) > max) {
    out.clear();
    return n < 0 ? static_cast<int>(n) : -EFBIG;
  }
  out.resize(static_cast<std::size_t>(n));
  return 0;
}

}  // namespace

bool stamp_is_recent(const FileStamp& s) {
  if (!s.present) return false;
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  constexpr time_t kSettle = 2;
  return s.mtime.tv_sec + kSettle >= now.tv_sec || s.ctime.tv_sec + kSettle >= now.tv_sec;
}

int read_small_file(const char* path, std::size_t max, std::string& out) {
  out.clear();
  Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -errno;
  return read_opened(fd.get(), max, out);
}

int read_small_file_at(int dir, const char* name, std::size_t max, std::string& out) {
  out.clear();
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -errno;
  return read_opened(fd.get(), max, out);
}
