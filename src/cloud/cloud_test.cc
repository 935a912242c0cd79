/*
 * Tests the exchanges with the management server against a fake HTTP server running in this
 * process. Each Cloud test starts from a fresh agent base directory whose configuration points at
 * that server. It drives cloud_register, cloud_heartbeat or the detection report spool, then
 * checks the request bodies the server recorded, the identity and policy left in the
 * configuration, and what was logged to standard error. Table-driven tests loop with SCOPED_TRACE
 * over cases that share one configuration and one spool, so each pass resets the identity and the
 * server's routes itself. The tests outside the fixture call functions directly, with no fixture
 * state: the detection body's JSON checked by an external Python reader, host name handling, and
 * heartbeat_orders parsing.
 */
#include "cloud/cloud.h"

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "cloud/http.h"
#include "cloud/policy.h"
#include "cloud/report_sender.h"
#include "cloud/spool.h"
#include "core/hex.h"
#include "core/log.h"
#include "fake_server.h"
#include "state/config.h"
#include "state/stats.h"
#include "test_util.h"

namespace {

using testutil::FakeReply;
using testutil::FakeServer;

// The host name read with the same system call get_hostname uses, so expected bodies match what
// the agent sends. Unlike get_hostname it has no "linux" fallback.
std::string this_host() {
  char h[256] = "";
  ::gethostname(h, sizeof h);
  return h;
}

// An agent in this process, pointed at a fresh fake server, logging to
// standard error.
class Cloud : public ::testing::Test {
 protected:
  // The order matters: the transport is set up before any exchange, g_foreground sends the log to
  // standard error where logged() captures it, and the configuration is loaded before server_url
  // is overwritten. Applying a default ServerPolicy means policy checks start from realtime on and
  // 6 scan hours, the values the cases below expect.
  void SetUp() override {
    http_global_init();
    g_foreground = 1;
    cfg_load();
    cfg_set("server_url", server.base_url().c_str());
    policy_apply(ServerPolicy{});
    // The bodies below spell the host name out; one that needs escaping
    // is covered by its own test.
    ASSERT_EQ(std::string::npos, this_host().find_first_of("\"\\"));
  }
  // Pairs with the http_global_init in SetUp.
  void TearDown() override { http_global_cleanup(); }

  // Writes the identity straight into the configuration without registering. An empty install_id
  // or token leaves the agent not enrolled, which makes cloud_heartbeat register instead.
  void enrol(const char* id, const char* token) {
    cfg_set("install_id", id);
    cfg_set("token", token);
  }
  std::string stored(const char* key) { return cfg_get(key); }
  // The raw configuration file under this test's base directory, so the exact lines written can be
  // checked rather than values read back through cfg_get.
  std::string config_file() { return testutil::read_file(base.dir().path() / "etc/config"); }

  // Runs `fn` and returns what it logged.
  std::string logged(const std::function<void()>& fn) {
    // Relies on googletest's internal capture, which cannot be nested: `fn` must not call logged()
    // itself.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
  }

