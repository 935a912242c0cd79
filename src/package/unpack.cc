#include "package/unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/agent.h"
#include "core/fileutil.h"
#include "core/process.h"

namespace {

// Names of the new executable in a package, in order of preference.
constexpr const char* EXE_NAMES[] = {"ruvuvaro", "halvernd"};

const char* first_executable(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// Sets O_NONBLOCK on `fd`.
bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Path below `root` of the first regular file called `name` with an execute
// bit. The order is fixed: breadth first (a shallower file wins), and within
// a directory entries are taken in byte order of their names, subdirectories
// queued in that order too. Links are never followed. "" when none is found.
std::string find_executable(int root, const char* name) {
  std::deque<std::string> dirs{""};
  std::size_t seen = 0;
  while (!dirs.empty()) {
    std::string rel = std::move(dirs.front());
    dirs.pop_front();
    Fd fd = open_beneath(root, rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd) continue;
    UniqueDir dir(fdopendir(fd.get()));
    if (!dir) continue;
    int dfd = fd.release();  // now owned by `dir`
    std::vector<std::string> names;
    while (dirent* e = readdir(dir.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (++seen > PACKAGE_UNPACK_MAX_ENTRIES) return "";
      names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      struct stat st;
      if (fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = rel.empty() ? n : rel + "/" + n;
      if (path.size() >= AGENT_PATH_MAX) continue;
      if (n == name && package_executable_file(st)) return path;
      if (S_ISDIR(st.st_mode)) dirs.push_back(std::move(path));
    }
  }
  return "";
}

// A refused unpacking: false, with `text` through `why` when given.
bool refused(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return false;
}

}  // namespace

std::uint64_t package_default_unpack_limit(std::uint64_t package_size) {
  const std::uint64_t four = package_size > PACKAGE_UNPACK_CAP / 4 ? PACKAGE_UNPACK_CAP : package_size * 4;
  return std::clamp(four, PACKAGE_UNPACK_FLOOR, PACKAGE_UNPACK_CAP);
}

// Unpacks the gzip-compressed tar archive open as `pkg_fd` into the directory
// open as `dir_fd`, within the limits: gzip decompresses into a pipe, this
// process passes the tar stream on to tar and counts it, and tar reports
// each member it extracts (-v). Past `max_bytes` of tar stream (which bounds
// what the members can fill, holes aside), past PACKAGE_UNPACK_MAX_ENTRIES
// members or past the time limit, both tools are killed with everything they
// started. tar keeps every member below the directory (it drops a leading "/"
// and refuses ".."), restores no owners and no special mode bits, and leaves
// the directory's own mode alone. On failure `why` (when not null) gets the
// limit that was met, or "" for any other failure.
bool package_unpack(int pkg_fd, int dir_fd, std::uint64_t max_bytes, std::string* why,
                    const std::function<bool()>& stop) {
  const char* gzip = first_executable({"/usr/bin/gzip", "/bin/gzip"});
  const char* tar = first_executable({"/usr/bin/tar", "/bin/tar"});
  if (gzip == nullptr || tar == nullptr || lseek(pkg_fd, 0, SEEK_SET) != 0) return refused(why, "");
  int gz_pipe[2], tar_in[2], tar_out[2];
  if (pipe2(gz_pipe, O_CLOEXEC) != 0) return refused(why, "");
  Fd gz_r(gz_pipe[0]), gz_w(gz_pipe[1]);
  // A socket, not a pipe, towards tar: a write after tar has gone fails with
  // EPIPE instead of raising SIGPIPE in the agent.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tar_in) != 0) return refused(why, "");
  Fd to_tar(tar_in[0]), tar_stdin(tar_in[1]);
  if (pipe2(tar_out, O_CLOEXEC) != 0) return refused(why, "");
  Fd from_tar(tar_out[0]), tar_stdout(tar_out[1]);

  const std::int64_t deadline = monotonic_ns() + std::int64_t{PACKAGE_TAR_TIMEOUT_MS} * 1000000;
  std::optional<ContainedChild> gz = ContainedChild::start({{gzip, "-dc"}, pkg_fd, gz_w.get(), -1, {}});
  std::optional<ContainedChild> tr = ContainedChild::start(
      {{tar, "-x", "-v", "-f", "-", "--no-same-owner", "--no-same-permissions", "--no-overwrite-dir",
        "--quoting-style=escape"},
       tar_stdin.get(), tar_stdout.get(), dir_fd, {}});
  if (!gz || !tr) return refused(why, "");
  gz_w.reset();
  tar_stdin.reset();
  tar_stdout.reset();
  if (!set_nonblocking(gz_r.get()) || !set_nonblocking(to_tar.get()) || !set_nonblocking(from_tar.get()))
    return refused(why, "");

  std::vector<char> buf(1 << 16);
  std::size_t have = 0, sent = 0;  // bytes in `buf`, of which passed on
  std::uint64_t total = 0, entries = 0;
  bool gz_done = false, tar_done = false;
  while (!tar_done) {
    if (stop && stop()) return refused(why, "");
    const std::int64_t left_ns = deadline - monotonic_ns();
    if (left_ns <= 0) return refused(why, "took too long");
    pollfd fds[3] = {{gz_done || sent < have ? -1 : gz_r.get(), POLLIN, 0},
                     {sent < have ? to_tar.get() : -1, POLLOUT, 0},
                     {from_tar.get(), POLLIN, 0}};
    if (poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left_ns / 1000000 + 1, 100))) < 0 && errno != EINTR)
      return refused(why, "");
    if (fds[0].revents != 0) {
      ssize_t n = read(gz_r.get(), buf.data(), buf.size());
      if (n > 0) {
        total += static_cast<std::uint64_t>(n);
        if (total > max_bytes) return refused(why, "unpacks to more than " + std::to_string(max_bytes) + " bytes");
        have = static_cast<std::size_t>(n);
        sent = 0;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        gz_done = true;
        gz_r.reset();
      }
    }
    if (sent < have && fds[1].revents != 0) {
      ssize_t n = send(to_tar.get(), buf.data() + sent, have - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) {  // tar has gone
        have = sent = 0;
        gz_done = true;
        gz_r.reset();
      }
    }
    if (gz_done && sent == have && to_tar) to_tar.reset();  // end of the stream
    if (fds[2].revents != 0) {
      char lines[4096];
      ssize_t n = read(from_tar.get(), lines, sizeof lines);
      if (n > 0) {
        entries += static_cast<std::uint64_t>(std::count(lines, lines + n, '\n'));
        if (entries > PACKAGE_UNPACK_MAX_ENTRIES)
          return refused(why, "holds more than " + std::to_string(PACKAGE_UNPACK_MAX_ENTRIES) + " entries");
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        tar_done = true;  // tar has closed its output: it is ending
      }
    }
  }
  std::optional<int> tar_status = tr->wait_until(deadline, stop);
  // gzip has nothing more to give once tar is through; a package with data
  // after the archive's end leaves it blocked on its pipe.
  gz_r.reset();
  std::optional<int> gz_status = gz->wait_until(deadline, stop);
  if (!tar_status || !WIFEXITED(*tar_status) || WEXITSTATUS(*tar_status) != 0) return refused(why, "");
  // Killed by SIGPIPE: tar took all it needed and left before the end.
  if (!gz_status || (WIFEXITED(*gz_status) ? WEXITSTATUS(*gz_status) != 0 : WTERMSIG(*gz_status) != SIGPIPE))
    return refused(why, "");
  return true;
}

