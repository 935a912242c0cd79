// The daemon end to end: the built executable in a mount sandbox, with its
// real inotify watches over the sandbox's /tmp, /var/tmp and home folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent_process.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::eventually;

constexpr char EICAR[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr int kStartMs = 30000;  // a sanitizer build starts slowly
constexpr int kEventMs = 10000;  // detection through the monitor

// One daemon under a fresh HLV_BASE. Nothing listens at its server, so every
// exchange fails at once and locally.
class Daemon {
 public:
  explicit Daemon(const std::string& extra_config = "") {
    base_.write("etc/config", "server_url=http://127.0.0.1:1\ninstall_id=test-install\ntoken=test-token\n" +
                                  extra_config);
  }
  void start(const std::vector<std::string>& args = {"--foreground"},
             const std::map<std::string, std::string>& env = {}) {
    ASSERT_TRUE(agent.start(args, {base_.str(), env, {"INVOCATION_ID"}, ""}));
  }
  // Waits for the start to complete with the watches in place.
  bool watching() { return agent.wait_for("realtime monitoring active", kStartMs) != std::string::npos; }
  std::string stats() const { return testutil::read_file(base_.path() / "var/stats"); }
  int quarantined() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base_.path() / "var/quarantine", ec)) {
      if (e.path().extension() != ".meta") ++n;
    }
    return n;
  }
  const testutil::TempDir& base() const { return base_; }

  testutil::AgentProcess agent;

 private:
  testutil::TempDir base_;
};

bool gone(const std::string& path, int timeout_ms = kEventMs) {
  return eventually(timeout_ms, [&] { return ::access(path.c_str(), F_OK) != 0 && errno == ENOENT; });
}

void write_eicar(const std::string& path) { testutil::write_file(path, EICAR); }

// Gives the watched directory `dir` a second name on a mount of its own
// (/srv/<alias>), so that a rename from elsewhere on that mount lands in
// `dir` as a real move-in from outside the watched trees.
std::string outside_alias(const std::string& dir, const std::string& alias) {
  std::string shared = "/srv/" + alias;
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  EXPECT_EQ(0, ::mount(shared.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr)) << dir;
  fs::create_directories("/srv/outside");
  return shared;
}

TEST(DaemonForeground, StartsStopsOnTermAndIntIgnoresHup) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    for (int signo : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(strsignal(signo));
      Daemon d;
      d.start();
      ASSERT_NE(std::string::npos, d.agent.wait_for("[halvern:INF] Halvern 1.14.0 starting (", kStartMs));
      ASSERT_TRUE(d.watching());
      EXPECT_TRUE(fs::exists(d.base().path() / "var/signatures.db"));

      testutil::write_file("/tmp/clean.txt", "nothing to see");
      write_eicar("/tmp/eicar.com");
      ASSERT_TRUE(gone("/tmp/eicar.com"));

      d.agent.signal(SIGHUP);
      EXPECT_EQ(-1, d.agent.wait_exit(500)) << "SIGHUP stopped the daemon";
      auto sent = std::chrono::steady_clock::now();
      d.agent.signal(signo);
      EXPECT_EQ(0, d.agent.wait_exit(5000));
      EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
      EXPECT_NE(std::string::npos, d.agent.err().find("[halvern:INF] Halvern stopping\n"));
      // Counted in the order the events came: the clean file, then EICAR.
      EXPECT_NE(std::string::npos, d.stats().find("scanned=2\n")) << d.stats();
      EXPECT_NE(std::string::npos, d.stats().find("detected=1\n")) << d.stats();
      fs::remove_all("/tmp/clean.txt");
    }
  });
}

TEST(DaemonForeground, ScansFilesWrittenAndMovedIntoWatchedPlaces) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    std::string var_tmp = outside_alias("/var/tmp", "vartmp");
    std::string tmp = outside_alias("/tmp", "tmp");
    Daemon d;
    d.start();
    ASSERT_TRUE(d.watching());

    // Written and closed in /tmp.
    write_eicar("/tmp/eicar.com");
    EXPECT_TRUE(gone("/tmp/eicar.com"));

    // Renamed into /var/tmp from outside the watched trees.
    write_eicar("/srv/outside/moved.bin");
    ASSERT_EQ(0, ::rename("/srv/outside/moved.bin", (var_tmp + "/moved.bin").c_str()));
    EXPECT_TRUE(gone("/var/tmp/moved.bin"));

    // A folder that already holds EICAR, renamed into /tmp.
    fs::create_directories("/srv/outside/folder/inner");
    write_eicar("/srv/outside/folder/inner/payload");
    ASSERT_EQ(0, ::rename("/srv/outside/folder", (tmp + "/folder").c_str()));
    EXPECT_TRUE(gone("/tmp/folder/inner/payload"));
    EXPECT_TRUE(fs::is_directory("/tmp/folder/inner"));

    // A new directory, then a file two levels further down.
    fs::create_directory("/tmp/d");
    fs::create_directories("/tmp/d/e");
    write_eicar("/tmp/d/e/f");
    EXPECT_TRUE(gone("/tmp/d/e/f"));

    // A watched directory renamed within /tmp keeps its watch under the new name.
    fs::create_directory("/tmp/old");
    write_eicar("/tmp/old/probe");  // proves the watch is in place
    ASSERT_TRUE(gone("/tmp/old/probe"));
    ASSERT_EQ(0, ::rename("/tmp/old", "/tmp/new"));
    write_eicar("/tmp/new/after-rename");
    EXPECT_TRUE(gone("/tmp/new/after-rename"));
    EXPECT_EQ(6, d.quarantined());
  });
}