  testutil::AgentBase base;
  FakeServer server;
};

// An accepted registration reply; later tests check that "id-new" and "tok-new" end up stored.
constexpr char kRegisterOk[] = R"({"ok":true,"install_id":"id-new","token":"tok-new"})";

TEST_F(Cloud, RegisterSendsItsBodyAndStoresTheIdentity) {
  enrol("id-old", "tok-old");  // --register enrols afresh even when enrolled
  server.on_post("/api/register", kRegisterOk);
  std::optional<Exchange> result;
  std::string log = logged([&] { result = cloud_register(); });
  EXPECT_EQ(Exchange::accepted, result);
  EXPECT_EQ("[halvern:INF] cloud: registered as id-new\n", log);
  EXPECT_EQ("id-new", stored("install_id"));
  EXPECT_EQ("tok-new", stored("token"));

  auto reqs = server.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("POST", reqs[0].method);
  EXPECT_EQ("/api/register", reqs[0].path);
  EXPECT_EQ("application/json", reqs[0].header("Content-Type"));
  // The whole register body: the escaped host name members come first, then the build's
  // AGENT_VERSION and AGENT_PLATFORM.
  EXPECT_EQ(R"({"hostname":")" + this_host() + R"(","version":"1.14.0","platform":"linux"})", reqs[0].body);
}

TEST_F(Cloud, RegisterOutcomes) {
  struct Case {
    const char* what;
    FakeReply reply;  // status 0: nothing listens
    Exchange result;
    const char* install_id;
    const char* token;
    const char* log;
  };
  // Builds a FakeReply. JSON is the default type, and the HTML gateway case passes text/html.
  auto reply = [](int status, const char* body, const char* type = "application/json") {
    FakeReply r;
    r.status = status;
    r.body = body;
    r.content_type = type;
    return r;
  };
  // Traced through cloud_register: "ok":1 counts as true but the quoted "true" does not. An empty
  // error with a status other than 200 logs "HTTP 502". A 500 that carries an error text is a
  // rejection like any other, because register has no 5xx no_reply branch. "rejected without
  // error" has status 200, so it logs the empty error text.
  const Case cases[] = {
      {"ok without install_id", reply(200, R"({"ok":true,"token":"t"})"), Exchange::accepted, "", "t",
       "[halvern:INF] cloud: registered as \n"},
      {"ok without both", reply(200, R"({"ok":1})"), Exchange::accepted, "", "",
       "[halvern:INF] cloud: registered as \n"},
      {"rejected with error", reply(403, R"({"ok":false,"error":"enrolment closed"})"), Exchange::rejected, "id-old",
       "tok-old", "[halvern:ERR] cloud: register rejected: enrolment closed\n"},
      {"rejected without error", reply(200, R"({"ok":false})"), Exchange::rejected, "id-old", "tok-old",
       "[halvern:ERR] cloud: register rejected: \n"},
      {"quoted true is no ok", reply(200, R"({"ok":"true","install_id":"x","token":"y"})"), Exchange::rejected,
       "id-old", "tok-old", "[halvern:ERR] cloud: register rejected: \n"},
      {"HTML error page", reply(502, "<html><body>Bad Gateway</body></html>", "text/html"), Exchange::rejected,
       "id-old", "tok-old", "[halvern:ERR] cloud: register rejected: HTTP 502\n"},
      // Something else on the port (the console, say): where, and what to check.
      {"404", reply(404, R"({"error":"not found"})"), Exchange::rejected, "id-old", "tok-old",
       "[halvern:ERR] cloud: register rejected: BASE/api/register is not found (HTTP 404): is this the agents' "
       "port of ruvuvaro-server, not its console's?\n"},
      {"500", reply(500, R"({"error":"db down"})"), Exchange::rejected, "id-old", "tok-old",
       "[halvern:ERR] cloud: register rejected: db down\n"},
      {"no server", reply(0, ""), Exchange::no_reply, "id-old", "tok-old",
       "[halvern:WARN] cloud: cannot reach BASE/ (connection refused): is ruvuvaro-server running, and is this "
       "its agents' port?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    enrol("id-old", "tok-old");
    std::string base = server.base_url();
    // The status-0 case points server_url at a port nothing listens on and never restores it, so
    // it must stay last in the table.
    if (c.reply.status == 0) {
      base = "http://127.0.0.1:" + std::to_string(testutil::unused_port());
      cfg_set("server_url", base.c_str());
    } else {
      server.on("POST", "/api/register", c.reply);
    }
    std::string want = c.log;
    // The base URL carries the fake server's port, known only at run time, so the expected log
    // spells it as BASE.
    if (const std::size_t at = want.find("BASE"); at != std::string::npos) want.replace(at, 4, base);
    std::optional<Exchange> result;
    EXPECT_EQ(want, logged([&] { result = cloud_register(); }));
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.install_id, stored("install_id"));
    EXPECT_EQ(c.token, stored("token"));
  }
}

TEST_F(Cloud, ServerValuesCannotAddOrAlterSettings) {
  // Values from the server are cut at their first CR or LF before they are stored. Only "id" and
  // "tok" reach the file, which keeps exactly three lines, so no setting can be injected.
  server.on_post("/api/register",
                 R"({"ok":true,"install_id":"id\nserver_url=http://evil","token":"tok\r\nscan_hours=0"})");
  std::string log = logged([] { EXPECT_EQ(Exchange::accepted, cloud_register()); });
  EXPECT_EQ("[halvern:INF] cloud: registered as id\n", log);
  EXPECT_EQ("server_url=" + server.base_url() + "\ninstall_id=id\ntoken=tok\n", config_file());
}

TEST_F(Cloud, HeartbeatSendsItsBodyAndKeepsIdentity) {
  enrol("id-1", "tok-1");
  // Stored as text but sent as JSON numbers, through strtoll.
  cfg_set("sigs_version", "7");
  cfg_set("rules_version", "4");
  // A Statistics object of its own rather than agent_stats(), so the counts and stamps in the body
  // are exactly these.
  Statistics stats(agent_paths());
  stats.count_scanned(120);
  stats.count_detected(3);
  stats.set_last_quick("2026-01-02T03:04:05Z");
  server.on_post("/api/heartbeat", R"({"ok":true})");
  std::optional<Exchange> result;
  EXPECT_EQ("", logged([&] { result = cloud_heartbeat(stats); }));
  EXPECT_EQ(Exchange::accepted, result);

  auto reqs = server.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("POST", reqs[0].method);
  EXPECT_EQ("/api/heartbeat", reqs[0].path);
  EXPECT_EQ("application/json", reqs[0].header("Content-Type"));
  // With no daemon in the test base, protection is INACTIVE with the reason "daemon not running".
  // No fleet policy is held, so policy_version is empty. No update state is stored and nothing
  // protects the host, so neither update_state nor the realtime_mode members appear.
  EXPECT_EQ(R"({"install_id":"id-1","token":"tok-1","hostname":")" + this_host() +
                R"(","version":"1.14.0","platform":"linux","sigs_version":7,"rules_version":4,"scanned":120,"detected":3,)"
                R"("last_quick":"2026-01-02T03:04:05Z","last_full":"","reports_dropped":0,)"
                R"("protection":"INACTIVE","protection_reason":"daemon not running","policy_version":""})",
            reqs[0].body);
  EXPECT_EQ("id-1", stored("install_id"));
  EXPECT_EQ("tok-1", stored("token"));
}

