// The daemon keeps protecting while it works: realtime events are handled
// while a scan runs and while the server does not answer, detection reports
// wait on disk until the server takes them, the policy applies at once, and a
// stop does not wait for a scan or an exchange.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "daemon_util.h"

namespace {

namespace fs = std::filesystem;
using namespace daemontest;
using testutil::eventually;
using Clock = std::chrono::steady_clock;

// SHA-256 of EICAR with no line end.
constexpr char kEicarSha256[] = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

long ms_since(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// `first` is logged, and before `second` when that is logged at all.
void expect_logged_before(const std::string& log, const std::string& first, const std::string& second) {
  std::size_t a = log.find(first), b = log.find(second);
  EXPECT_NE(std::string::npos, a) << first << "\n" << log;
  EXPECT_TRUE(b == std::string::npos || a < b) << first << " after " << second << "\n" << log;
}

TEST(DaemonProtection, WatchesComeBeforeAServerThatNeverAnswers) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    testutil::SilentServer silent;
    Daemon d(silent.base_url(), "");  // not enrolled: the start enrols first
    d.start();
    ASSERT_TRUE(d.watching()) << d.agent.err();
    // The server holds the enrolment and never answers it; meanwhile a
    // file dropped in /tmp is dealt with at once.
    EXPECT_NE(std::string::npos, silent.next_request(kStartMs).find("POST /api/register "));
    write_eicar("/tmp/eicar.com");
    EXPECT_TRUE(gone("/tmp/eicar.com"));
    expect_logged_before(d.agent.err(), "realtime monitoring active", "no install id");
    EXPECT_TRUE(eventually(kEventMs, [&] { return d.spooled() == 1; }));  // kept until enrolled

    // A stop gives the exchange up instead of waiting for it.
    auto t0 = Clock::now();
    d.agent.signal(SIGTERM);
    EXPECT_EQ(0, d.agent.wait_exit(10000));
    EXPECT_LT(ms_since(t0), 2500);
    EXPECT_NE(std::string::npos, d.agent.err().find("[halvern:INF] Halvern stopping\n"));
    EXPECT_EQ(std::string::npos, d.agent.err().find("register failed")) << d.agent.err();
    EXPECT_NE(std::string::npos, d.stats().find("detected=1\n")) << d.stats();
    EXPECT_EQ(1, d.spooled());
  });
}

// --status says ACTIVE only while a daemon runs with its watches in place,
// and why not otherwise; the heartbeat carries the same. A second daemon on
// the same files is refused.
TEST(DaemonProtection, StatusAndHeartbeatSayWhetherADaemonProtects) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    testutil::FakeServer server;
    server.on_post("/api/heartbeat", R"({"ok":true,"policy_realtime":false})");
    Daemon off(server.base_url(), "install_id=test-install\ntoken=test-token\nrealtime=0\n");
    off.start();
    ASSERT_NE(std::string::npos, off.agent.wait_for("realtime monitoring disabled by policy\n", kStartMs));
    auto status = [](const Daemon& d) { return testutil::run_agent({"--status"}, {.base = d.base().str()}).out; };
    std::string out;
    EXPECT_TRUE(eventually(kEventMs, [&] {
      out = status(off);
      return out.find("Heartbeat: ") != std::string::npos && out.find(", accepted\n") != std::string::npos;
    })) << out;
    EXPECT_NE(std::string::npos, out.find("Protection: INACTIVE (realtime monitoring disabled by policy)\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Daemon:    running (pid " + std::to_string(off.agent.pid()) + ", since "))
        << out;
    EXPECT_NE(std::string::npos, out.find("Realtime:  off (disabled by policy)\n")) << out;
    const std::vector<testutil::FakeRequest> beats = server.requests("/api/heartbeat");
    ASSERT_FALSE(beats.empty());
    EXPECT_NE(std::string::npos,
              beats.back().body.find(R"("protection":"INACTIVE","protection_reason":"realtime monitoring disabled by policy")"))
        << beats.back().body;

    // Killed: not running, whatever its files still say.
    off.agent.signal(SIGKILL);
    off.agent.wait_exit(10000);
    out = status(off);
    EXPECT_NE(std::string::npos, out.find("Protection: INACTIVE (daemon not running)\nDaemon:    not running\n")) << out;

    server.on_post("/api/heartbeat", R"({"ok":true,"policy_realtime":true})");
    Daemon on(server.base_url());
    on.start();
    ASSERT_TRUE(on.watching()) << on.agent.err();
    out = status(on);
    EXPECT_NE(std::string::npos, out.find("Protection: ACTIVE\nDaemon:    running (pid " + std::to_string(on.agent.pid())))
        << out;
    EXPECT_NE(std::string::npos, out.find("Realtime:  on\n")) << out;
    // One daemon for one data directory.
    const testutil::RunResult second = testutil::run_agent({"--foreground"}, {.base = on.base().str(), .timeout_ms = 20000});
    EXPECT_EQ(1, second.status);
    EXPECT_NE(std::string::npos, second.err.find("cannot start: another daemon is running (pid " +
                                                 std::to_string(on.agent.pid()) + ")"))
        << second.err;
  });
}

