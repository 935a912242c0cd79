// Installing what an update check fetched: the signature database in place
// of the current one, and the new executable of an engine package in place
// of the running program (with a backup beside it). Scratch files live in
// /tmp under names of this process, removed when they go and, for a process
// that died, by update_sweep.
//
// Threads: the update check runs on one thread at a time; the path of the
// last install is shared with whoever restarts the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/fileutil.h"

// A file or directory of our own under /tmp ("hlv-update-<pid>-XXXXXX"),
// created under a fresh, unpredictable name; removed (only if the name is
// still ours, a directory with everything in it) when it goes.
class UpdateScratch {
 public:
  UpdateScratch(const UpdateScratch&) = delete;
  UpdateScratch& operator=(const UpdateScratch&) = delete;
  UpdateScratch(UpdateScratch&& o) noexcept;
  ~UpdateScratch();
  // A new empty file, or a new directory of mode 0700; nullopt on failure.
  static std::optional<UpdateScratch> file();
  static std::optional<UpdateScratch> dir();
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Opens the file under our name afresh (a writer may have replaced it
  // rather than written into it): only a regular file of our own user is
  // taken. Only we can replace a name of ours in the sticky /tmp.
  bool reopen();

 private:
  UpdateScratch(std::string path, Fd fd, bool dir);
  static std::optional<UpdateScratch> make(bool dir);
  std::string path_;
  Fd fd_;
  bool dir_;
};

// A downloaded file waiting to be installed: removed when it goes unless
// released.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();
  void hold(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Puts the staged signature database in place of agent_paths().signatures
// (flushed, so a power loss leaves the old database or the new one),
// reloads it and records `version` as sigs_version. A file that cannot be
// put in place stays where it is; that is logged.
void update_install_sigs(StagedFile* staged, std::int64_t version);

// Unpacks the engine package `pkg` (package/unpack.h, within
// update_unpack_limit) into a scratch directory, and puts the executable it
// holds in place of the program to replace: copied beside it, asked for its
// version, the old program kept as "<target>.bak", renamed over it. 1 when
// the new executable is in place (logged with `version`), else 0 (logged).
int update_install_engine(const char* version, UpdateScratch& pkg);

// Bytes of tar stream an engine package of `package_size` bytes may unpack
// to: the setting update_unpack_max_mb (MiB) when it holds a positive
// number, else package_default_unpack_limit (package/unpack.h).
std::uint64_t update_unpack_limit(std::uint64_t package_size);

// Path of the executable that the last successful engine update replaced,
// or "" when none was replaced in this process.
const char* update_installed_path();

// Removes what updates of processes that no longer run left behind: scratch
// entries of our own user in /tmp ("hlv-update-<pid>-XXXXXX", a package or
// an unpacked tree) and copies of the engine beside the installed program
// and its backup. For start-up, before the first update check.
void update_sweep();
