#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/fileutil.h"

extern char** environ;

namespace {

// Set once the system refused a PID namespace (not root, or no room for
// another): later children go without one at once.
std::atomic<bool> g_noNamespace{false};

// Everything the child needs, prepared before it is made: between the clone
// and the exec only system calls run.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int in_fd, out_fd, null_fd, cwd_fd;
  int life_r, life_w;  // the parent holds life_w open for as long as it lives
};

// The child between clone and exec. It runs on a copy of the parent's memory
// taken from a thread of a process that may have several, so it calls no
// library function that could take a lock or allocate (and no sanitizer
// hook): raw system calls only.
__attribute__((noreturn, no_sanitize("address", "thread", "undefined"))) void child_main(const ChildPlan& p) {
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The parent may have died before the death signal was armed: then every
  // write end of the life pipe is gone.
  syscall(SYS_close, p.life_w);
  struct pollfd pfd = {p.life_r, POLLIN, 0};
  struct timespec zero = {0, 0};
  if (syscall(SYS_ppoll, &pfd, 1, &zero, nullptr, 0) > 0 && (pfd.revents & (POLLHUP | POLLIN)) != 0)
    syscall(SYS_exit_group, 127);
  syscall(SYS_setpgid, 0, 0);
  // Default handling and no blocked signal, whatever the agent set.
  unsigned long empty_mask = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof empty_mask);
  unsigned long dfl[4] = {0, 0, 0, 0};  // handler SIG_DFL, no flags, empty mask
  for (int sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof empty_mask);
  }
  if (syscall(SYS_dup3, p.in_fd >= 0 ? p.in_fd : p.null_fd, 0, 0) < 0 ||
      syscall(SYS_dup3, p.out_fd >= 0 ? p.out_fd : p.null_fd, 1, 0) < 0 || syscall(SYS_dup3, p.null_fd, 2, 0) < 0)
    syscall(SYS_exit_group, 127);
  if (p.cwd_fd >= 0 && syscall(SYS_fchdir, p.cwd_fd) != 0) syscall(SYS_exit_group, 127);
#ifdef SYS_close_range
  syscall(SYS_close_range, 3, ~0U, 0);  // the rest are close-on-exec anyway
#endif
  syscall(SYS_execve, p.path, p.argv, p.envp);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// A copy of `fd` numbered 10 or above (close-on-exec), so that moving it to
// 0, 1 or 2 in the child never meets itself; -1 for -1.
int high_copy(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 10); }

bool environment_name_matches(const char* entry, const std::string& set) {
  std::size_t eq = set.find('=');
  return eq != std::string::npos && std::strncmp(entry, set.c_str(), eq + 1) == 0;
}

}  // namespace

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::optional<ContainedChild> ContainedChild::start(const ChildLaunch& launch) {
  if (launch.argv.empty()) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::vector<char*> argv;
  for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& s : launch.env) replaced = replaced || environment_name_matches(*e, s);
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& s : launch.env) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  Fd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  Fd in(high_copy(launch.stdin_fd)), out(high_copy(launch.stdout_fd)), cwd(high_copy(launch.cwd_fd));
  Fd null_high(high_copy(null_fd.get()));
  int life[2];
  if (!null_high || (launch.stdin_fd >= 0 && !in) || (launch.stdout_fd >= 0 && !out) || (launch.cwd_fd >= 0 && !cwd) ||
      pipe2(life, O_CLOEXEC) != 0)
    return std::nullopt;
  Fd life_r(life[0]), life_w(life[1]);
  const ChildPlan plan{launch.argv[0].c_str(), argv.data(), envp.data(), in.get(), out.get(), null_high.get(),
                       cwd.get(), life_r.get(), life_w.get()};

  bool own_ns = !g_noNamespace.load(std::memory_order_relaxed);
  long pid = -1;
  for (;;) {
    const unsigned long flags = SIGCHLD | (own_ns ? CLONE_NEWPID : 0);
    pid = syscall(SYS_clone, flags, 0, 0, 0, 0);
    if (pid == 0) child_main(plan);
    if (pid > 0 || !own_ns) break;
    if (errno != EPERM && errno != EINVAL && errno != ENOSPC && errno != EUSERS) break;
    g_noNamespace.store(true, std::memory_order_relaxed);
    own_ns = false;
  }
  if (pid < 0) return std::nullopt;
  // Our own copy too, so that a group kill made before the child's own
  // setpgid still finds it.
  setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
  return ContainedChild(static_cast<pid_t>(pid), life_w.release(), own_ns);
}

ContainedChild::ContainedChild(ContainedChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), life_fd_(std::exchange(o.life_fd_, -1)), own_ns_(o.own_ns_) {}

ContainedChild::~ContainedChild() { kill(); }

std::optional<int> ContainedChild::poll() {
  if (pid_ < 0) return std::nullopt;
  siginfo_t info{};
  // Seen ended but not yet reaped, so the group id is still ours: what else
  // runs in the group goes with it.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
    return std::nullopt;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (life_fd_ >= 0) close(std::exchange(life_fd_, -1));
  return status;
}

std::optional<int> ContainedChild::wait_until(std::int64_t deadline_ns, const std::function<bool()>& stop) {
  for (;;) {
    if (std::optional<int> status = poll()) return status;
    if (pid_ < 0) return std::nullopt;
    const std::int64_t left = deadline_ns - monotonic_ns();
    if (left <= 0 || (stop && stop())) return std::nullopt;
    timespec nap{0, static_cast<long>(std::min<std::int64_t>(left, 5 * 1000 * 1000))};
    nanosleep(&nap, nullptr);
  }
}

void ContainedChild::kill() {
  if (pid_ >= 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in a namespace of its own, this ends all of it
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (life_fd_ >= 0) close(std::exchange(life_fd_, -1));
}

int run_contained(const ChildLaunch& launch, int timeout_ms, const std::function<bool()>& stop) {
  const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
  std::optional<ContainedChild> child = ContainedChild::start(launch);
  if (!child) return -1;
  std::optional<int> status = child->wait_until(deadline, stop);
  if (!status) return -1;  // killed as `child` goes
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}