TEST(DaemonPolicy, StoredPolicyHoldsUntilTheServerChangesItAndChangesApplyAtOnce) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_FAKETIME();
  testutil::run_in_sandbox([] {
    testutil::FakeServer server;
    server.on_post("/api/heartbeat", R"({"ok":true,"policy_realtime":false})");
    Daemon d(server.base_url(), "install_id=test-install\ntoken=test-token\nrealtime=0\n");
    MovableClock clock(d.base());
    d.start({"--foreground"}, clock.env());
    // The stored policy says off: no watches from the start.
    std::size_t at = d.agent.wait_for("[halvern:INF] realtime monitoring disabled by policy\n", kStartMs);
    ASSERT_NE(std::string::npos, at) << d.agent.err();
    EXPECT_EQ(std::string::npos, d.agent.err().find("realtime monitoring active"));
    // The first heartbeat went out after the job intervals began.
    ASSERT_TRUE(eventually(kStartMs, [&] { return server.requests("/api/heartbeat").size() == 1; }));
    write_eicar("/tmp/while-off");
    // Nothing watched, so nothing keeps the loop busy either.
    double before = cpu_ms(d.agent.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(cpu_ms(d.agent.pid()) - before, 300.0);
    EXPECT_TRUE(fs::exists("/tmp/while-off"));

    // The server turns realtime on: the watches are placed at once.
    server.on_post("/api/heartbeat", R"({"ok":true})");
    clock.set("+16m");
    at = d.agent.wait_for("[halvern:INF] realtime monitoring active\n", kStartMs, at);
    ASSERT_NE(std::string::npos, at) << d.agent.err();
    write_eicar("/tmp/while-on");
    EXPECT_TRUE(gone("/tmp/while-on"));
    EXPECT_NE(std::string::npos, testutil::read_file(d.base().path() / "etc/config").find("\nrealtime=1\n"));

    // And off again: the watches are given back.
    server.on_post("/api/heartbeat", R"({"ok":true,"policy_realtime":false})");
    clock.set("+32m");
    ASSERT_NE(std::string::npos, d.agent.wait_for("realtime monitoring disabled by policy", kStartMs, at));
    write_eicar("/tmp/off-again");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(fs::exists("/tmp/off-again"));
    EXPECT_TRUE(fs::exists("/tmp/while-off"));
  });
}

TEST(DaemonReports, ReachTheServerOnceAndInOrderWhenItComesBack) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    const int port = testutil::unused_port();  // nothing listens there yet
    Daemon d("http://127.0.0.1:" + std::to_string(port));
    d.start();
    ASSERT_TRUE(d.watching());
    for (const char* path : {"/tmp/first", "/tmp/second", "/tmp/third"}) {
      write_eicar(path);
      ASSERT_TRUE(gone(path));
    }
    ASSERT_TRUE(eventually(kEventMs, [&] { return d.spooled() == 3; }));

    testutil::FakeServer server(testutil::FakeServer::Tls::off, port);
    server.on_post("/api/detection", R"({"ok":true})");
    server.on_post("/api/heartbeat", R"({"ok":true})");
    // Tries come at least once a minute.
    ASSERT_TRUE(eventually(70000, [&] { return server.requests("/api/detection").size() >= 3; }));
    EXPECT_TRUE(eventually(kEventMs, [&] { return d.spooled() == 0; }));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto reqs = server.requests("/api/detection");
    ASSERT_EQ(3u, reqs.size());
    const char* order[] = {"/tmp/first", "/tmp/second", "/tmp/third"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(R"({"install_id":"test-install","token":"test-token","threat":"EICAR-Test-File","path":")" +
                    std::string(order[i]) + R"(","sha256":")" + kEicarSha256 + R"(","action":"quarantined"})",
                reqs[i].body);
    }
  });
}

