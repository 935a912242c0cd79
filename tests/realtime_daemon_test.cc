// The daemon end to end: the built executable in a mount sandbox, with its
// real inotify watches over the sandbox's /tmp, /var/tmp and home folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "daemon_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::eventually;

using namespace daemontest;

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

// Homes, Downloads and Desktop folders made after the start are watched at
// once, and what they already hold is scanned: made in place, or renamed
// into place with files inside.
TEST(DaemonForeground, NewHomesAndArrivalFoldersAreWatchedAtOnce) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    fs::create_directories("/home/early");
    fs::create_directories("/home/staging");  // on the same mount, for renames into place
    Daemon d;
    d.start();
    ASSERT_TRUE(d.watching()) << d.agent.err();

    struct Step {
      const char* what;
      std::function<void()> make;
      const char* file;  // must be quarantined
    };
    const Step steps[] = {
        {"Downloads made in an existing home", [] { fs::create_directory("/home/early/Downloads"); },
         "/home/early/Downloads/b.pdf.sh"},
        {"Desktop made in /root", [] { fs::create_directories("/root/Desktop"); }, "/root/Desktop/c.pdf.sh"},
        {"a new home, then its Downloads",
         [] {
           fs::create_directory("/home/late");
           fs::create_directory("/home/late/Downloads");
         },
         "/home/late/Downloads/b.pdf.sh"},
        {"a home renamed into place with a Desktop holding a threat",
         [] {
           fs::create_directories("/home/staging/moved/Desktop");
           write_eicar("/home/staging/moved/Desktop/already.com");
           fs::rename("/home/staging/moved", "/home/moved");
         },
         "/home/moved/Desktop/already.com"},
        {"a Downloads renamed into a home with a threat inside",
         [] {
           fs::create_directories("/home/staging/dl");
           write_eicar("/home/staging/dl/inside.com");
           fs::rename("/home/staging/dl", "/home/early/Desktop");
         },
         "/home/early/Desktop/inside.com"},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.make();
      const std::string file = step.file;
      if (!fs::exists(file)) {
        // Written after the folder appeared: the new watch must see it.
        ASSERT_TRUE(eventually(kEventMs, [&] {
          // The folder's watch may take a moment after its creation.
          write_eicar(file);
          return gone(file, 500);
        })) << d.agent.err();
      } else {
        EXPECT_TRUE(gone(file)) << d.agent.err();
      }
      EXPECT_NE(std::string::npos, d.agent.err().find("DETECTED EICAR-Test-File in " + file)) << d.agent.err();
    }
    // A file of a home itself is no arrival: left alone.
    write_eicar("/home/late/notes.com");
    write_eicar("/home/late/Downloads/last.com");  // handled after the one before
    ASSERT_TRUE(gone("/home/late/Downloads/last.com"));
    EXPECT_TRUE(fs::exists("/home/late/notes.com"));
    d.agent.signal(SIGTERM);
    EXPECT_EQ(0, d.agent.wait_exit(10000));
  });
}

TEST(DaemonForeground, CountsOfACommandRunMeanwhileAreKept) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    Daemon d;
    d.start();
    ASSERT_TRUE(d.watching());
    write_eicar("/tmp/first.com");  // the daemon counts and saves
    ASSERT_TRUE(gone("/tmp/first.com"));
    testutil::write_file("/tmp/clean.txt", "nothing");

    // A command-line scan while the daemon runs: five files, one detection.
    testutil::TempDir tree;
    for (int i = 0; i < 4; ++i) tree.write("f" + std::to_string(i), "harmless");
    tree.write("bad.com", EICAR);
    auto r = testutil::run_agent({"--scan", tree.str()}, {.base = d.base().str()});
    ASSERT_EQ("scanned 5, threats 1\n", r.out) << r.err;

    write_eicar("/tmp/second.com");  // the daemon's next saves add to the file
    ASSERT_TRUE(gone("/tmp/second.com"));
    d.agent.signal(SIGTERM);
    ASSERT_EQ(0, d.agent.wait_exit(5000));
    EXPECT_NE(std::string::npos, d.stats().find("scanned=8\n")) << d.stats();
    EXPECT_NE(std::string::npos, d.stats().find("detected=3\n")) << d.stats();
    fs::remove("/tmp/clean.txt");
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

