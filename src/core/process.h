// Contained child processes: tools the agent runs on input it does not trust
// (tar on a downloaded package, a new executable asked for its version).
//
// A child runs without a shell, from an argument vector, in a process group
// of its own and, where the system allows it (root), as the first process of
// a PID namespace of its own: killing it then kills every process it
// started, including those that left its group with setsid. It is killed by
// the kernel when the thread that started it ends (PR_SET_PDEATHSIG), so
// tools never outlive the agent, and the object that owns it kills and reaps
// it on destruction. Every limit is measured with the monotonic clock.
// Without a namespace of its own (not root) the death signal reaches only
// the child itself, and a kill what stayed in its process group.
//
// Threads: a ContainedChild belongs to the thread that started it (its death
// signal is tied to that thread); different threads may run children of
// their own at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Nanoseconds of CLOCK_MONOTONIC.
std::int64_t monotonic_ns();

struct ChildLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's absolute path
  int stdin_fd = -1;              // -1: /dev/null
  int stdout_fd = -1;             // -1: /dev/null (standard error always is)
  int cwd_fd = -1;                // -1: the agent's working directory
  // Environment entries "NAME=value" to set or replace; the rest is the
  // agent's own environment.
  std::vector<std::string> env;
};

class ContainedChild {
 public:
  // Starts the child; nullopt (errno set) when it could not be started.
  static std::optional<ContainedChild> start(const ChildLaunch& launch);

  ContainedChild(ContainedChild&& o) noexcept;
  ContainedChild& operator=(ContainedChild&&) = delete;
  ContainedChild(const ContainedChild&) = delete;
  ContainedChild& operator=(const ContainedChild&) = delete;
  ~ContainedChild();  // kill() when it was not reaped

  pid_t pid() const { return pid_; }
  // True when it ran in a PID namespace of its own.
  bool in_own_namespace() const { return own_ns_; }

  // Waits until the child ends or `deadline_ns` (monotonic_ns()) passes,
  // checking `stop` every few milliseconds when given. The wait status when
  // it ended, nullopt otherwise (the child is still running).
  std::optional<int> wait_until(std::int64_t deadline_ns, const std::function<bool()>& stop = {});
  // Non-blocking: the wait status when it has ended.
  std::optional<int> poll();
  // Kills the child with its group (and its namespace) and reaps it.
  void kill();

 private:
  ContainedChild(pid_t pid, int life_fd, bool own_ns) : pid_(pid), life_fd_(life_fd), own_ns_(own_ns) {}
  pid_t pid_ = -1;    // -1 once reaped
  int life_fd_ = -1;  // our end of the pipe the child watches at start
  bool own_ns_ = false;
};

// Runs `launch` to its end within `timeout_ms`, stopping early when `stop`
// turns true. Its exit status, or -1 when it could not run, died from a
// signal, or was killed at the limit.
int run_contained(const ChildLaunch& launch, int timeout_ms, const std::function<bool()>& stop = {});

// CPUs this process may run on (its affinity mask; at least 1).
int usable_cpus();