TEST_F(Cloud, HeartbeatBodyIsValidJsonWhateverIsStored) {
  struct Case {
    const char* install_id;
    const char* token;
    const char* sigs_version;
    const char* want_prefix;  // the body up to the host name
    const char* want_sigs;
  };
  const Case cases[] = {
      {"id", "tok", "", R"({"install_id":"id","token":"tok","hostname":")", R"("sigs_version":0,)"},
      {"i\"d", "t\\k", "12abc", R"({"install_id":"i\"d","token":"t\\k","hostname":")", R"("sigs_version":12,)"},
      {"id", "tok", "x1", R"({"install_id":"id","token":"tok","hostname":")", R"("sigs_version":0,)"},
      {"id", "t\x01k", "-3", R"({"install_id":"id","token":"t\u0001k","hostname":")", R"("sigs_version":-3,)"},
      {"id", "tok", "99999999999999999999", R"({"install_id":"id","token":"tok","hostname":")",
       R"("sigs_version":9223372036854775807,)"},
  };
  server.on_post("/api/heartbeat", R"({"ok":true})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install_id);
    server.clear_requests();
    enrol(c.install_id, c.token);
    cfg_set("sigs_version", c.sigs_version);
    EXPECT_EQ(Exchange::accepted, cloud_heartbeat());
    auto reqs = server.requests("/api/heartbeat");
    ASSERT_EQ(1u, reqs.size());
    // rfind with position 0 returns 0 only when the body starts with the prefix.
    EXPECT_EQ(0u, reqs[0].body.rfind(c.want_prefix, 0)) << reqs[0].body;
    EXPECT_NE(std::string::npos, reqs[0].body.find(c.want_sigs)) << reqs[0].body;
  }
}

TEST_F(Cloud, HeartbeatPolicy) {
  struct Case {
    const char* reply;
    int realtime;
    int hours;
  };
  const Case cases[] = {
      {R"({"ok":true})", 1, 6},  // no policy members: defaults
      {R"({"ok":true,"policy_realtime":true,"policy_scan_hours":12})", 1, 12},
      {R"({"ok":true,"policy_realtime":1})", 1, 6},
      {R"({"ok":true,"policy_realtime":"1"})", 1, 6},
      {R"({"ok":true,"policy_realtime":0})", 0, 6},
      {R"({"ok":true,"policy_realtime":false})", 0, 6},
      {R"({"ok":true,"policy_realtime":"0"})", 0, 6},
      {R"({"ok":true,"policy_realtime":"true"})", 0, 6},  // quoted values read as numbers
      {R"({"ok":true,"policy_realtime":null})", 0, 6},
      {R"({"ok":true,"note":"policy_realtime"})", 0, 6},  // mentioned, so not defaulted
      {R"({"ok":true,"policy_scan_hours":1})", 1, 1},
      {R"({"ok":true,"policy_scan_hours":-3})", 1, 6},
      {R"({"ok":true,"policy_scan_hours":0})", 1, 6},
      {R"({"ok":true,"policy_scan_hours":"12"})", 1, 6},
      {R"({"ok":true,"policy_scan_hours":596523})", 1, 596523},  // 596523 h still fit an int of seconds
      {R"({"ok":true,"policy_scan_hours":596524})", 1, 6},
      {R"({"ok":true,"policy_scan_hours":4294967302})", 1, 6},   // 2^32 + 6 must not wrap to 6 by luck
      {R"({"ok":true,"policy_scan_hours":99999999999999999999})", 1, 6},
  };
  enrol("id-1", "tok-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    server.on_post("/api/heartbeat", c.reply);
    // Before each case the policy is set to the opposite realtime value and 99 hours, so a value
    // that was merely kept cannot pass for one taken from the reply. The scan-hours bound works
    // out as 596523 × 3600 = 2147482800, which is within INT_MAX. The next hour, 596524 × 3600 =
    // 2147486400, is above it and falls back to 6.
    policy_apply(ServerPolicy{c.realtime == 0, 99});
    EXPECT_EQ(Exchange::accepted, cloud_heartbeat());
    EXPECT_EQ(c.realtime != 0, policy_current().realtime);
    EXPECT_EQ(c.hours, policy_current().scan_hours);
    // policy_store writes both settings back as text, which is what later processes read.
    EXPECT_EQ(std::to_string(c.hours), stored("scan_hours"));
    EXPECT_EQ(c.realtime ? "1" : "0", stored("realtime"));
  }
  // Every reply above was accepted, so the identity was never dropped.
  EXPECT_TRUE(server.requests("/api/register").empty());
  EXPECT_EQ("id-1", stored("install_id"));
}