TEST(DaemonForeground, LinksAreNeitherFollowedNorScanned) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    fs::create_directories("/srv/target");
    write_eicar("/srv/target/eicar");
    Daemon d;
    d.start();
    ASSERT_TRUE(d.watching());
    ASSERT_EQ(0, ::symlink("/srv/target/eicar", "/tmp/file-link"));
    ASSERT_EQ(0, ::symlink("/srv/target", "/tmp/dir-link"));
    ASSERT_EQ(0, ::symlink("/srv/target/eicar", "/tmp/to-be-moved"));
    ASSERT_EQ(0, ::rename("/tmp/to-be-moved", "/tmp/moved-link"));
    write_eicar("/srv/target/written-behind-link");
    // Events are handled in order: once this one is quarantined, the links
    // before it have been seen and passed over.
    write_eicar("/tmp/marker");
    ASSERT_TRUE(gone("/tmp/marker"));
    EXPECT_EQ(1, d.quarantined());
    for (const char* p : {"/srv/target/eicar", "/srv/target/written-behind-link", "/tmp/file-link", "/tmp/moved-link"}) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    }
  });
}

TEST(DaemonForeground, ManyDirectoriesComeAndGoThenANewOneIsStillWatched) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    Daemon d;
    d.start();
    ASSERT_TRUE(d.watching());
    for (int i = 0; i < 5000; ++i) {
      std::string p = "/tmp/churn" + std::to_string(i);
      ASSERT_EQ(0, ::mkdir(p.c_str(), 0755));
      ASSERT_EQ(0, ::rmdir(p.c_str()));
    }
    fs::create_directory("/tmp/after-churn");
    write_eicar("/tmp/after-churn/eicar");
    EXPECT_TRUE(gone("/tmp/after-churn/eicar", 30000));
  });
}

TEST(DaemonForeground, DeepChainMadeWhileRunning) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    Daemon d;
    d.start();
    ASSERT_TRUE(d.watching());
    // Deeper than any path the agent forms: the part past 4095 bytes is skipped.
    constexpr int kDepth = 2500;
    int fd = ::open("/tmp", O_RDONLY | O_DIRECTORY);
    std::string path = "/tmp";
    std::string deep_eicar;
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(0, ::mkdirat(fd, "d", 0755));
      int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
      path += "/d";
      if (i == 1500) {
        deep_eicar = path + "/eicar";
        int f = ::openat(fd, "eicar", O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(static_cast<ssize_t>(sizeof EICAR - 1), ::write(f, EICAR, sizeof EICAR - 1));
        ::close(f);
      }
    }
    ::close(fd);
    EXPECT_TRUE(gone(deep_eicar, 60000));
    // Still alive and prompt afterwards.
    write_eicar("/tmp/after-chain");
    EXPECT_TRUE(gone("/tmp/after-chain", 30000));
    d.agent.signal(SIGTERM);
    EXPECT_EQ(0, d.agent.wait_exit(10000));
  });
}

// /proc/<pid>/environ of the detached daemon holds its HLV_BASE.
pid_t find_daemon(const std::string& base) {
  const std::string want = "HLV_BASE=" + base;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = testutil::read_file(e.path() / "environ");
    for (std::size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
      if (env.compare(at, want.size() + 1, want + '\0') == 0) return std::stoi(name);
      if (env.find('\0', at) == std::string::npos) break;
    }
  }
  return -1;
}

TEST(DaemonDetached, DetachesIntoItsOwnSessionAndStillProtects) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    // The grandchild is orphaned on purpose; adopt it so it can be reaped.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
    Daemon d;
    d.start({"--daemon"});
    EXPECT_EQ(0, d.agent.wait_exit(kStartMs));
    EXPECT_EQ("", d.agent.err());  // its log goes to syslog
    pid_t pid = -1;
    ASSERT_TRUE(eventually(kStartMs, [&] { return (pid = find_daemon(d.base().str())) > 0; }));
    std::string proc = "/proc/" + std::to_string(pid);

    EXPECT_EQ("/", fs::read_symlink(proc + "/cwd").string());
    EXPECT_NE(std::string::npos, testutil::read_file(proc + "/status").find("Umask:\t0027\n"));
    for (int fd : {0, 1, 2}) EXPECT_EQ("/dev/null", fs::read_symlink(proc + "/fd/" + std::to_string(fd)).string());
    EXPECT_NE(::getsid(0), ::getsid(pid));  // a session of its own ...
    EXPECT_NE(pid, ::getsid(pid));          // ... that it does not lead

    // The watches are placed once the start completes; then it protects.
    ASSERT_TRUE(eventually(kStartMs, [&] {
      write_eicar("/tmp/probe");
      return gone("/tmp/probe", 1000);
    }));
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    int status = -1;
    ASSERT_TRUE(eventually(5000, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::string::npos, d.stats().find("detected=1\n")) << d.stats();
  });
}

}  // namespace
