/*
 * Helpers for the agent tests: scratch directories that are kept when a test fails, a process
 * runner, and a private mount sandbox. run forks a child with pipes or a pseudo-terminal for its
 * output, a rebuilt environment and, optionally, the sandbox, then reads both streams under one
 * deadline. HLV_BASE is the shared state: AgentBase sets it in this process, while run always
 * strips the inherited value. sandbox_enter changes the calling process, so it is only called in
 * forked children.
 */
#include "test_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/agent.h"
#include "core/fileutil.h"
#include "core/hex.h"

extern char** environ;

namespace testutil {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place and creates the directory as 0700; changing it to 0755 lets
// processes under other users enter it.
TempDir::TempDir() {
  fs::create_directories(TEST_SCRATCH_DIR);
  std::string t = std::string(TEST_SCRATCH_DIR) + "/t-XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  ::chmod(t.c_str(), 0755);
  path_ = t;
}

TempDir::~TempDir() {
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "test files kept in %s\n", path_.c_str());
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view name, std::string_view content) const {
  // An absolute name replaces path_ under std::filesystem's operator/, so the file lands outside
  // the directory.
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  write_file(p, content);
  return p;
}

// dir_ exists before this body runs; the destructor unsets HLV_BASE without restoring any earlier
// value.
AgentBase::AgentBase() {
  ::setenv("HLV_BASE", dir_.str().c_str(), 1);
  agent_paths_use(AgentPaths::under(dir_.str().c_str()));
  make_agent_dirs(agent_paths());
}

AgentBase::~AgentBase() { ::unsetenv("HLV_BASE"); }