TEST_F(Cloud, HeartbeatRejectionClearsIdentityAndEnrolsAgain) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    const char* error;
  };
  // Every case is either a status outside 500–599 or a reply whose "ok" is not true. Each
  // therefore takes the rejection path: the identity is cleared and registration is tried. The
  // registration route refuses, so the result is rejected and the policy {false, 9} stays
  // untouched, because only accepted replies apply a policy.
  const Case cases[] = {
      {"rejected with error", 401, R"({"ok":false,"error":"unknown install"})", "unknown install"},
      {"rejected without error", 200, R"({"ok":false})", ""},
      {"HTML 404 page", 404, "<html>Not Found</html>", ""},
      {"empty reply", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_requests();
    enrol("id-1", "tok-1");
    server.on_post("/api/heartbeat", c.body, c.status);
    server.on_post("/api/register", R"({"ok":false,"error":"closed"})");
    policy_apply(ServerPolicy{false, 9});
    std::optional<Exchange> result;
    std::string log = logged([&] { result = cloud_heartbeat(); });
    EXPECT_EQ(Exchange::rejected, result);
    EXPECT_EQ(std::string("[halvern:WARN] cloud: heartbeat rejected (") + c.error +
                  "), re-registering\n[halvern:ERR] cloud: register rejected: closed\n",
              log);
    EXPECT_EQ("", stored("install_id"));
    EXPECT_EQ("", stored("token"));
    EXPECT_FALSE(policy_current().realtime);
    EXPECT_EQ(9, policy_current().scan_hours);
    auto reqs = server.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("/api/heartbeat", reqs[0].path);
    EXPECT_EQ("/api/register", reqs[1].path);
  }

  // A successful re-enrolment is the heartbeat's result.
  enrol("id-1", "tok-1");
  server.on_post("/api/heartbeat", R"({"ok":false})");
  server.on_post("/api/register", kRegisterOk);
  EXPECT_EQ(Exchange::accepted, cloud_heartbeat());
  EXPECT_EQ("id-new", stored("install_id"));
  EXPECT_EQ("tok-new", stored("token"));
}

TEST_F(Cloud, HeartbeatWithoutReplyOrWithServerErrorKeepsEverything) {
  struct Case {
    const char* what;
    int status;  // 0: nothing listens
    const char* body;
  };
  // Statuses 500 to 599 inclusive, 599 being the upper bound, give no_reply whatever the body
  // says. Even the 503 carrying "ok":true applies no policy: it stays at the SetUp defaults.
  const Case cases[] = {
      {"no server", 0, ""},
      {"500 page", 500, "<html>Internal Server Error</html>"},
      {"502 with rejection", 502, R"({"ok":false,"error":"gateway"})"},
      {"503 with ok", 503, R"({"ok":true,"policy_realtime":false,"policy_scan_hours":1})"},
      {"599", 599, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_requests();
    enrol("id-1", "tok-1");
    std::string want;
    if (c.status == 0) {
      const std::string base = "http://127.0.0.1:" + std::to_string(testutil::unused_port());
      cfg_set("server_url", base.c_str());
      want = "[halvern:WARN] cloud: cannot reach " + base +
             "/ (connection refused): is ruvuvaro-server running, and is this its agents' port?\n";
    } else {
      // Restored on every pass, because the status-0 case changed it and its place in the table is
      // not fixed.
      cfg_set("server_url", server.base_url().c_str());
      server.on_post("/api/heartbeat", c.body, c.status);
      want = "[halvern:WARN] cloud: heartbeat failed: " + server.base_url() + "/ answered HTTP " +
             std::to_string(c.status) + " (a server error: its log says more)\n";
    }
    std::optional<Exchange> result;
    EXPECT_EQ(want, logged([&] { result = cloud_heartbeat(); }));
    EXPECT_EQ(Exchange::no_reply, result);
    EXPECT_EQ("id-1", stored("install_id"));
    EXPECT_EQ("tok-1", stored("token"));
    EXPECT_TRUE(policy_current().realtime);
    EXPECT_EQ(6, policy_current().scan_hours);
    EXPECT_TRUE(server.requests("/api/register").empty());
  }
}

TEST_F(Cloud, HeartbeatWithoutIdentityEnrolsInstead) {
  struct Case {
    const char* install_id;
    const char* token;
  };
  // Either half of the identity being empty counts as not enrolled. Each cloud_heartbeat call then
  // only registers: first rejected, then accepted. That is why exactly two requests, both to
  // /api/register, are expected.
  const Case cases[] = {{"", ""}, {"id-1", ""}, {"", "tok-1"}};
  server.on_post("/api/heartbeat", R"({"ok":true})");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.install_id << "/" << c.token);
    server.clear_requests();
    enrol(c.install_id, c.token);
    server.on_post("/api/register", R"({"ok":false})");
    EXPECT_EQ(Exchange::rejected, cloud_heartbeat());
    server.on_post("/api/register", kRegisterOk);
    EXPECT_EQ(Exchange::accepted, cloud_heartbeat());
    auto reqs = server.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("/api/register", reqs[0].path);
    EXPECT_EQ("/api/register", reqs[1].path);
    EXPECT_EQ("id-new", stored("install_id"));
  }
}