// Walking a new directory must not leave the process inside it: a relative
// HLV_BASE still names the same place afterwards.
TEST(DaemonForeground, RelativeBaseSurvivesTheWalkOfANewDirectory) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    std::string tmp = outside_alias("/tmp", "tmp");
    testutil::TempDir cwd;
    cwd.write("rel/etc/config", "server_url=http://127.0.0.1:" + std::to_string(testutil::unused_port()) +
                                    "\ninstall_id=test-install\n");
    testutil::AgentProcess agent;
    ASSERT_TRUE(agent.start({"--foreground"}, {"rel", {}, {"INVOCATION_ID"}, "", cwd.str()}));
    ASSERT_NE(std::string::npos, agent.wait_for("realtime monitoring active", kStartMs));
    fs::create_directories("/srv/outside/folder/sub");
    write_eicar("/srv/outside/folder/sub/payload");
    ASSERT_EQ(0, ::rename("/srv/outside/folder", (tmp + "/arrived").c_str()));
    EXPECT_TRUE(gone("/tmp/arrived/sub/payload"));
    EXPECT_EQ(cwd.str(), fs::read_symlink("/proc/" + std::to_string(agent.pid()) + "/cwd").string());
    EXPECT_TRUE(fs::exists(cwd.path() / "rel/var/quarantine/1.meta")) << agent.err();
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

// A false positive put back with --quarantine-allow while the daemon runs:
// the daemon sees the file arrive and finds its digest already allowed.
TEST(DaemonForeground, FileAllowedFromQuarantineStaysWhereItIsRestored) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    Daemon d;
    d.start();
    ASSERT_TRUE(d.watching());
    write_eicar("/tmp/wanted.com");
    ASSERT_TRUE(gone("/tmp/wanted.com"));
    auto r = testutil::run_agent({"--quarantine-allow", "1"}, {.base = d.base().str()});
    ASSERT_NE(std::string::npos, r.out.find("; restored to /tmp/wanted.com\n")) << r.out << r.err;
    // Events are handled in order: once the marker (other content) is gone,
    // the restored file has been seen.
    testutil::write_file("/tmp/marker", std::string(EICAR) + "\n");
    ASSERT_TRUE(gone("/tmp/marker"));
    EXPECT_TRUE(fs::exists("/tmp/wanted.com")) << d.agent.err();
    EXPECT_EQ(1, d.quarantined());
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

// The detached daemon: the process with this HLV_BASE that has been
// orphaned to us and does not lead its session (the session leader between
// the two forks may still be on its way out).
pid_t find_daemon(const std::string& base) {
  const std::string want = "HLV_BASE=" + base;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = testutil::read_file(e.path() / "environ");
    for (std::size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
      if (env.compare(at, want.size() + 1, want + '\0') == 0) {
        std::string stat = testutil::read_file(e.path() / "stat");
        int ppid = 0;
        std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %*c %d", &ppid);
        pid_t pid = std::stoi(name);
        if (ppid == ::getpid() && ::getsid(pid) != pid) return pid;
      }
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

    // The watches are placed once the start completes; then it protects.
    ASSERT_TRUE(eventually(kStartMs, [&] {
      write_eicar("/tmp/probe");
      return gone("/tmp/probe", 1000);
    }));

    // Looked at once it protects: by then it has surely finished detaching
    // (the process is found as soon as it exists, possibly mid-way).
    std::string proc = "/proc/" + std::to_string(pid);

    EXPECT_EQ("/", fs::read_symlink(proc + "/cwd").string());
    EXPECT_NE(std::string::npos, testutil::read_file(proc + "/status").find("Umask:\t0027\n"));
    for (int fd : {0, 1, 2}) EXPECT_EQ("/dev/null", fs::read_symlink(proc + "/fd/" + std::to_string(fd)).string());
    EXPECT_NE(::getsid(0), ::getsid(pid));  // a session of its own ...
    EXPECT_NE(pid, ::getsid(pid));          // ... that it does not lead
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    int status = -1;
    ASSERT_TRUE(eventually(5000, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::string::npos, d.stats().find("detected=1\n")) << d.stats();
  });
}

}  // namespace

