#include "cloud/update_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/http.h"
#include "core/agent.h"
#include "core/log.h"
#include "core/process.h"
#include "engine/signatures.h"
#include "package/unpack.h"
#include "state/config.h"

namespace {

constexpr char kFallbackTarget[] = "/usr/local/bin/ruvuvaro";
constexpr char kScratchDir[] = "/tmp";

char g_installedPath[AGENT_PATH_MAX] = "";  // target replaced by the last engine update

bool transfers_aborted() { return http_aborted(); }

// Removes the name `path` only while it still names the file open as `fd`:
// an entry planted under that name in /tmp is never touched.
void unlink_if_same(const char* path, int fd, bool dir) {
  struct stat mine, now;
  if (fstat(fd, &mine) != 0 || lstat(path, &now) != 0 || !same_file(mine, now)) return;
  if (dir) rmdir(path);
  else unlink(path);
}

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
  if (!package_answers_version(tmp, probe_base, transfers_aborted)) {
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

// The process id in a scratch name of ours, "hlv-update-<pid>-XXXXXX"
// (UpdateScratch); 0 for any other name.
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

}  // namespace

UpdateScratch::UpdateScratch(std::string path, Fd fd, bool dir) : path_(std::move(path)), fd_(std::move(fd)), dir_(dir) {}

UpdateScratch::UpdateScratch(UpdateScratch&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::move(o.fd_)), dir_(o.dir_) {}

UpdateScratch::~UpdateScratch() {
  if (!fd_) return;
  if (!dir_) {
    unlink_if_same(path_.c_str(), fd_.get(), false);
  } else if (package_remove_tree(path_, fd_.get()) != 0) {
    log_msg(LOG_LEVEL_WARN, "cloud: cleanup of %s failed", path_.c_str());
  }
}

std::optional<UpdateScratch> UpdateScratch::file() { return make(false); }
std::optional<UpdateScratch> UpdateScratch::dir() { return make(true); }

std::optional<UpdateScratch> UpdateScratch::make(bool dir) {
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
  return UpdateScratch(name, std::move(fd), dir);
}

bool UpdateScratch::reopen() {
  Fd fd(open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  fd_ = std::move(fd);
  return true;
}

StagedFile::~StagedFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

void update_install_sigs(StagedFile* staged, std::int64_t version) {
  // Flushed before the rename and the directory after it, so that a power
  // loss leaves the old database or the new one, never an empty file.
  const std::string path = staged->path();
  staged->release();  // a file that cannot be renamed stays where it is
  if (commit_replace(path.c_str(), agent_paths().signatures.c_str()) != 0) {
    log_msg(LOG_LEVEL_ERR, "cloud: could not replace signatures.db");
    return;
  }
  sig_reload();
  char text[32];  // every digit of a 64-bit number
  std::snprintf(text, sizeof text, "%" PRId64, version);
  cfg_set("sigs_version", text);
  log_msg(LOG_LEVEL_INFO, "cloud: signatures updated to v%" PRId64 " (%d loaded)", version, sig_count());
}

int update_install_engine(const char* version, UpdateScratch& pkg) {
  struct stat pkg_st;
  if (fstat(pkg.fd(), &pkg_st) != 0) pkg_st.st_size = 0;
  const std::uint64_t max_bytes = update_unpack_limit(static_cast<std::uint64_t>(pkg_st.st_size));
  std::optional<UpdateScratch> scratch = UpdateScratch::dir();
  std::string why;
  if (!scratch || !package_unpack(pkg.fd(), scratch->fd(), max_bytes, &why, transfers_aborted)) {
    if (!why.empty()) log_msg(LOG_LEVEL_WARN, "cloud: update package refused: %s", why.c_str());
    log_msg(LOG_LEVEL_ERR, "cloud: could not extract update tarball");
    return 0;
  }

  std::string rel = package_find_engine(scratch->fd());
  Fd exe;
  struct stat st;
  if (!rel.empty()) exe = open_beneath(scratch->fd(), rel, O_RDONLY | O_NONBLOCK);
  std::string target = update_target();
  // The probe's own base directory, apart from the unpacked members.
  std::optional<UpdateScratch> probe = UpdateScratch::dir();
  if (!exe || !probe || fstat(exe.get(), &st) != 0 || !package_executable_file(st) ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes ||  // holes are no way around the limit
      install_executable(exe.get(), target, probe->path()) != 0) {
    log_msg(LOG_LEVEL_ERR, "cloud: update tarball had no usable binary");
    return 0;
  }
  std::snprintf(g_installedPath, sizeof g_installedPath, "%s", target.c_str());
  log_msg(LOG_LEVEL_INFO, "cloud: engine updated to v%s \u2014 restarting", version);
  return 1;  // package and scratch directory go as they leave scope
}

std::uint64_t update_unpack_limit(std::uint64_t package_size) {
  const char* set = cfg_get("update_unpack_max_mb");
  char* end = nullptr;
  errno = 0;
  const unsigned long long mb = std::strtoull(set, &end, 10);
  if (end != set && *end == '\0' && set[0] != '-' && errno == 0 && mb > 0 && mb <= (UINT64_MAX >> 20))
    return mb << 20;
  return package_default_unpack_limit(package_size);
}

const char* update_installed_path() { return g_installedPath; }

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
      if (d && package_remove_contents(d.get()) == 0) unlinkat(tmp.get(), name.c_str(), AT_REMOVEDIR);
    }
  }
}