TEST_F(Cloud, DetectionReportWaitsInTheSpoolUntilTheServerTakesIt) {
  // A quote in the token must come out escaped in the sent body.
  enrol("id-1", "tok\"1");
  server.on_post("/api/detection", R"({"ok":true})");
  const std::string sha(64, 'a');
  EXPECT_EQ("", logged([&] {
    // The report only goes to the spool: nothing reaches the server until cloud_send_reports runs.
    cloud_report_detection("EICAR-Test-File", "/tmp/a \"b\"\\c\nd\te", sha.c_str(), "quarantined");
  }));
  EXPECT_TRUE(server.requests().empty()) << "reported before it was sent";
  EXPECT_EQ(1u, agent_spool().size());

  ReportsSent r = cloud_send_reports();
  EXPECT_EQ(1, r.sent);
  EXPECT_FALSE(r.retry);
  auto reqs = server.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("POST", reqs[0].method);
  EXPECT_EQ("/api/detection", reqs[0].path);
  EXPECT_EQ("application/json", reqs[0].header("Content-Type"));
  // The four first members as they always were, then what the file was and
  // what was done with it.
  EXPECT_EQ(R"({"install_id":"id-1","token":"tok\"1","threat":"EICAR-Test-File","path":"/tmp/a \"b\"\\c\nd\te",)"
            R"("sha256":")" + sha + R"(","action":"quarantined"})",
            reqs[0].body);
  EXPECT_EQ(0u, agent_spool().size());
  // An accepted send empties the spool, so a second send finds nothing.
  EXPECT_EQ(0, cloud_send_reports().sent);  // once

  // Without a digest the member is left out.
  server.clear_requests();
  cloud_report_detection("Heuristic.SuspiciousScript", "/opt/x", nullptr, "left in place");
  EXPECT_EQ(1, cloud_send_reports().sent);
  reqs = server.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ(R"({"install_id":"id-1","token":"tok\"1","threat":"Heuristic.SuspiciousScript","path":"/opt/x",)"
            R"("action":"left in place"})",
            reqs[0].body);
  // The longest path and threat still make a whole body.
  const std::string body = cloud_detection_body("i", "t", std::string(127, '"').c_str(),
                                                std::string(4095, '\x01').c_str(), sha.c_str(), "quarantine failed");
  EXPECT_TRUE(body.ends_with(R"(,"sha256":")" + sha + R"(","action":"quarantine failed"})")) << body.substr(0, 200);
}

