// --register and --heartbeat, run as the built executable against the fake
// management server.
#include <string>

#include "fake_server.h"
#include "test_util.h"

namespace {

using testutil::FakeServer;
using testutil::RunResult;

// What the agent logs when nothing listens at `base`.
std::string refused_line(const std::string& base) {
  // The reported address is the base followed by "/". The message goes to stderr at WARN level.
  return "[halvern:WARN] cloud: cannot reach " + base +
         "/ (connection refused): is ruvuvaro-server running, and is this its agents' port?\n";
}

// What it logs when no server was ever set.
const std::string kNoServerLine =
    "[halvern:WARN] cloud: cannot reach https://management.halvern.invalid/ (could not resolve host: "
    "management.halvern.invalid): no server is set: ruvuvaro --set-server http://<server>:<agents' port>\n";

// Each test gets its own base directory and fake server, and SetUp stores the server's URL with a
// trailing slash through --set-server. write_config replaces the whole file with server_url, this
// time without the slash, followed by the given identity lines.
class CloudCli : public ::testing::Test {
 protected:
  // Points the agent at the fake server the way an administrator does.
  void SetUp() override {
    RunResult r = agent({"--set-server", server.base_url() + "/"});
    // An assertion in SetUp stops the test if the URL cannot be stored, so no test body runs
    // against an unset server.
    ASSERT_EQ(0, r.status) << r.err;
  }
  RunResult agent(const std::vector<std::string>& args) {
    testutil::RunOptions opt;
    opt.base = base.str();
    return testutil::run_agent(args, opt);
  }
  std::string config() { return testutil::read_file(base.path() / "etc/config"); }
  void write_config(const std::string& identity) {
    base.write("etc/config", "server_url=" + server.base_url() + "\n" + identity);
  }

  testutil::TempDir base;
  FakeServer server;
};

// Only a reply of ok:true exits 0. A rejection exits 1 and logs the server's error text. All
// messages go to stderr and stdout stays empty. Only the two cases with a reply reach the server,
// hence the expected count of 2.
TEST_F(CloudCli, RegisterExitStatus) {
  struct Case {
    const char* reply;  // nullptr: nothing listens
    int status;
    const char* err;
  };
  const Case cases[] = {
      {R"({"ok":true,"install_id":"id-9","token":"tok-9"})", 0, "[halvern:INF] cloud: registered as id-9\n"},
      {R"({"ok":false,"error":"no"})", 1, "[halvern:ERR] cloud: register rejected: no\n"},
      {nullptr, 1, "REFUSED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::string want = c.err;
    if (c.reply != nullptr) {
      // Writing an empty identity removes any install_id or token left by the previous case.
      write_config("");
      server.on_post("/api/register", c.reply);
    } else {
      // unused_port gives a port with no listener, so the connection is refused.
      const std::string closed = "http://127.0.0.1:" + std::to_string(testutil::unused_port());
      base.write("etc/config", "server_url=" + closed + "\n");
      want = refused_line(closed);
    }
    RunResult r = agent({"--register"});
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(want, r.err);
    EXPECT_EQ("", r.out);
  }
  EXPECT_EQ(2u, server.requests("/api/register").size());
}

TEST_F(CloudCli, RegisterStoresIdentityForLaterRuns) {
  server.on_post("/api/register", R"({"ok":true,"install_id":"id-9","token":"tok-9"})");
  ASSERT_EQ(0, agent({"--register"}).status);
  // The install_id and token are appended after the existing server_url line.
  EXPECT_EQ("server_url=" + server.base_url() + "/\ninstall_id=id-9\ntoken=tok-9\n", config());
  RunResult st = agent({"--status"});
  EXPECT_NE(std::string::npos, st.out.find("Install:   id-9\n")) << st.out;
}

// An ok:true heartbeat exits 0. A non-2xx reply exits 1 without a new registration. An ok:false
// reply makes the agent register again, and the exit status then follows that registration. stdout
// carries a line only on success.
TEST_F(CloudCli, HeartbeatExitStatus) {
  struct Case {
    const char* what;
    const char* heartbeat;  // reply body
    int heartbeat_status;
    const char* reg;        // reply body of an enrolment, if one follows
    int status;
  };
  const Case cases[] = {
      {"accepted", R"({"ok":true,"policy_scan_hours":3})", 200, nullptr, 0},
      {"server error", "<html>oops</html>", 503, nullptr, 1},
      {"rejected, enrolled again", R"({"ok":false})", 200, R"({"ok":true,"install_id":"a","token":"b"})", 0},
      {"rejected, enrolment refused", R"({"ok":false})", 200, R"({"ok":false})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_config("install_id=id-1\ntoken=tok-1\n");
    server.clear_requests();
    server.on_post("/api/heartbeat", c.heartbeat, c.heartbeat_status);
    // A register reply is set even when none is expected; the request count below catches an
    // unwanted registration.
    server.on_post("/api/register", c.reg != nullptr ? c.reg : "{}");
    RunResult r = agent({"--heartbeat"});
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.status == 0 ? "heartbeat accepted by " + server.base_url() + "/\n" : "", r.out);
    EXPECT_EQ(c.reg != nullptr ? 2u : 1u, server.requests().size());
  }

  // The accepted policy outlives the process.
  write_config("install_id=id-1\ntoken=tok-1\n");
  // Policy from an accepted heartbeat is appended to the config as scan_hours and realtime, with
  // false stored as 0.
  server.on_post("/api/heartbeat", R"({"ok":true,"policy_scan_hours":3,"policy_realtime":false})");
  ASSERT_EQ(0, agent({"--heartbeat"}).status);
  EXPECT_EQ("server_url=" + server.base_url() + "\ninstall_id=id-1\ntoken=tok-1\nscan_hours=3\nrealtime=0\n",
            config());
}

TEST_F(CloudCli, HeartbeatOfflineKeepsIdentity) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testutil::unused_port());
  const std::string cfg = "server_url=" + closed + "\ninstall_id=id-1\ntoken=tok-1\n";
  base.write("etc/config", cfg);
  RunResult r = agent({"--heartbeat"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(refused_line(closed), r.err);
  // A failed heartbeat rewrites nothing: the identity survives byte for byte.
  EXPECT_EQ(cfg, config());
}

// With no server ever set, the agent tries a built-in host that does not resolve, and the warning
// tells how to set a server. --heartbeat without an identity registers instead and fails the same
// way. The fixture's fake server receives nothing.
TEST_F(CloudCli, DefaultServerWhenNoneIsSet) {
  testutil::TempDir fresh;
  testutil::RunOptions opt;
  opt.base = fresh.str();
  RunResult r = testutil::run_agent({"--register"}, opt);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(kNoServerLine, r.err);
  r = testutil::run_agent({"--heartbeat"}, opt);  // not enrolled: enrols instead
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(kNoServerLine, r.err);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