TEST(DaemonRestart, EngineUpdateRunsTheNewProgram) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_FAKETIME();
  struct Case {
    const char* what;
    bool service;  // INVOCATION_ID set: the service manager restarts the unit
    const char* want;
  };
  const Case cases[] = {
      {"run directly", false, "new engine --foreground"},
      {"under the service manager", true, "systemctl restart ruvuvaro.service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::run_in_sandbox([&] {
      testutil::TempDir work;
      const std::string record = (work.path() / "ran").string();
      // Stand-ins that record how they were started.
      work.write("pkg/ruvuvaro", "#!/bin/sh\necho \"new engine $*\" > " + record + "\n");
      work.write("systemctl", "#!/bin/sh\necho \"systemctl $*\" > " + record + "\n");
      fs::permissions(work.path() / "pkg/ruvuvaro", fs::perms(0755));
      fs::permissions(work.path() / "systemctl", fs::perms(0755));
      ASSERT_EQ(0, ::mount((work.path() / "systemctl").c_str(), "/bin/systemctl", nullptr, MS_BIND, nullptr));
      auto tar = testutil::run({"/usr/bin/tar", "-czf", (work.path() / "engine.tgz").string(), "-C",
                                (work.path() / "pkg").string(), "ruvuvaro"},
                               {});
      ASSERT_EQ(0, tar.status) << tar.err;
      auto sum = testutil::run({"/usr/bin/sha256sum", (work.path() / "engine.tgz").string()}, {});
      ASSERT_EQ(0, sum.status);

      testutil::FakeServer server;
      server.on_post("/api/heartbeat", R"({"ok":true})");
      server.serve_file("/files/engine.tgz", testutil::read_file(work.path() / "engine.tgz"));
      server.on("GET", "/updates/manifest-linux.json",
                {200, R"({"version":"1.15.0","exe_url":"/files/engine.tgz","exe_sha256":")" + sum.out.substr(0, 64) +
                          R"("})"});
      Daemon d(server.base_url());
      // The agent runs from a copy, which the update replaces.
      fs::path exe = work.path() / "bin/ruvuvaro";
      fs::create_directories(exe.parent_path());
      fs::copy_file(testutil::agent_exe(), exe);
      MovableClock clock(d.base());
      std::map<std::string, std::string> env = clock.env();
      if (c.service) env["INVOCATION_ID"] = "0123456789abcdef";
      ASSERT_TRUE(d.agent.start({"--foreground"}, {d.base().str(), env, c.service ? std::vector<std::string>{}
                                                                                    : std::vector<std::string>{"INVOCATION_ID"},
                                                   exe.string(), ""}));
      ASSERT_TRUE(d.watching());
      write_eicar("/tmp/counted-before-restart");
      ASSERT_TRUE(gone("/tmp/counted-before-restart"));

      clock.set("+7h");  // the update check is due after six hours
      EXPECT_EQ(0, d.agent.wait_exit(60000));
      EXPECT_NE(std::string::npos, d.agent.err().find("[halvern:INF] restarting after engine update\n"));
      EXPECT_EQ(std::string(c.want) + "\n", testutil::read_file(record));
      EXPECT_TRUE(fs::exists(exe.string() + ".bak"));
      // Saved before the restart, so nothing counted is lost (the quick scan
      // that fell due with the update check may have counted more).
      EXPECT_NE(std::string::npos, d.stats().find("detected=1\n")) << d.stats();
      EXPECT_EQ(std::string::npos, d.stats().find("scanned=0\n")) << d.stats();
    });
  }
}