// Whatever bytes a file name holds, the report is strict JSON that the
// server can read (UTF-8 throughout), and the name's bytes come back whole:
// from the text when it was UTF-8, else from the "path_b64" member. Read by
// Python's own parser (tests/json_check.py).
TEST(DetectionReportText, AnyFileNameMakesValidJsonWithItsBytes) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* what;
    std::string path;
    // "prefix" is for a name longer than the report keeps. Each other case must read back byte for
    // byte, from the text or from path_b64.
    std::string expect;  // "prefix": a long name read back cut; else whole
  } cases[] = {
      {"plain UTF-8 with controls", "/tmp/\xC3\xA9t\xC3\xA9 \"q\"\\\n\t\x01\x7F", ""},
      {"Latin-1", "/tmp/caf\xE9.exe", ""},
      {"overlong slash", "/tmp/a\xC0\xAF" "b", ""},
      {"surrogate", "/tmp/\xED\xA0\x80x", ""},
      {"cut short", "/tmp/x\xE2\x82", ""},
      {"lone continuation bytes", std::string("/tmp/\x80\xBF\xFE\xFF", 9), ""},
      // Valid UTF-8 longer than the report keeps: cut before a character,
      // never inside one.
      // Valid UTF-8 longer than the report keeps: cut before a character,
      // never inside one (the reader decodes strictly).
      {"long UTF-8 cut at a character", "/" + [&] {
         std::string s;
         while (s.size() < 4200) s += euro;
         return s;
       }(),
       "prefix"},
      {"long name of bad bytes", "/" + std::string(4094, '\xFF'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = cloud_detection_body("id", "tok", "Heuristic.DoubleExtension", c.path.c_str(),
                                                   nullptr, "left in place");
    testutil::TempDir dir;
    const std::string file = dir.write("body.json", body + "\n").string();
    // The checker's "lines" mode prints members as "name=s:<hex of bytes>", separated by tabs.
    auto r = testutil::run({"/usr/bin/python3", SOURCE_DIR "/tests/json_check.py", "lines", file}, {});
    ASSERT_EQ(0, r.status) << r.err << "\n" << body.substr(0, 300);
    const std::string hex = hex_encode(c.path);
    const std::size_t at = r.out.find("path=s:");
    ASSERT_NE(std::string::npos, at) << r.out.substr(0, 300);
    // 7 is the length of "path=s:"; the hex ends at the next tab.
    const std::string got = r.out.substr(at + 7, r.out.find('\t', at) - at - 7);
    if (c.expect == "prefix") {
      // At least 4000 bytes of the name must survive, as more than 8000 hex digits, and they must
      // be the name's own leading bytes.
      EXPECT_TRUE(hex.starts_with(got) && got.size() > 2 * 4000) << got.size();
    } else {
      EXPECT_EQ(hex, got);
    }
    EXPECT_NE(std::string::npos, r.out.find("threat=s:")) << r.out.substr(0, 300);
  }
}

TEST_F(Cloud, DetectionReportOutcomes) {
  struct Case {
    const char* what;
    int status;     // 0: nothing listens
    bool enrolled;
    bool kept;      // the report stays for a later try
    const char* log;
  };
  // Traced through the sender: any 2xx takes the report. 5xx, 401, 404 and not being enrolled keep
  // it for a later try. 400, 413 and 422 drop it with a logged error. When not enrolled, no
  // request is made at all.
  const Case cases[] = {
      {"taken", 200, true, false, ""},
      {"taken without a body", 204, true, false, ""},
      {"no server", 0, true, true, ""},
      {"server error", 500, true, true, ""},
      {"server busy", 503, true, true, ""},
      {"identity refused", 401, true, true, ""},
      {"no such route (a proxy)", 404, true, true, ""},
      {"not enrolled", 200, false, true, ""},
      {"malformed", 400, true, false, "[halvern:ERR] cloud: detection report refused (HTTP 400), dropped\n"},
      {"too large", 413, true, false, "[halvern:ERR] cloud: detection report refused (HTTP 413), dropped\n"},
      {"unprocessable", 422, true, false, "[halvern:ERR] cloud: detection report refused (HTTP 422), dropped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_requests();
    enrol(c.enrolled ? "id-1" : "", "tok-1");
    if (c.status == 0) {
      cfg_set("server_url", ("http://127.0.0.1:" + std::to_string(testutil::unused_port())).c_str());
    } else {
      cfg_set("server_url", server.base_url().c_str());
      server.on_post("/api/detection", "", c.status);
    }
    cloud_report_detection("T", "/p", nullptr, "quarantined");
    ReportsSent r;
    EXPECT_EQ(c.log, logged([&] { r = cloud_send_reports(); }));
    EXPECT_EQ(c.kept, r.retry);
    EXPECT_EQ(c.kept ? 1u : 0u, agent_spool().size());
    // A request reaches the fake server only when the agent is enrolled and server_url points at
    // it.
    EXPECT_EQ(c.enrolled && c.status != 0 ? 1u : 0u, server.requests("/api/detection").size());
    // Once the server takes reports again, the kept one goes, once.
    cfg_set("server_url", server.base_url().c_str());
    enrol("id-1", "tok-1");
    server.on_post("/api/detection", "", 200);
    server.clear_requests();
    EXPECT_EQ(c.kept ? 1 : 0, cloud_send_reports().sent);
    EXPECT_EQ(c.kept ? 1u : 0u, server.requests("/api/detection").size());
    EXPECT_EQ(0u, agent_spool().size());
  }
}

TEST_F(Cloud, ReportsWaitingForTheServerGoInOrderOnceItIsBack) {
  enrol("id-1", "tok-1");
  // Every send gets 503, so each try stops at the oldest report and sets retry.
  server.on_post("/api/detection", R"({"error":"busy"})", 503);
  for (const char* path : {"/tmp/first", "/tmp/second", "/tmp/third"}) {
    cloud_report_detection("EICAR-Test-File", path, nullptr, "quarantined");
    EXPECT_TRUE(cloud_send_reports().retry);
  }
  // Each try stopped at the oldest report.
  for (const auto& req : server.requests()) EXPECT_NE(std::string::npos, req.body.find("/tmp/first"));
  server.clear_requests();
  server.on_post("/api/detection", R"({"ok":true})");
  // Once the server accepts, all three go in the order they were spooled.
  EXPECT_EQ(3, cloud_send_reports().sent);
  auto reqs = server.requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_NE(std::string::npos, reqs[0].body.find("/tmp/first"));
  EXPECT_NE(std::string::npos, reqs[1].body.find("/tmp/second"));
  EXPECT_NE(std::string::npos, reqs[2].body.find("/tmp/third"));
}

// Reports dropped for room are counted in the next accepted heartbeat, and
// only until one was accepted.
TEST_F(Cloud, HeartbeatTellsHowManyReportsWereDropped) {
  enrol("id-1", "tok-1");
  // A second spool on the same directory, holding at most 2 reports. Five appends drop 3, and
  // agent_spool() sees that count, so the dropped count is shared through the directory.
  ReportSpool small(agent_spool().dir(), 2);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, small.append(R"("threat":"T","path":"/p)" + std::to_string(i) + "\""));
  EXPECT_EQ(3, agent_spool().dropped());

  // A 503 is no_reply, so forget_dropped is not called and the next heartbeat reports 3 again. The
  // first accepted heartbeat forgets those 3, so the one after reports 0.
  server.on_post("/api/heartbeat", R"({"error":"busy"})", 503);
  std::optional<Exchange> result;
  logged([&] { result = cloud_heartbeat(); });
  EXPECT_EQ(Exchange::no_reply, result);
  server.on_post("/api/heartbeat", R"({"ok":true})");
  EXPECT_EQ(Exchange::accepted, cloud_heartbeat());
  EXPECT_EQ(Exchange::accepted, cloud_heartbeat());
  auto reqs = server.requests("/api/heartbeat");
  ASSERT_EQ(3u, reqs.size());
  EXPECT_NE(std::string::npos, reqs[0].body.find(R"(,"reports_dropped":3,)"));  // not accepted: told again
  EXPECT_NE(std::string::npos, reqs[1].body.find(R"(,"reports_dropped":3,)"));
  EXPECT_NE(std::string::npos, reqs[2].body.find(R"(,"reports_dropped":0,)"));
}

