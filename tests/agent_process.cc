/*
 * Runs a program (the built agent by default) as a child process for tests and collects its
 * standard error and output through two pipes. start forks and execs it with a rebuilt environment
 * in its own process group; pump is the one reader, polling both pipes and appending to err_ and
 * out_ until each closes. wait_for, err and wait_exit call pump against their deadlines. The
 * destructor kills a child that wait_exit has not reaped, drains output for up to two seconds, and
 * fails the test when sanitizer text appears in standard error.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "test_util.h"

extern char** environ;

namespace testutil {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Exit code as is, or 128 plus the signal number when killed (SIGKILL gives 137); -1 for any other
// status.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool eventually(int timeout_ms, const std::function<bool()>& cond) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

AgentProcess::~AgentProcess() {
  // status_ stays -1 until wait_exit reaps the child; the negative pid kills the whole group, so
  // processes the agent forked die too.
  if (pid_ > 0 && status_ < 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // A sanitizer's report in the program's output fails the test, whether or
  // not the test looked at its exit.
  if (pid_ > 0) {
    auto deadline = Clock::now() + std::chrono::seconds(2);
    // Drains until both pipes close or two seconds pass, so a report written just before exit is
    // still read.
    while (Clock::now() < deadline && pump(50) && (err_fd_ >= 0 || out_fd_ >= 0)) {
    }
    for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:"}) {
      if (err_.find(report) != std::string::npos) ADD_FAILURE() << "the agent reported:\n" << err_;
    }
  }
  if (err_fd_ >= 0) ::close(err_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool AgentProcess::start(const std::vector<std::string>& args, const Options& opt) {
  int err_pipe[2], out_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return false;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return false;
  }

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    // HLV_BASE and each key in opt.env are dropped from the inherited environment, so each appears
    // once, with the value from opt.
    bool drop = key == "HLV_BASE" || opt.env.count(key) != 0;
    for (const auto& u : opt.unset_env) drop = drop || u == key;
    if (!drop) env_store.push_back(kv);
  }
  env_store.push_back("HLV_BASE=" + opt.base);
  for (const auto& [k, v] : opt.env) env_store.push_back(k + "=" + v);
  std::vector<std::string> argv_store{opt.exe.empty() ? agent_exe() : opt.exe};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> envp, argv;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Flushing before fork keeps buffered test output from being written a second time by the child.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // Exit 126 when the working directory cannot be entered, 127 when execve fails.
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) std::_Exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    std::_Exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  err_fd_ = err_pipe[0];
  out_fd_ = out_pipe[0];
  return true;
}

bool AgentProcess::pump(int ms) {
  pollfd fds[2] = {{err_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
  if (err_fd_ < 0 && out_fd_ < 0) return false;
  // A timeout or poll error returns true with nothing read, so callers keep waiting until their
  // own deadline.
  if (::poll(fds, 2, ms) <= 0) return true;
  char buf[8192];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP counts as readable so read returns 0 and the pipe is closed; -1 with EINTR leaves it
    // open for the next call.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? err_ : out_).append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (i == 0 ? err_fd_ : out_fd_) = -1;
    }
  }
  return true;
}

std::size_t AgentProcess::wait_for(std::string_view text, int timeout_ms, std::size_t from) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A `from` beyond the collected text matches nothing until enough has arrived.
    if (from <= err_.size()) {
      std::size_t at = err_.find(text, from);
      if (at != std::string::npos) return at + text.size();
    }
    int left = ms_left(deadline);
    if (left == 0 || !pump(left)) return std::string::npos;
  }
}

const std::string& AgentProcess::err() {
  // Keeps reading without waiting while standard error has data ready, then stops.
  while (pump(0) && (err_fd_ >= 0 || out_fd_ >= 0)) {
    pollfd p{err_fd_, POLLIN, 0};
    if (err_fd_ < 0 || ::poll(&p, 1, 0) <= 0) break;
  }
  return err_;
}

int AgentProcess::signal(int signo) { return pid_ > 0 ? ::kill(pid_, signo) : -1; }

int AgentProcess::wait_exit(int timeout_ms) {
  if (status_ >= 0) return status_;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(st);
      // After exit, collects remaining standard error so err() holds the full output.
      err();
      return status_;
    }
    if (ms_left(deadline) == 0) return -1;
    // pump returns false once both pipes are closed; the sleep then keeps the loop from spinning.
    if (!pump(10)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testutil
