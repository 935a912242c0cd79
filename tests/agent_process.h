// Test support: the built agent as a long-running process (the daemon), with
// its standard error read line by line as it comes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

class AgentProcess {
 public:
  struct Options {
    std::string base;                        // HLV_BASE (required)
    std::map<std::string, std::string> env;  // extra variables
    std::vector<std::string> unset_env;      // variables to remove
    std::string exe;                         // program to run ("" = the built agent)
    std::string cwd;                         // working directory ("" = inherit)
  };

  AgentProcess() = default;
  // Kills the process group and reaps the child when it is still running.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the program with `args` in its own process group, standard input
  // on /dev/null, standard output and error collected. False when it could
  // not be started.
  bool start(const std::vector<std::string>& args, const Options& opt);

  // Waits until standard error holds `text` at or after byte `from`. Returns
  // the offset just past the match, or std::string::npos after `timeout_ms`
  // or when the process closed its output without writing it.
  std::size_t wait_for(std::string_view text, int timeout_ms, std::size_t from = 0);

  // Standard error so far (whatever arrived, read without waiting).
  const std::string& err();

  int signal(int signo);
  pid_t pid() const { return pid_; }

  // Waits for the exit: its status, 128+signal when killed, or -1 after
  // `timeout_ms` (the process is left running).
  int wait_exit(int timeout_ms);

 private:
  // Reads what is there, waiting up to `ms`; false once both pipes closed.
  bool pump(int ms);

  pid_t pid_ = -1;
  int err_fd_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  std::string err_, out_;
};

// Polls `cond` every 5 ms until it holds or `timeout_ms` passes.
bool eventually(int timeout_ms, const std::function<bool()>& cond);

}  // namespace testutil