TEST_F(Cloud, ServerUrlLosesEveryTrailingSlash) {
  struct Case {
    const char* stored;
    const char* want;
  };
  // Every trailing slash goes, even from "///", which becomes empty rather than the default. Only
  // an empty stored value gives CLOUD_DEFAULT_SERVER_URL.
  const Case cases[] = {
      {"http://h:1", "http://h:1"},
      {"http://h:1/", "http://h:1"},
      {"http://h:1//", "http://h:1"},
      {"http://h/agent/", "http://h/agent"},
      {"///", ""},
      {"", CLOUD_DEFAULT_SERVER_URL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    cfg_set("server_url", c.stored);
    char url[4096];
    server_url(url, sizeof url);
    EXPECT_STREQ(c.want, url);
  }
  EXPECT_EQ(0, std::strncmp(CLOUD_DEFAULT_SERVER_URL, "https://", 8));

  // Requests then have exactly one slash before api.
  cfg_set("server_url", (server.base_url() + "//").c_str());
  server.on_post("/api/register", kRegisterOk);
  server.on_post("/api/heartbeat", R"({"ok":true})");
  server.on_post("/api/detection", "");
  EXPECT_EQ(Exchange::accepted, cloud_register());
  cfg_set("server_url", (server.base_url() + "/").c_str());
  EXPECT_EQ(Exchange::accepted, cloud_heartbeat());
  cloud_report_detection("T", "/p", nullptr, "quarantined");
  EXPECT_EQ(1, cloud_send_reports().sent);
  auto reqs = server.requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ("/api/register", reqs[0].path);
  EXPECT_EQ("/api/heartbeat", reqs[1].path);
  EXPECT_EQ("/api/detection", reqs[2].path);
}

TEST_F(Cloud, WithoutStoredUrlTheBuiltInServerIsUsed) {
  // An empty server_url makes both exchanges use the built-in default, log the same warning naming
  // it, and return no_reply.
  cfg_set("server_url", "");
  enrol("id-1", "tok-1");
  // The built-in name can never resolve: offline, and the fake server hears nothing.
  const std::string unset =
      "[halvern:WARN] cloud: cannot reach https://management.halvern.invalid/ (could not resolve host: "
      "management.halvern.invalid): no server is set: ruvuvaro --set-server http://<server>:<agents' port>\n";
  EXPECT_EQ(unset, logged([] { EXPECT_EQ(Exchange::no_reply, cloud_heartbeat()); }));
  EXPECT_EQ(unset, logged([] { EXPECT_EQ(Exchange::no_reply, cloud_register()); }));
  EXPECT_TRUE(server.requests().empty());
}

TEST(CloudHost, HostNameIsEscapedInTheBody) {
  // unshare and sethostname both need root.
  SKIP_UNLESS_ROOT();
  // Everything in the child, which gets a host name of its own; no server
  // thread may run in this process when it forks.
  testutil::run_in_sandbox([] {
    // A new UTS namespace confines the changed host name to the sandboxed child.
    ASSERT_EQ(0, ::unshare(CLONE_NEWUTS));
    const char name[] = "we\"ird\\host\tname";
    // sizeof name - 1 leaves out the terminating NUL.
    ASSERT_EQ(0, ::sethostname(name, sizeof name - 1));
    testutil::AgentBase base;
    FakeServer server;
    server.on_post("/api/register", kRegisterOk);
    http_global_init();
    cfg_set("server_url", server.base_url().c_str());
    EXPECT_EQ(Exchange::accepted, cloud_register());
    auto reqs = server.requests();
    ASSERT_EQ(1u, reqs.size());
    // Quote, backslash and tab escaped as json_escape writes them.
    EXPECT_EQ(R"({"hostname":"we\"ird\\host\tname","version":"1.14.0","platform":"linux"})", reqs[0].body);
    http_global_cleanup();
  });
}

