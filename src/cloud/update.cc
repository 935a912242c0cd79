#include "cloud/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/cloud.h"
#include "cloud/http.h"
#include "cloud/json.h"
#include "cloud/signing.h"
#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/process.h"
#include "engine/sha256.h"
#include "engine/signatures.h"
#include "state/config.h"

extern char** environ;

namespace {

constexpr long kManifestTimeoutS = 60;            // whole manifest transfer
constexpr std::size_t kUrlMax = 1024;             // download URLs, with the NUL
constexpr std::size_t kManifestUrlMax = 4160;     // base URL plus the manifest path
constexpr char kFallbackTarget[] = "/usr/local/bin/ruvuvaro";
constexpr char kScratchDir[] = "/tmp";

// Names of the new executable in a package, in order of preference.
constexpr const char* EXE_NAMES[] = {"ruvuvaro", "halvernd"};

char g_installedPath[AGENT_PATH_MAX] = "";  // target replaced by the last engine update

// ---------------------------------------------------------------------------
// Running tools

bool transfers_aborted() { return http_aborted(); }

// Runs `argv` contained (core/process.h): output discarded, working
// directory `cwd_fd` when given, at most `timeout_ms`. The exit status, or -1
// when it could not run, died from a signal, outlived the limit or was still
// running when transfers were aborted.
int run_tool(std::vector<std::string> argv, int cwd_fd, int timeout_ms, std::vector<std::string> env = {}) {
  ChildLaunch launch;
  launch.argv = std::move(argv);
  launch.cwd_fd = cwd_fd;
  launch.env = std::move(env);
  return run_contained(launch, timeout_ms, transfers_aborted);
}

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

// Unpacks the gzip-compressed tar archive open as `pkg_fd` into the directory
// open as `dir_fd`, within the limits: gzip decompresses into a pipe, this
// process passes the tar stream on to tar and counts it, and tar reports
// each member it extracts (-v). Past `max_bytes` of tar stream (which bounds
// what the members can fill, holes aside), past UPDATE_UNPACK_MAX_ENTRIES
// members or past the time limit, both tools are killed with everything they
// started. tar keeps every member below the directory (it drops a leading "/"
// and refuses ".."), restores no owners and no special mode bits, and leaves
// the directory's own mode alone. nullopt on success; else the limit that
// was met, or "" for any other failure.
std::optional<std::string> unpack(int pkg_fd, int dir_fd, std::uint64_t max_bytes) {
  const char* gzip = first_executable({"/usr/bin/gzip", "/bin/gzip"});
  const char* tar = first_executable({"/usr/bin/tar", "/bin/tar"});
  if (gzip == nullptr || tar == nullptr || lseek(pkg_fd, 0, SEEK_SET) != 0) return std::string();
  int gz_pipe[2], tar_in[2], tar_out[2];
  if (pipe2(gz_pipe, O_CLOEXEC) != 0) return std::string();
  Fd gz_r(gz_pipe[0]), gz_w(gz_pipe[1]);
  // A socket, not a pipe, towards tar: a write after tar has gone fails with
  // EPIPE instead of raising SIGPIPE in the agent.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tar_in) != 0) return std::string();
  Fd to_tar(tar_in[0]), tar_stdin(tar_in[1]);
  if (pipe2(tar_out, O_CLOEXEC) != 0) return std::string();
  Fd from_tar(tar_out[0]), tar_stdout(tar_out[1]);

  const std::int64_t deadline = monotonic_ns() + std::int64_t{UPDATE_TAR_TIMEOUT_MS} * 1000000;
  std::optional<ContainedChild> gz = ContainedChild::start({{gzip, "-dc"}, pkg_fd, gz_w.get(), -1, {}});
  std::optional<ContainedChild> tr = ContainedChild::start(
      {{tar, "-x", "-v", "-f", "-", "--no-same-owner", "--no-same-permissions", "--no-overwrite-dir",
        "--quoting-style=escape"},
       tar_stdin.get(), tar_stdout.get(), dir_fd, {}});
  if (!gz || !tr) return std::string();
  gz_w.reset();
  tar_stdin.reset();
  tar_stdout.reset();
  if (!set_nonblocking(gz_r.get()) || !set_nonblocking(to_tar.get()) || !set_nonblocking(from_tar.get()))
    return std::string();

  std::vector<char> buf(1 << 16);
  std::size_t have = 0, sent = 0;  // bytes in `buf`, of which passed on
  std::uint64_t total = 0, entries = 0;
  bool gz_done = false, tar_done = false;
  while (!tar_done) {
    if (http_aborted()) return std::string();
    const std::int64_t left_ns = deadline - monotonic_ns();
    if (left_ns <= 0) return "took too long";
    pollfd fds[3] = {{gz_done || sent < have ? -1 : gz_r.get(), POLLIN, 0},
                     {sent < have ? to_tar.get() : -1, POLLOUT, 0},
                     {from_tar.get(), POLLIN, 0}};
    if (poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left_ns / 1000000 + 1, 100))) < 0 && errno != EINTR)
      return std::string();
    if (fds[0].revents != 0) {
      ssize_t n = read(gz_r.get(), buf.data(), buf.size());
      if (n > 0) {
        total += static_cast<std::uint64_t>(n);
        if (total > max_bytes) return "unpacks to more than " + std::to_string(max_bytes) + " bytes";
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
        if (entries > UPDATE_UNPACK_MAX_ENTRIES)
          return "holds more than " + std::to_string(UPDATE_UNPACK_MAX_ENTRIES) + " entries";
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        tar_done = true;  // tar has closed its output: it is ending
      }
    }
  }
  std::optional<int> tar_status = tr->wait_until(deadline, transfers_aborted);
  // gzip has nothing more to give once tar is through; a package with data
  // after the archive's end leaves it blocked on its pipe.
  gz_r.reset();
  std::optional<int> gz_status = gz->wait_until(deadline, transfers_aborted);
  if (!tar_status || !WIFEXITED(*tar_status) || WEXITSTATUS(*tar_status) != 0) return std::string();
  // Killed by SIGPIPE: tar took all it needed and left before the end.
  if (!gz_status || (WIFEXITED(*gz_status) ? WEXITSTATUS(*gz_status) != 0 : WTERMSIG(*gz_status) != SIGPIPE))
    return std::string();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Files under /tmp and in the unpacked package