// Works on descriptors from the top down: a directory that cannot be
// emptied is opened (made writable first: a package may hold directories
// without write permission), and left to its parent once nothing more in it
// can go; what cannot be removed is remembered so that it is tried once.
int package_remove_contents(int top_fd) {
  Fd cur(fcntl(top_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return -1;
  std::vector<std::string> names;                 // path of `cur` below the top
  std::set<std::pair<dev_t, ino_t>> stuck;         // directories we gave up on
  int rc = 0;
  for (;;) {
    std::string next;
    {
      Fd again(openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      UniqueDir dir(again ? fdopendir(again.get()) : nullptr);
      if (!dir) return -1;
      again.release();  // now owned by `dir`
      while (dirent* e = readdir(dir.get())) {
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        struct stat st;
        if (fstatat(cur.get(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
          if (unlinkat(cur.get(), n, 0) != 0) rc = -1;
        } else if (unlinkat(cur.get(), n, AT_REMOVEDIR) != 0 && next.empty() &&
                   !stuck.count({st.st_dev, st.st_ino})) {
          next = n;
        }
      }
    }
    if (!next.empty()) {
      Fd child(openat(cur.get(), next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (!child) {
        if (fstatat(cur.get(), next.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        stuck.insert({st.st_dev, st.st_ino});
        rc = -1;
        continue;
      }
      fchmod(child.get(), 0700);  // a package may hold directories without write permission
      names.push_back(next);
      cur = std::move(child);
      continue;
    }
    if (names.empty()) return rc;
    // `cur` holds nothing more we can remove: remove it from its parent.
    Fd parent(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return -1;
    if (unlinkat(parent.get(), names.back().c_str(), AT_REMOVEDIR) != 0) {
      struct stat st;
      if (fstat(cur.get(), &st) != 0) return -1;
      stuck.insert({st.st_dev, st.st_ino});
      rc = -1;
    }
    names.pop_back();
    cur = std::move(parent);
  }
}

int package_remove_tree(const std::string& path, int top_fd) {
  int rc = package_remove_contents(top_fd);
  struct stat mine, now;
  if (rc == 0 && fstat(top_fd, &mine) == 0 && lstat(path.c_str(), &now) == 0 && same_file(mine, now))
    return rmdir(path.c_str()) == 0 ? 0 : -1;
  return -1;
}

bool package_executable_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string package_find_engine(int root) {
  for (const char* name : EXE_NAMES) {
    std::string rel = find_executable(root, name);
    if (!rel.empty()) return rel;
  }
  return "";
}

bool package_answers_version(const std::string& path, const std::string& probe_base,
                             const std::function<bool()>& stop) {
  ChildLaunch launch;
  launch.argv = {path, "--version"};
  launch.env = {"HLV_BASE=" + probe_base};
  return run_contained(launch, PACKAGE_VERSION_TIMEOUT_MS, stop) == 0;
}