TEST(DaemonReports, AReportInFlightSurvivesSigkill) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    testutil::SilentServer silent;
    Daemon d(silent.base_url());
    d.start();
    ASSERT_TRUE(d.watching());
    write_eicar("/tmp/eicar.com");
    ASSERT_TRUE(gone("/tmp/eicar.com"));
    // The report is on its way (the server holds its request unanswered)
    // when the daemon is killed.
    std::string req;
    for (int i = 0; i < 5 && req.find("POST /api/detection ") == std::string::npos; ++i) {
      req = silent.next_request(kStartMs);
    }
    ASSERT_NE(std::string::npos, req.find("/tmp/eicar.com")) << req;
    d.agent.signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, d.agent.wait_exit(5000));
    EXPECT_EQ(1, d.spooled());

    // The next --heartbeat delivers it, once.
    testutil::FakeServer server;
    server.on_post("/api/heartbeat", R"({"ok":true})");
    server.on_post("/api/detection", R"({"ok":true})");
    testutil::RunOptions opt;
    opt.base = d.base().str();
    ASSERT_EQ(0, testutil::run_agent({"--set-server", server.base_url()}, opt).status);
    for (int run = 0; run < 2; ++run) {
      auto r = testutil::run_agent({"--heartbeat"}, opt);
      EXPECT_EQ(0, r.status) << r.err;
    }
    auto reports = server.requests("/api/detection");
    ASSERT_EQ(1u, reports.size());
    EXPECT_NE(std::string::npos, reports[0].body.find(R"("path":"/tmp/eicar.com")"));
    EXPECT_EQ(0, d.spooled());
  });
}

// Enough files for a full scan to take a while under any build.
void make_files(const std::string& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, ::write(fd, "data\n", 5));
    ::close(fd);
  }
}

TEST(DaemonScans, RealtimeGoesOnDuringAFullScanWhichAStopEnds) {
  SKIP_UNLESS_ROOT();
  SKIP_UNLESS_FAKETIME();
  testutil::run_in_sandbox([] {
    for (int part = 0; part < 4; ++part) make_files("/home/alice/data/part" + std::to_string(part), 10000);
    Daemon d;
    MovableClock clock(d.base());
    d.start({"--foreground"}, clock.env());
    ASSERT_TRUE(d.watching());
    write_eicar("/tmp/before");  // the loop is turning, its job intervals begun
    ASSERT_TRUE(gone("/tmp/before")) << d.agent.err();

    clock.set("+8d");  // quick and full scans fall due
    ASSERT_NE(std::string::npos, d.agent.wait_for("[halvern:INF] full scan started\n", kStartMs));
    write_eicar("/tmp/during");
    EXPECT_TRUE(gone("/tmp/during"));
    ASSERT_EQ(std::string::npos, d.agent.err().find("full scan done")) << "the scan ended too soon to tell";
    auto t0 = Clock::now();
    d.agent.signal(SIGTERM);
    EXPECT_EQ(0, d.agent.wait_exit(10000));
    EXPECT_LT(ms_since(t0), 2500);
    const std::string log = d.agent.err();
    expect_logged_before(log, "DETECTED EICAR-Test-File in /tmp/during", "full scan stopped");
    EXPECT_NE(std::string::npos, log.find("[halvern:INF] full scan stopped: ")) << log;
    EXPECT_EQ(std::string::npos, log.find("full scan done"));
    EXPECT_NE(std::string::npos, log.find("[halvern:INF] Halvern stopping\n"));
    EXPECT_NE(std::string::npos, d.stats().find("\nlast_full=\n")) << d.stats();  // not completed
    EXPECT_NE(std::string::npos, d.stats().find("detected=2\n")) << d.stats();
  });
}

// Stopped at any moment of its first exchange (refused at once by a closed
// port, or held by a server that never answers), the daemon's last line is
// its stop line: what the exchange says comes before it or not at all.
TEST(DaemonStop, TheStopLineIsTheLastLineWhereverTheFirstExchangeIs) {
  SKIP_UNLESS_ROOT();
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer takes the process's signals and hands them to the
  // program's handler later; a SIGTERM sent in the first milliseconds of
  // a start has been seen never handed over (about one run of 40 stops in
  // three), which no build without it shows (none in 600 stops).
  GTEST_SKIP() << "ThreadSanitizer's deferred signals lose an early SIGTERM now and then";
#endif
  testutil::run_in_sandbox([] {
    testutil::SilentServer silent;
    std::random_device seed_source;
    const unsigned seed = seed_source();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int i = 0; i < 40; ++i) {
      const bool answers_never = i % 2 == 1;
      Daemon d(answers_never ? silent.base_url() : "http://127.0.0.1:" + std::to_string(testutil::unused_port()));
      d.start();
      ASSERT_TRUE(d.watching()) << d.agent.err();
      // The first exchange begins as the watches are in place: most stops
      // fall within its first milliseconds, some later.
      const int delay_ms = std::uniform_int_distribution<int>(0, i % 4 == 3 ? 200 : 15)(random);
      SCOPED_TRACE((answers_never ? "silent server, stop after " : "closed port, stop after ") +
                   std::to_string(delay_ms) + " ms");
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      d.agent.signal(SIGTERM);
      ASSERT_EQ(0, d.agent.wait_exit(30000));
      EXPECT_TRUE(d.agent.err().ends_with("[halvern:INF] Halvern stopping\n")) << d.agent.err();
    }
  });
}

}  // namespace
