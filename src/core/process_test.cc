#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/fileutil.h"
#include "test_util.h"

namespace {

// A sleep duration no other test uses, to find its processes by.
std::string marker(int n) { return std::to_string(900000 + (getpid() % 1000) * 10 + n); }

// Waits up to five seconds for the condition.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    usleep(10000);
  }
  return f();
}

TEST(ContainedChild, ExitStatusOutputAndEnvironment) {
  EXPECT_EQ(7, run_contained({{"/bin/sh", "-c", "exit 7"}}, 10000));
  EXPECT_EQ(127, run_contained({{"/nonexistent/program"}}, 10000));  // could not be executed

  int out[2];
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  Fd r(out[0]), w(out[1]);
  ChildLaunch launch{{"/bin/sh", "-c", "printf '%s|%s\\n' \"$HLV_BASE\" \"$(cat)\"; pwd"}};
  launch.env = {"HLV_BASE=/probe"};
  Fd in(open("/etc/hostname", O_RDONLY | O_CLOEXEC));
  launch.stdin_fd = in.get();
  launch.stdout_fd = w.get();
  Fd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  launch.cwd_fd = root.get();
  EXPECT_EQ(0, run_contained(launch, 10000));
  w.reset();
  char buf[4096];
  ssize_t n = read_full(r.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string hostname;
  std::ifstream("/etc/hostname") >> hostname;
  EXPECT_EQ("/probe|" + hostname + "\n/\n", std::string(buf, static_cast<std::size_t>(n)));
}

// At its limit the child goes with every process it started, including one
// that left its process group for a session of its own (in a PID namespace
// of its own, which needs root).
TEST(ContainedChild, KilledWholeAtTheLimit) {
  const std::string in_group = marker(1), own_session = marker(2);
  ChildLaunch launch{{"/bin/sh", "-c", "setsid /bin/sleep " + own_session + " & /bin/sleep " + in_group + " & wait"}};
  std::optional<ContainedChild> child = ContainedChild::start(launch);
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] {
    return testutil::count_processes({"/bin/sleep", in_group}) == 1 && testutil::count_processes({"/bin/sleep", own_session}) == 1;
  }));
  const std::int64_t start = monotonic_ns();
  EXPECT_FALSE(child->wait_until(start + 300 * 1000000LL));
  const std::int64_t waited = monotonic_ns() - start;
  EXPECT_GE(waited, 300 * 1000000LL);
  EXPECT_LT(waited, 3000 * 1000000LL);
  const bool whole = child->in_own_namespace();
  child->kill();
  EXPECT_TRUE(eventually([&] { return testutil::count_processes({"/bin/sleep", in_group}) == 0; }));
  if (whole) {
    EXPECT_TRUE(eventually([&] { return testutil::count_processes({"/bin/sleep", own_session}) == 0; }));
  } else {
    EXPECT_EQ(0, std::system(("pkill -x -f '/bin/sleep " + own_session + "'").c_str()));
    GTEST_SKIP() << "needs root for a PID namespace: a process in a session of its own outlives the group";
  }
}

TEST(ContainedChild, StopsWhenAsked) {
  const std::int64_t start = monotonic_ns();
  int polls = 0;
  EXPECT_EQ(-1, run_contained({{"/bin/sleep", "30"}}, 30000, [&] { return ++polls > 3; }));
  EXPECT_LT(monotonic_ns() - start, 5000 * 1000000LL);
}

// A tool dies with the process that started it, even killed with SIGKILL;
// in a PID namespace of its own (root), so does what it started.
TEST(ContainedChild, DiesWithItsStarter) {
  const std::string tool = marker(3), started = marker(4);
  pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    std::optional<ContainedChild> child = ContainedChild::start(
        {{"/bin/sh", "-c", "/bin/sleep " + started + " & exec /bin/sleep " + tool}});
    if (!child) _exit(1);
    pause();
    _exit(0);
  }
  EXPECT_TRUE(eventually([&] {
    return testutil::count_processes({"/bin/sleep", tool}) == 1 && testutil::count_processes({"/bin/sleep", started}) == 1;
  }));
  kill(starter, SIGKILL);
  int status = 0;
  waitpid(starter, &status, 0);
  EXPECT_TRUE(eventually([&] { return testutil::count_processes({"/bin/sleep", tool}) == 0; }));
  const bool whole = testutil::can_sandbox();
  if (whole) {
    EXPECT_TRUE(eventually([&] { return testutil::count_processes({"/bin/sleep", started}) == 0; }));
  }
  for (const std::string& m : {tool, started}) std::system(("pkill -x -f '/bin/sleep " + m + "'").c_str());
  if (!whole) GTEST_SKIP() << "needs root for a PID namespace: without one, what the tool started outlives it";
}

}  // namespace