std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int count_processes(const std::vector<std::string>& argv) {
  std::string want;
  // cmdline stores each argument followed by a NUL, so {"sleep", "60"} is compared as sleep, NUL,
  // 60, NUL.
  for (const std::string& a : argv) want += a + '\0';
  int n = 0;
  for (const std::string& pid : listing("/proc")) {
    if (pid[0] < '0' || pid[0] > '9') continue;
    // Read with plain calls: a process may end while it is read.
    const int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmd(4096, '\0');
    const ssize_t got = ::read(fd, cmd.data(), cmd.size());
    ::close(fd);
    if (got > 0 && cmd.substr(0, static_cast<std::size_t>(got)) == want) ++n;
  }
  return n;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256, len comes back as 32, which hex_encode turns into 64 digits.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_encode(md, len);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool can_sandbox() { return ::geteuid() == 0; }

void sandbox_enter() {
  // The build tree (executable, scratch directories) must stay reachable even
  // when the checkout lies below a directory that gets a fresh tmpfs: a clone
  // of its mount is taken before the masking and put back at its path after.
  const std::string keep = fs::path(TEST_SCRATCH_DIR).parent_path().string();
  fs::create_directories(TEST_SCRATCH_DIR);
  // Any failure ends the process with status 97 through _Exit, which skips exit handlers.
  if (::unshare(CLONE_NEWNS) != 0) {
    std::perror("unshare");
    std::_Exit(97);
  }
  // Recursive private propagation keeps the tmpfs mounts below from appearing in the parent
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount private");
    std::_Exit(97);
  }
  // A detached recursive clone of the build tree's parent, taken while it is still visible.
  int tree = ::open_tree(AT_FDCWD, keep.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
  if (tree < 0) {
    std::perror("open_tree build tree");
    std::_Exit(97);
  }
  static const char* const kDirs[] = {"/tmp", "/var/tmp", "/home", "/root", "/opt", "/srv"};
  for (const char* d : kDirs) {
    ::mkdir(d, 0755);
    bool sticky = std::strstr(d, "tmp") != nullptr;
    if (::mount("tmpfs", d, "tmpfs", 0, sticky ? "mode=1777" : "mode=755") != 0) {
      std::perror(d);
      std::_Exit(97);
    }
  }
  struct stat st;
  if (::stat(keep.c_str(), &st) != 0) {  // hidden by one of the new mounts
    std::error_code ec;
    fs::create_directories(keep, ec);
    // The mount point is recreated on the new tmpfs and the clone is moved onto it.
    if (::move_mount(tree, "", AT_FDCWD, keep.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
      std::perror("move_mount build tree");
      std::_Exit(97);
    }
  }
  ::close(tree);
}

// The exit status carries errno; -1 means a signal ended the child, and a successful exec reports
// the program's own status.
int child_errno(const std::string& path, bool exec) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (exec) {
      char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execve(path.c_str(), argv, environ);
      ::_exit(errno);
    }
    int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run_in_sandbox(const std::function<void()>& fn) {
  // Flushing first keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sandbox_enter();
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    // gtest results stay in the child, so they reach the parent only as this exit status.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "sandbox child died, status " << status;
  ASSERT_EQ(0, WEXITSTATUS(status)) << "failures inside the sandbox (see above)";
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opt) {
  RunResult r;
  // Standard input: the given text from an unlinked in-memory file.
  Fd input;
  if (!opt.input.empty()) {
    input.reset(::memfd_create("input", MFD_CLOEXEC));
    // The offset is rewound because the child's descriptor shares it; otherwise reading would
    // start at end of file.
    if (!input || ::write(input.get(), opt.input.data(), opt.input.size()) != static_cast<ssize_t>(opt.input.size()) ||
        ::lseek(input.get(), 0, SEEK_SET) != 0)
      return r;
  }

  int out_pipe[2], err_pipe[2];
  // Every descriptor here is close-on-exec, so only the copies dup2'd onto 0, 1 and 2 reach the
  // program.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (opt.stderr_pty_columns > 0) {
    // Standard error on a pseudo-terminal in raw mode (no line-end
    // translation), read from its master side.
    termios raw{};
    ::cfmakeraw(&raw);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(opt.stderr_pty_columns);
    // openpty does not set close-on-exec, hence the fcntl calls below.
    if (::openpty(&err_pipe[0], &err_pipe[1], nullptr, &raw, &ws) != 0) return r;
    ::fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return r;
  }

  // The inherited HLV_BASE and any key named in env or unset_env are dropped; HLV_BASE is added
  // back only for a non-empty base, so base "" leaves the child without it.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    if (key == "HLV_BASE" || opt.env.count(key)) continue;
    bool drop = false;
    for (const auto& u : opt.unset_env) drop = drop || u == key;
    if (!drop) env_store.push_back(kv);
  }
  if (!opt.base.empty()) env_store.push_back("HLV_BASE=" + opt.base);
  for (const auto& [k, v] : opt.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return r;
  // Output is redirected before sandbox_enter, so its messages land in r.err; execve takes args[0]
  // as a path with no PATH search, and 126 and 127 mark chdir and exec failures.
  if (pid == 0) {
    ::setpgid(0, 0);  // a time-out kills the whole group
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int in = input ? input.get() : ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    if (opt.sandbox) sandbox_enter();
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) std::_Exit(126);
    ::execve(args[0], args.data(), envp.data());
    std::_Exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With the parent's write ends and input copy closed, reads reach end of file once the child's
  // side closes.
  input.reset();

  // One deadline covers the whole run: after 12 s of a 30000 ms limit, poll gets the remaining
  // 18000 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The group kill reaches descendants; the direct kill covers a child that has not yet called
    // setpgid.
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR count as well, so a closed writer reads as 0 or an error; a
      // pseudo-terminal master errors once the slave closes, and either case ends that stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A SIGKILL from the time-out thus gives status 137; the early returns above leave -1.
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
  return r;
}

RunResult run_agent(const std::vector<std::string>& args, RunOptions opt) {
  // fresh outlives the child, since run returns only after waitpid, and is removed on return
  // unless the test failed.
  std::unique_ptr<TempDir> fresh;
  if (opt.base.empty()) {
    fresh = std::make_unique<TempDir>();
    opt.base = fresh->str();
  }
  std::vector<std::string> argv{agent_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, opt);
}

RunResult run_sh(const std::string& script, RunOptions opt) {
  return run({"/bin/sh", "-c", script}, opt);
}

}  // namespace testutil