// Removes the name `path` only while it still names the file open as `fd`:
// an entry planted under that name in /tmp is never touched.
void unlink_if_same(const char* path, int fd, bool dir) {
  struct stat mine, now;
  if (fstat(fd, &mine) != 0 || lstat(path, &now) != 0 || !same_file(mine, now)) return;
  if (dir) rmdir(path);
  else unlink(path);
}

bool is_executable_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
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
      if (++seen > UPDATE_UNPACK_MAX_ENTRIES) return "";
      names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      struct stat st;
      if (fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = rel.empty() ? n : rel + "/" + n;
      if (path.size() >= AGENT_PATH_MAX) continue;
      if (n == name && is_executable_file(st)) return path;
      if (S_ISDIR(st.st_mode)) dirs.push_back(std::move(path));
    }
  }
  return "";
}

// Removes everything below the directory open as `top_fd`, which lies in our
// own 0700 scratch directory. Works on descriptors, never follows a link, and
// keeps one descriptor open at a time however deep the tree. 0, or -1 when
// something could not be removed.
int remove_contents(int top_fd) {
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

// Removes the scratch directory and everything in it; logs when it cannot.
void remove_scratch(const std::string& path, int fd) {
  if (update_remove_tree(path, fd) != 0) log_msg(LOG_LEVEL_WARN, "cloud: cleanup of %s failed", path.c_str());
}

// A file or directory of our own under /tmp, created under a fresh,
// unpredictable name; removed (only if the name is still ours) on scope exit.
class TmpEntry {
 public:
  TmpEntry(const TmpEntry&) = delete;
  TmpEntry& operator=(const TmpEntry&) = delete;
  static std::optional<TmpEntry> file() { return make(false); }
  static std::optional<TmpEntry> dir() { return make(true); }
  TmpEntry(TmpEntry&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)), dir_(o.dir_) {}
  ~TmpEntry() {
    if (!fd_) return;
    if (dir_) remove_scratch(path_, fd_.get());
    else unlink_if_same(path_.c_str(), fd_.get(), false);
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Opens the file under our name afresh (a writer may have replaced it
  // rather than written into it): only a regular file of our own user is
  // taken. Only we can replace a name of ours in the sticky /tmp.
  bool reopen() {
    Fd fd(open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
    fd_ = std::move(fd);
    return true;
  }

 private:
  TmpEntry(std::string path, Fd fd, bool dir) : path_(std::move(path)), fd_(std::move(fd)), dir_(dir) {}
  static std::optional<TmpEntry> make(bool dir) {
    char name[AGENT_PATH_MAX];
    std::snprintf(name, sizeof name, "%s/hlv-update-%d-XXXXXX", kScratchDir, static_cast<int>(getpid()));
    Fd fd;
    if (dir) {
      // mkdtemp creates the directory with mode 0700.
      if (mkdtemp(name) == nullptr) return std::nullopt;
      fd.reset(open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) {
        rmdir(name);
        return std::nullopt;
      }
    } else {
      fd.reset(mkostemp(name, O_CLOEXEC));
      if (!fd) return std::nullopt;
    }
    return TmpEntry(name, std::move(fd), dir);
  }

  std::string path_;
  Fd fd_;
  bool dir_;
};

// ---------------------------------------------------------------------------
// Installing the new executable

// Writes the content of the file open as `src` to a new file created beside
// `dest` (temp_name_for, so that a copy left by a process that died is swept
// later), with mode `mode` and flushed to disk. The new file's name on
// success, "" on failure (nothing left behind).
std::string copy_beside(int src, const std::string& dest, mode_t mode) {
  std::string tmp = temp_name_for(dest);
  if (tmp.size() >= AGENT_PATH_MAX) return "";
  Fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return "";
  bool ok = lseek(src, 0, SEEK_SET) == 0 && copy_contents(src, out.get()) == 0 && fchmod(out.get(), mode) == 0 &&
            fsync(out.get()) == 0 && close(out.release()) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return "";
  }
  return tmp;
}

// Keeps the current target as "<target>.bak": a hard link when the file
// system allows it, else a copy. Failures are ignored (there may be no
// target at all).
void keep_backup(const std::string& target) {
  std::string bak = target + ".bak";
  unlink(bak.c_str());
  if (link(target.c_str(), bak.c_str()) == 0 || errno == ENOENT) return;
  Fd old(open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!old || fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::string tmp = copy_beside(old.get(), bak, st.st_mode & 07777);
  if (!tmp.empty() && rename(tmp.c_str(), bak.c_str()) != 0) unlink(tmp.c_str());
}

// Puts the executable open as `exe` in place at `target`. The copy is made in
// the target's own directory, must answer `--version` with status 0, and is
// renamed over the target, so the target always names a complete program;
// the directory is flushed after the backup and after the rename. Copies
// left there by an earlier run that died are removed first. The trial run
// is contained (core/process.h) and given `probe_base` as its HLV_BASE, so
// that its start-up touches none of the agent's own files. 0, or -1 with the
// target as it was.
int install_executable(int exe, const std::string& target, const std::string& probe_base) {
  sweep_temp_files_beside(target.c_str());
  sweep_temp_files_beside((target + ".bak").c_str());
  std::string tmp = copy_beside(exe, target, 0755);
  if (tmp.empty()) return -1;
  if (run_tool({tmp, "--version"}, -1, UPDATE_VERSION_TIMEOUT_MS, {"HLV_BASE=" + probe_base}) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  keep_backup(target);
  if (commit_replace(tmp.c_str(), target.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// The program to replace: a path installed earlier in this process (the
// running file then has been replaced already), else the running executable,
// else the standard install location.
std::string update_target() {
  if (g_installedPath[0] != '\0') return g_installedPath;
  char buf[AGENT_PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return kFallbackTarget;
  std::string path(buf, static_cast<std::size_t>(n));
  // Once the running file has been replaced (a package upgrade, or
  // --check-update while the daemon runs) the kernel names it "<path>
  // (deleted)"; the program to replace is the one installed at <path> now.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted) && access(path.c_str(), F_OK) != 0) path.resize(path.size() - kDeleted.size());
  return path;
}

// ---------------------------------------------------------------------------
// The two stages, each in two halves: fetching (download and checks) and
// installing. Unsigned manifests run each stage whole, one after the other;
// signed ones fetch and check both before installing either.

// How a fetch ended.
enum class Fetched { nothing, ready, failed, size, hash };

// Removes the file at `path` on scope exit unless released.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  void hold(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Downloads to `path`, bounded by `size` when it is stated (>= 0), which the
// file must then match exactly.
Fetched download_checked(const char* url, const char* path, std::int64_t size) {
  const int rc = http_download(url, path, size >= 0 ? size : HTTP_DOWNLOAD_MAX);
  if (rc == HTTP_TOO_LARGE && size >= 0) return Fetched::size;
  if (rc != 0) return Fetched::failed;
  struct stat st;
  if (size >= 0 && (lstat(path, &st) != 0 || st.st_size != size)) {
    unlink(path);
    return Fetched::size;
  }
  return Fetched::ready;
}

// A newer database to fetch, by the manifest and the stored version.
bool sigs_offered(const UpdateManifest& m) {
  const std::int64_t current = std::strtoll(cfg_get("sigs_version"), nullptr, 10);
  return m.sigs_version > current && m.sigs_url[0] != '\0' && m.sigs_sha256[0] != '\0';
}

// Fetches the database to "<data>/signatures.db.new" (held by `staged`).
Fetched fetch_sigs(const UpdateManifest& m, const char* base, std::int64_t size, StagedFile* staged) {
  if (!sigs_offered(m)) return Fetched::nothing;
  char url[kUrlMax];
  update_download_url(base, m.sigs_url, url, sizeof url);
  char path[AGENT_PATH_MAX];
  std::snprintf(path, sizeof path, "%s/signatures.db.new", g_dataDir);
  log_msg(LOG_LEVEL_INFO, "cloud: downloading signatures v%" PRId64, m.sigs_version);
  const Fetched got = download_checked(url, path, size);
  if (got != Fetched::ready) return got;
  staged->hold(path);
  char digest[65];
  if (sha256_file(path, digest) != 0 || !update_digest_matches(digest, m.sigs_sha256)) return Fetched::hash;
  return Fetched::ready;
}

void install_sigs(const UpdateManifest& m, StagedFile* staged) {
  // Flushed before the rename and the directory after it, so that a power
  // loss leaves the old database or the new one, never an empty file.
  const std::string path = staged->path();
  staged->release();  // a file that cannot be renamed stays where it is
  if (commit_replace(path.c_str(), g_sigFile) != 0) {
    log_msg(LOG_LEVEL_ERR, "cloud: could not replace signatures.db");
    return;
  }
  sig_reload();
  char text[32];  // every digit of a 64-bit number
  std::snprintf(text, sizeof text, "%" PRId64, m.sigs_version);
  cfg_set("sigs_version", text);
  log_msg(LOG_LEVEL_INFO, "cloud: signatures updated to v%" PRId64 " (%d loaded)", m.sigs_version, sig_count());
}

bool engine_offered(const UpdateManifest& m) {
  return m.version[0] != '\0' && m.exe_url[0] != '\0' && m.exe_sha256[0] != '\0' &&
         update_version_cmp(m.version, AGENT_VERSION) > 0;
}

// Fetches the package into a fresh scratch file, `pkg`.
Fetched fetch_engine(const UpdateManifest& m, const char* base, std::int64_t size, std::optional<TmpEntry>* pkg) {
  if (!engine_offered(m)) return Fetched::nothing;
  char url[kUrlMax];
  update_download_url(base, m.exe_url, url, sizeof url);
  log_msg(LOG_LEVEL_INFO, "cloud: downloading engine update v%s", m.version);
  std::optional<TmpEntry> file = TmpEntry::file();
  if (!file) return Fetched::failed;
  pkg->emplace(std::move(*file));
  const Fetched got = download_checked(url, (*pkg)->path().c_str(), size);
  if (got != Fetched::ready) return got;
  // From here on the digest and tar both read the one descriptor, so what is
  // unpacked is exactly what was verified.
  char digest[65];
  struct stat st;
  if (!(*pkg)->reopen()) return Fetched::hash;
  if (size >= 0 && (fstat((*pkg)->fd(), &st) != 0 || st.st_size != size)) return Fetched::size;
  if (sha256_fd((*pkg)->fd(), digest) != 0 || !update_digest_matches(digest, m.exe_sha256)) return Fetched::hash;
  return Fetched::ready;
}

// 1 when the new executable was put in place.
int install_engine(const UpdateManifest& m, TmpEntry& pkg) {
  struct stat pkg_st;
  if (fstat(pkg.fd(), &pkg_st) != 0) pkg_st.st_size = 0;
  const std::uint64_t max_bytes = update_unpack_limit(static_cast<std::uint64_t>(pkg_st.st_size));
  std::optional<TmpEntry> scratch = TmpEntry::dir();
  std::optional<std::string> failed = scratch ? unpack(pkg.fd(), scratch->fd(), max_bytes) : std::string();
  if (failed) {
    if (!failed->empty()) log_msg(LOG_LEVEL_WARN, "cloud: update package refused: %s", failed->c_str());
    log_msg(LOG_LEVEL_ERR, "cloud: could not extract update tarball");
    return 0;
  }

  std::string rel = update_find_engine(scratch->fd());
  Fd exe;
  struct stat st;
  if (!rel.empty()) exe = open_beneath(scratch->fd(), rel, O_RDONLY | O_NONBLOCK);
  std::string target = update_target();
  // The probe's own base directory, apart from the unpacked members.
  std::optional<TmpEntry> probe = TmpEntry::dir();
  if (!exe || !probe || fstat(exe.get(), &st) != 0 || !is_executable_file(st) ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes ||  // holes are no way around the limit
      install_executable(exe.get(), target, probe->path()) != 0) {
    log_msg(LOG_LEVEL_ERR, "cloud: update tarball had no usable binary");
    return 0;
  }
  std::snprintf(g_installedPath, sizeof g_installedPath, "%s", target.c_str());
  log_msg(LOG_LEVEL_INFO, "cloud: engine updated to v%s \u2014 restarting", m.version);
  return 1;  // package and scratch directory go as they leave scope
}

// An unsigned manifest: each stage fetches and installs on its own, and a
// failed signature stage does not stop the engine stage.
int unsigned_update(const UpdateManifest& m, const char* base) {
  StagedFile sigs;
  switch (fetch_sigs(m, base, -1, &sigs)) {
    case Fetched::ready: install_sigs(m, &sigs); break;
    case Fetched::hash: log_msg(LOG_LEVEL_ERR, "cloud: signature DB hash mismatch"); break;
    default: break;  // a failed download says no more
  }
  std::optional<TmpEntry> pkg;
  switch (fetch_engine(m, base, -1, &pkg)) {
    case Fetched::ready: return install_engine(m, *pkg);
    case Fetched::hash: log_msg(LOG_LEVEL_ERR, "cloud: engine package hash mismatch"); return 0;
    default: return 0;
  }
}

// Stores the state the next heartbeat reports, when it changed.
void set_update_state(const char* state) {
  if (std::strcmp(cfg_get(UPDATE_STATE_KEY), state) != 0) cfg_set(UPDATE_STATE_KEY, state);
}

// Refuses the update: one error naming the check that failed, and the state.
int refuse(const char* state, const std::string& detail = "") {
  if (detail.empty()) log_msg(LOG_LEVEL_ERR, "cloud: update refused: %s", state);
  else log_msg(LOG_LEVEL_ERR, "cloud: update refused: %s (%s)", state, detail.c_str());
  set_update_state(state);
  return 0;
}

std::string serial_key(const std::string& key_id) { return "update_serial_" + key_id; }

// A manifest under a signature: verified before any member is read, then
// bound to this platform, to its time and to the serials seen before; both
// files are fetched and checked before either is installed.
int signed_update(const std::string& manifest, long status, const char* base, const char* manifest_url,
                  const std::vector<SignPublicKey>& keys) {
  if (status != 200) return refuse("manifest missing", "status " + std::to_string(status));
  char sig_url[kManifestUrlMax + 8];
  std::snprintf(sig_url, sizeof sig_url, "%s.sig", manifest_url);
  long sig_status = 0;
  std::optional<std::string> sig_text = http_get(sig_url, kManifestTimeoutS, &sig_status);
  if (!sig_text || sig_status != 200) {
    if (!sig_text && http_aborted()) return 0;
    return refuse("signature missing", sig_text ? "status " + std::to_string(sig_status) : "no reply");
  }
  std::string why;
  std::optional<Signature> sig = sign_parse_signature(*sig_text, &why);
  if (!sig) return refuse("signature malformed", why);
  const SignPublicKey* key = nullptr;
  for (const SignPublicKey& k : keys) {
    if (k.id == sig->key_id) key = &k;
  }
  if (key == nullptr) return refuse("unknown key", sig->key_id);
  switch (sign_verify(*key, manifest, *sig)) {
    case SignVerdict::valid: break;
    case SignVerdict::invalid: return refuse("signature invalid", "key " + key->id);
    case SignVerdict::unavailable: return refuse("signature unverifiable", "libcrypto.so.3 unavailable");
  }

  // The text is the one signed; a NUL inside would hide what follows it
  // from the readers below.
  if (manifest.find('\0') != std::string::npos) return refuse("manifest invalid", "NUL byte");
  const UpdateManifest m = update_read_manifest(manifest.c_str());
  if (m.invalid != nullptr) return refuse("manifest invalid", std::string(m.invalid) + " out of range");
  const SignedMembers sm = update_read_signed(manifest.c_str(), m);
  if (sm.fault != nullptr) return refuse("manifest invalid", sm.fault);
  if (std::strcmp(sm.platform, AGENT_PLATFORM) != 0) return refuse("wrong platform", sm.platform);
  const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
  if (sm.expires < now - UPDATE_CLOCK_SKEW_S) return refuse("expired", "at " + std::to_string(sm.expires));
  const std::string serial_name = serial_key(key->id);
  const std::int64_t seen = std::strtoll(cfg_get(serial_name.c_str()), nullptr, 10);
  if (sm.serial < seen)
    return refuse("rollback", "serial " + std::to_string(sm.serial) + " below " + std::to_string(seen));
  if (sm.serial > seen) cfg_set(serial_name.c_str(), std::to_string(sm.serial).c_str());

  StagedFile sigs;
  std::optional<TmpEntry> pkg;
  const Fetched got_sigs = fetch_sigs(m, base, sm.sigs_size, &sigs);
  if (got_sigs == Fetched::size) return refuse("size mismatch", "signature database");
  if (got_sigs == Fetched::hash) return refuse("hash mismatch", "signature database");
  if (got_sigs == Fetched::failed) {
    if (!http_aborted()) set_update_state("download failed");  // a stopping agent says nothing
    return 0;
  }
  const Fetched got_engine = fetch_engine(m, base, sm.exe_size, &pkg);
  if (got_engine == Fetched::size) return refuse("size mismatch", "engine package");
  if (got_engine == Fetched::hash) return refuse("hash mismatch", "engine package");
  if (got_engine == Fetched::failed) {
    if (!http_aborted()) set_update_state("download failed");
    return 0;
  }
  set_update_state("ok");
  if (got_sigs == Fetched::ready) install_sigs(m, &sigs);
  return got_engine == Fetched::ready ? install_engine(m, *pkg) : 0;
}

// The process id in a scratch name of ours, "hlv-update-<pid>-XXXXXX"
// (TmpEntry); 0 for any other name.
pid_t scratch_owner(std::string_view name) {
  constexpr std::string_view kStem = "hlv-update-";
  if (!name.starts_with(kStem)) return 0;
  name.remove_prefix(kStem.size());
  std::size_t dash = name.find('-');
  if (dash == 0 || dash > 9 || dash == std::string_view::npos || name.size() != dash + 7) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// One "%d" of scanf: white space, an optional sign, at least one digit.
// Saturates at the int range and then clears `*in_range`. nullptr when no
// number is there.
const char* read_int(const char* p, int* out, bool* in_range) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return nullptr;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v <= INT_MAX) v = v * 10 + (*p - '0');
  }
  if (neg) v = -v;
  if (v < INT_MIN || v > INT_MAX) *in_range = false;
  *out = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
  return p;
}

}  // namespace

UpdateManifest update_read_manifest(const char* text) {
  UpdateManifest m;
  if (json_get_int(text, "sigs_version", &m.sigs_version) < 0) m.invalid = "sigs_version";
  json_get_str(text, "sigs_url", m.sigs_url, sizeof m.sigs_url);
  json_get_str(text, "sigs_sha256", m.sigs_sha256, sizeof m.sigs_sha256);
  json_get_str(text, "version", m.version, sizeof m.version);
  json_get_str(text, "exe_url", m.exe_url, sizeof m.exe_url);
  json_get_str(text, "exe_sha256", m.exe_sha256, sizeof m.exe_sha256);
  if (m.invalid == nullptr && !update_parse_version(m.version).in_range) m.invalid = "version";
  return m;
}

EngineVersion update_parse_version(const char* text) {
  EngineVersion v;
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') break;
      ++p;
    }
    p = read_int(p, &v.part[i], &v.in_range);
    if (p == nullptr) break;
  }
  return v;
}

int update_version_cmp(const char* a, const char* b) {
  EngineVersion va = update_parse_version(a), vb = update_parse_version(b);
  for (int i = 0; i < 4; ++i) {
    if (va.part[i] != vb.part[i]) return va.part[i] > vb.part[i] ? 1 : -1;
  }
  return 0;
}

void update_download_url(const char* base, const char* value, char* out, std::size_t size) {
  if (value[0] == '/') std::snprintf(out, size, "%s%s", base, value);
  else std::snprintf(out, size, "%s", value);
}

bool update_digest_matches(const char* computed, const char* expected) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (;; ++computed, ++expected) {
    unsigned char a = static_cast<unsigned char>(*computed), b = static_cast<unsigned char>(*expected);
    if (lower(a) != lower(b)) return false;
    if (a == '\0') return true;
  }
}

const char* update_installed_path() { return g_installedPath; }

std::optional<std::string> update_unpack(int pkg_fd, int dir_fd, std::uint64_t max_bytes) {
  return unpack(pkg_fd, dir_fd, max_bytes);
}

std::string update_find_engine(int root) {
  for (const char* name : EXE_NAMES) {
    std::string rel = find_executable(root, name);
    if (!rel.empty()) return rel;
  }
  return "";
}

bool update_answers_version(const std::string& path, const std::string& probe_base) {
  return run_tool({path, "--version"}, -1, UPDATE_VERSION_TIMEOUT_MS, {"HLV_BASE=" + probe_base}) == 0;
}

int update_remove_tree(const std::string& path, int top_fd) {
  int rc = remove_contents(top_fd);
  struct stat mine, now;
  if (rc == 0 && fstat(top_fd, &mine) == 0 && lstat(path.c_str(), &now) == 0 && same_file(mine, now))
    return rmdir(path.c_str()) == 0 ? 0 : -1;
  return -1;
}

std::uint64_t update_unpack_limit(std::uint64_t package_size) {
  const char* set = cfg_get("update_unpack_max_mb");
  char* end = nullptr;
  errno = 0;
  const unsigned long long mb = std::strtoull(set, &end, 10);
  if (end != set && *end == '\0' && set[0] != '-' && errno == 0 && mb > 0 && mb <= (UINT64_MAX >> 20))
    return mb << 20;
  const std::uint64_t four = package_size > UPDATE_UNPACK_CAP / 4 ? UPDATE_UNPACK_CAP : package_size * 4;
  return std::clamp(four, UPDATE_UNPACK_FLOOR, UPDATE_UNPACK_CAP);
}

void update_sweep() {
  const std::string target = update_target();
  sweep_temp_files_beside(target.c_str());
  sweep_temp_files_beside((target + ".bak").c_str());
  Fd tmp(open(kScratchDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tmp) return;
  std::vector<std::string> stale;
  {
    Fd again(openat(tmp.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueDir dir(again ? fdopendir(again.get()) : nullptr);
    if (!dir) return;
    again.release();  // now owned by `dir`
    while (const dirent* e = readdir(dir.get())) {
      if (const pid_t pid = scratch_owner(e->d_name); pid > 0 && !process_runs(pid)) stale.emplace_back(e->d_name);
    }
  }
  for (const std::string& name : stale) {
    struct stat st;
    if (fstatat(tmp.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid()) continue;
    if (S_ISREG(st.st_mode)) {
      unlinkat(tmp.get(), name.c_str(), 0);
    } else if (S_ISDIR(st.st_mode)) {
      Fd d(openat(tmp.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (d && remove_contents(d.get()) == 0) unlinkat(tmp.get(), name.c_str(), AT_REMOVEDIR);
    }
  }
}

int cloud_check_updates() {
  char base[AGENT_PATH_MAX];
  server_url(base, sizeof base);
  char url[kManifestUrlMax];
  std::snprintf(url, sizeof url, "%s/updates/manifest-linux.json", base);
  long status = 0;
  std::optional<std::string> body = http_get(url, kManifestTimeoutS, &status);
  if (!body) {
    cloud_log_unreachable();
    return 0;
  }
  std::vector<SignPublicKey> keys;
  std::string why;
  if (update_load_keys(&keys, &why) != 0) return refuse("keys invalid", why);
  if (!keys.empty()) return signed_update(*body, status, base, url, keys);

  // Without a key, as before: the status is not consulted (a body without
  // the members does nothing).
  log_msg(LOG_LEVEL_WARN, "cloud: updates are not signed (no key in %s/%s)", g_etcDir, UPDATE_KEYS_NAME);
  UpdateManifest m = update_read_manifest(body->c_str());
  body.reset();
  if (m.invalid != nullptr) {
    log_msg(LOG_LEVEL_ERR, "cloud: update manifest invalid (%s out of range)", m.invalid);
    set_update_state("manifest invalid");
    return 0;
  }
  set_update_state("unsigned");
  return unsigned_update(m, base);
}

SignedMembers update_read_signed(const char* text, const UpdateManifest& m) {
  SignedMembers sm;
  const auto need = [&](const char* key, const char* missing, const char* out_of_range, std::int64_t* out) {
    const int rc = json_get_int(text, key, out);
    if (sm.fault == nullptr && rc == 0) sm.fault = missing;
    if (sm.fault == nullptr && (rc < 0 || *out < 0)) sm.fault = out_of_range;
  };
  need("serial", "serial missing", "serial out of range", &sm.serial);
  need("expires", "expires missing", "expires out of range", &sm.expires);
  if (m.sigs_url[0] != '\0') need("sigs_size", "sigs_size missing", "sigs_size out of range", &sm.sigs_size);
  if (m.exe_url[0] != '\0') need("exe_size", "exe_size missing", "exe_size out of range", &sm.exe_size);
  if (json_get_str(text, "platform", sm.platform, sizeof sm.platform) == 0 && sm.fault == nullptr)
    sm.fault = "platform missing";
  return sm;
}

int update_load_keys(std::vector<SignPublicKey>* keys, std::string* why) {
  keys->clear();
  char path[AGENT_PATH_MAX];
  std::snprintf(path, sizeof path, "%s/%s", g_etcDir, UPDATE_KEYS_NAME);
  Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return 0;
    *why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return -1;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    *why = "not owned by root";
    return -1;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "writable by others";
    return -1;
  }
  if (st.st_size > 65536) {
    *why = "too large";
    return -1;
  }
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  const ssize_t n = read_full(fd.get(), text.data(), text.size());
  if (n < 0) {
    *why = std::strerror(static_cast<int>(-n));
    return -1;
  }
  text.resize(static_cast<std::size_t>(n));
  std::size_t line_no = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::string err;
    std::optional<SignPublicKey> key = sign_parse_key_line(line, &err);
    if (!key) {
      *why = "line " + std::to_string(line_no) + ": " + err;
      keys->clear();
      return -1;
    }
    if (keys->size() == UPDATE_KEYS_MAX) {
      *why = "more than " + std::to_string(UPDATE_KEYS_MAX) + " keys";
      keys->clear();
      return -1;
    }
    keys->push_back(std::move(*key));
  }
  return 0;
}