TEST(CloudHost, HostNameIsAlwaysTerminated) {
  char buf[256];
  // Filled with 'Z' first, so the comparison shows a terminator was written.
  std::memset(buf, 'Z', sizeof buf);
  get_hostname(buf, sizeof buf);
  EXPECT_EQ(this_host(), buf);
  // Too small for the name: the system refuses and the fallback is cut.
  char tiny[3];
  // Three bytes cannot hold a longer name, so gethostname fails and the "linux" fallback is
  // written with snprintf into 3 bytes, giving "li" plus NUL.
  get_hostname(tiny, sizeof tiny);
  if (this_host().size() >= sizeof tiny) {
    EXPECT_STREQ("li", tiny);
  }
}

}  // namespace

// What a heartbeat reply asks beyond the policy: the commands in order,
// those without an id or a type left out, a list that cannot be read taken
// as none; the sooner heartbeat bounded to [30 s, the normal interval].
TEST(HeartbeatOrders, CommandsAndTheNextHeartbeatAreReadWithinBounds) {
  // Traced: id 3 is kept whole. Id 0 is not positive and id 4 has no type, so both go. The id "5"
  // is a string, is never parsed, stays 0 and goes. Id 6 has a null args, which is not a string,
  // so its args stays "". A next_heartbeat of 45 lies within [30, 900].
  HeartbeatOrders o = heartbeat_orders(
      R"({"ok":true,"policy_realtime":true,"next_heartbeat":45,"commands":[)"
      R"({"id":3,"type":"scan","args":"/srv/a b","expires_at":1700000000},{"id":0,"type":"status"},)"
      R"({"id":4,"args":"x"},{"id":"5","type":"status"},{"id":6,"type":"status","args":null}]})",
      900);
  EXPECT_EQ(45, o.next_heartbeat_s);
  ASSERT_EQ(2u, o.commands.size());
  EXPECT_EQ(3, o.commands[0].id);
  EXPECT_EQ("scan", o.commands[0].type);
  EXPECT_EQ("/srv/a b", o.commands[0].args);
  EXPECT_EQ(1700000000, o.commands[0].expires_at);
  EXPECT_EQ(6, o.commands[1].id);
  EXPECT_EQ("", o.commands[1].args);

  // 1 is raised to 30 and 100000 lowered to 900. -5 is not positive and "40" is a string rather
  // than a number, so both give 0, as does an absent member.
  const std::pair<const char*, int> sooner[] = {
      {R"({"ok":true})", 0},
      {R"({"ok":true,"next_heartbeat":1})", 30},
      {R"({"ok":true,"next_heartbeat":100000})", 900},
      {R"({"ok":true,"next_heartbeat":-5})", 0},
      {R"({"ok":true,"next_heartbeat":"40"})", 0},
  };
  for (const auto& [reply, want] : sooner) EXPECT_EQ(want, heartbeat_orders(reply, 900).next_heartbeat_s) << reply;
  // A type given as an object yields no command.
  EXPECT_TRUE(heartbeat_orders(R"({"ok":true,"commands":[{"id":1,"type":{"x":1}}]})", 900).commands.empty());
}
