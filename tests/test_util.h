// Test support: scratch directories, the agent runner and the mount sandbox.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// The EICAR test file's content (written in two parts, so this source is
// no test file itself).
inline const std::string kEicar =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The built executable under test.
inline const char* agent_exe() { return RUVUVARO_EXE; }

// A fresh directory under the build tree (never under /tmp, which the sandbox
// hides). Removed at the end unless the test failed, then kept and named.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes `content` to `name` (relative), creating parent directories.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Points HLV_BASE at a fresh TempDir and fixes the agent paths in this
// process, with the directories created, as start-up does.
class AgentBase {
 public:
  AgentBase();
  ~AgentBase();
  const TempDir& dir() const { return dir_; }
  std::string str() const { return dir_.str(); }

 private:
  TempDir dir_;
};

std::string read_file(const std::filesystem::path& p);
// Names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> listing(const std::filesystem::path& dir);
// How many processes run with exactly the command line `argv` (as
// /proc/<pid>/cmdline shows it).
int count_processes(const std::vector<std::string>& argv);
// SHA-256 of `data` as 64 lower-case hexadecimal digits (OpenSSL's, apart
// from the agent's own).
std::string sha256_hex(std::string_view data);
void write_file(const std::filesystem::path& p, std::string_view content);

struct RunResult {
  int status = -1;       // exit status, or 128+signal, or -1 when it could not run
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string base;                          // HLV_BASE ("" leaves it unset)
  std::map<std::string, std::string> env;    // extra variables
  std::vector<std::string> unset_env;        // variables to remove
  int timeout_ms = 30000;
  bool sandbox = false;                      // run inside a fresh mount sandbox
  std::string cwd;                           // working directory ("" = inherit)
  int stderr_pty_columns = 0;                // > 0: standard error is a terminal this wide (raw mode)
  std::string input;                         // standard input ("" = /dev/null)
};

// Runs `argv` (argv[0] is the program) and collects its output.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opt);

// Runs the built agent with `args` under a fresh HLV_BASE (a TempDir) unless
// `opt.base` names one.
RunResult run_agent(const std::vector<std::string>& args, RunOptions opt = {});

// Runs a shell script with /bin/sh -c (test set-up only, never the agent's).
RunResult run_sh(const std::string& script, RunOptions opt = {});

// True when this process may create mount namespaces (root).
bool can_sandbox();

// Makes the calling process private: a new mount namespace with fresh tmpfs
// mounts on /tmp, /var/tmp, /home, /root, /opt and /srv. The build tree stays
// visible at its path even when it lies below one of them.
void sandbox_enter();

// Runs `fn` in a child process inside a fresh sandbox; gtest failures in the
// child fail the calling test. Skip with GTEST_SKIP before calling when
// !can_sandbox().
void run_in_sandbox(const std::function<void()>& fn);

// What a child process gets from open() (read-only) or, with `exec`,
// execve() of `path`: 0, or the errno of the refusal.
int child_errno(const std::string& path, bool exec);

}  // namespace testutil

#define SKIP_UNLESS_ROOT()                                                              \
  do {                                                                                  \
    if (!testutil::can_sandbox())                                                       \
      GTEST_SKIP() << "needs root: runs in a private mount namespace (unshare -m)";     \
  } while (0)
