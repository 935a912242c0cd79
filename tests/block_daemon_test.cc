// The daemon with realtime_mode=block, end to end in a mount sandbox: execs
// and opens judged by the kernel's permission events before they go on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_util.h"

namespace {

namespace fs = std::filesystem;
using namespace daemontest;
using testutil::child_errno;

void executable(const std::string& path, const std::string& text) {
  testutil::write_file(path, text);
  ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
}

TEST(DaemonBlocking, RefusesDetectedProgramsAndFilesAndAllowsTheRest) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    // Already there when the daemon starts: no arrival event will see them.
    fs::create_directories("/srv/bin");
    executable("/srv/bin/eicar", EICAR);
    executable("/srv/bin/clean", "#!/bin/sh\nexit 0\n");
    write_eicar("/tmp/waiting.com");
    Daemon d("http://127.0.0.1:" + std::to_string(testutil::unused_port()),
             "install_id=test-install\ntoken=test-token\nrealtime_mode=block\n");
    d.start();
    ASSERT_TRUE(d.watching());
    ASSERT_NE(d.agent.wait_for("blocking: execs judged on", kStartMs), std::string::npos) << d.agent.err();

    EXPECT_EQ(child_errno("/srv/bin/clean", true), 0);
    EXPECT_EQ(child_errno("/srv/bin/eicar", true), EPERM);
    EXPECT_NE(d.agent.wait_for("blocked exec of /srv/bin/eicar: EICAR-Test-File", kEventMs), std::string::npos)
        << d.agent.err();
    // The usual response follows: a listed threat is moved into quarantine.
    EXPECT_TRUE(gone("/srv/bin/eicar"));

    const int opened = child_errno("/tmp/waiting.com", false);
    EXPECT_TRUE(opened == EPERM || opened == ENOENT) << opened;
    EXPECT_TRUE(gone("/tmp/waiting.com"));

    // --status says how the host is protected.
    const std::string out = testutil::run_agent({"--status"}, {.base = d.base().str()}).out;
    EXPECT_NE(out.find("Protection: ACTIVE (block)\n"), std::string::npos) << out;

  });
}

// Killed in the middle of a storm of opens that it has not answered (its
// time limit is far away), the daemon leaves nobody waiting: the kernel
// lets every open go on when the group goes.
TEST(DaemonBlocking, KilledMidStormLeavesNothingWaiting) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    // Files of 8 MiB, there before the daemon: each takes the deciders a while.
    const std::string block(8 << 20, 'a');
    for (int i = 0; i < 16; ++i) testutil::write_file("/var/tmp/f" + std::to_string(i), block + std::to_string(i));
    Daemon d("http://127.0.0.1:" + std::to_string(testutil::unused_port()),
             "install_id=test-install\ntoken=test-token\nrealtime_mode=block\nblock_timeout_ms=600000\n");
    d.start();
    ASSERT_TRUE(d.watching());
    ASSERT_NE(d.agent.wait_for("blocking: execs judged on", kStartMs), std::string::npos) << d.agent.err();
    std::vector<pid_t> openers;
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 16; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
          int fd = ::open(("/var/tmp/f" + std::to_string(i)).c_str(), O_RDONLY);
          ::_exit(fd >= 0 ? 0 : 1);
        }
        openers.push_back(pid);
      }
    }
    ASSERT_EQ(0, d.agent.signal(SIGKILL));
    EXPECT_EQ(d.agent.wait_exit(kStartMs), 128 + SIGKILL);
    // Every opener ends; none is left waiting on an answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int waiting = 0;
    for (pid_t pid : openers) {
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) break;
        ::usleep(10000);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ++waiting;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    EXPECT_EQ(waiting, 0);
  });
}

}  // namespace
