// The HTTP side in this process: a real server on 127.0.0.1 and a real
// client, on SQLite. The reply rules the agent depends on, the transport
// limits, the update files, and heartbeats from many threads at once.
#include "server/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "server/publish.h"
#include "server/request.h"
#include "server/secrets.h"
#include "server_util.h"
#include "test_util.h"

namespace {

using servertest::TestDb;

// Each test builds its own temporary directory, test database and Store; SetUp migrates the
// schema, and start() brings up a server on a free loopback port that runs on a thread of the
// test.
class ServerTest : public ::testing::Test {
 protected:
  // The engine defaults to SQLite; ServerEngineTest passes its parameter here, and SetUp hands the
  // name to SKIP_UNLESS_ENGINE before anything touches the database.
  explicit ServerTest(const std::string& engine = "sqlite") : engine_(engine), db(engine) {}
  void SetUp() override {
    SKIP_UNLESS_ENGINE(engine_);
    int applied = 0;
    std::string why;
    // The schema must be migrated before start(), since every handler the tests call reads these
    // tables.
    ASSERT_EQ(DbStatus::ok, store.migrate(&applied, &why)) << why;
  }
  // stop() returns at once when no server is running, so a test that already stopped its server is
  // not stopped twice here.
  void TearDown() override { stop(); }

  void start(ServeOptions o = {}) {
    // Port 0 lets bind pick a free port, which port() then gives the client, so tests running at
    // the same time never collide on one port.
    o.listen = "127.0.0.1:0";
    o.updates_dir = dir.str() + "/updates";
    // The default 10 s interval becomes 1 s so buffered heartbeats reach the database soon; a test
    // that wants another interval sets any value but 10, as the 30 s of
    // ConcurrentHeartbeatsAreWrittenBehind.
    if (o.flush_interval_s == 10) o.flush_interval_s = 1;
    server = std::make_unique<AgentServer>(store, o);
    std::string why;
    ASSERT_TRUE(server->bind(&why)) << why;
    // run() blocks until stop(), so it gets its own thread; the client can only be made after
    // bind, once the port is known.
    serving = std::thread([this] { server->run(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(10, 0);
  }
  void stop() {
    if (!server) return;
    // The order matters: stop() makes run() return, the thread is joined, and only then is the
    // server destroyed, so run() never uses a freed server.
    server->stop();
    serving.join();
    server.reset();
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return client->Post(path.c_str(), body, "application/json");
  }
  // Enrols through the open door; install id and token.
  std::pair<std::string, std::string> enrol() {
    auto r = post("/api/register", R"({"hostname":"box","version":"1.14.0","platform":"linux"})");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(200, r->status) << r->body;
    std::vector<JsonMember> m;
    std::string why;
    EXPECT_TRUE(parse_flat_object(r->body, &m, &why)) << r->body;
    // The reply is exactly three members in order: "ok", the install id (32 characters) and the
    // token (43 characters); m[1] and m[2] are what later requests send.
    EXPECT_EQ(3u, m.size());
    if (m.size() != 3) return {};
    EXPECT_EQ("ok", m[0].key);
    EXPECT_EQ("true", m[0].text);
    EXPECT_EQ(32u, m[1].text.size());
    EXPECT_EQ(43u, m[2].text.size());
    return {m[1].text, m[2].text};
  }
  // A test passes a rising `scanned` so it can tell from the database which heartbeat's state was
  // written last.
  static std::string heartbeat(const std::string& id, const std::string& token, long scanned = 1) {
    return R"({"install_id":")" + id + R"(","token":")" + token +
           R"(","hostname":"box","version":"1.14.0","platform":"linux","sigs_version":0,"scanned":)" +
           std::to_string(scanned) + R"(,"detected":0,"last_quick":"","last_full":"","reports_dropped":0})";
  }

  std::string engine_;
  testutil::TempDir dir;
  TestDb db;
  Store store{db.url(), 20};
  std::unique_ptr<AgentServer> server;
  std::thread serving;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ServerTest, HeartbeatReplies) {
  start({.open_enrolment = true});
  auto [id, token] = enrol();
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    std::string reply;
  };
  // An agent that holds no fleet policy is sent the group's, empty here.
  const std::string ok = R"({"ok":true,"policy_realtime":true,"policy_scan_hours":6,"policy_version":"1.0",)"
                         R"("policy_heuristics":"","policy_allow":[],"policy_exclude":[]})";
  // The enrolment prefix is read only by enrolment, so any text after /e/ leaves a heartbeat
  // unchanged; a wrong token and an unknown id must yield the very same reply; a body one byte
  // over kMaxBodyBytes gets 413.
  const Case cases[] = {
      {"accepted", "/api/heartbeat", heartbeat(id, token), 200, ok},
      {"below any enrolment prefix", "/e/whatever/api/heartbeat", heartbeat(id, token), 200, ok},
      {"wrong token", "/api/heartbeat", heartbeat(id, token + "x"), 403, kUnknownAgentReply},
      {"unknown agent", "/api/heartbeat", heartbeat("0123", token), 403, kUnknownAgentReply},
      {"malformed", "/api/heartbeat", "{\"install_id\":", 400, R"({"ok":false,"error":"bad value of \"install_id\""})"},
      {"wrong type", "/api/heartbeat", R"({"install_id":1,"token":"t"})", 400,
       R"({"ok":false,"error":"install_id is not a string"})"},
      {"too large", "/api/heartbeat", std::string(kMaxBodyBytes + 1, ' '), 413,
       R"({"ok":false,"error":"request body too large"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(c.status, r->status);
    EXPECT_EQ(c.reply, r->body);
  }

  // The group's policy, as the agent reads it.
  bool found = false;
  // Changes realtime and scan_hours of the default group, where the open door put the host; the
  // next heartbeat reply carries both.
  ASSERT_EQ(DbStatus::ok, store.change_group("default", {.realtime = false, .scan_hours = 12}, &found));
  auto r = post("/api/heartbeat", heartbeat(id, token));
  ASSERT_TRUE(r);
  EXPECT_EQ(R"({"ok":true,"policy_realtime":false,"policy_scan_hours":12,"policy_version":"1.0",)"
            R"("policy_heuristics":"","policy_allow":[],"policy_exclude":[]})",
            r->body);

  // A database that fails is "come back later", never a refusal.
  {
    // The lease lives only in this block, so the connection goes back to the pool before the
    // requests; from here to the end of the test every query that reads groups fails.
    DbPool::Lease conn = store.pool().acquire();
    ASSERT_TRUE(conn->exec_script("ALTER TABLE groups RENAME TO groups_away").ok());
  }
  r = post("/api/heartbeat", heartbeat(id, token));
  ASSERT_TRUE(r);
  EXPECT_EQ(503, r->status);
  EXPECT_EQ("60", r->get_header_value("Retry-After"));
  // Detections hit the same failure and also answer 503.
  r = post("/api/detection", R"({"install_id":")" + id + R"(","token":")" + token + R"(","threat":"T","path":"/p"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(503, r->status);
}

TEST_F(ServerTest, EnrolmentNeedsASecretUnlessOpen) {
  start();
  // Without open_enrolment and without a prefix, registration is refused with 403 and a reply that
  // says how to make a secret.
  auto r = post("/api/register", R"({"hostname":"box"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(403, r->status);
  EXPECT_EQ(R"x({"ok":false,"error":"enrolment refused: no enrolment secret in the server URL (ruvuvaro-server )x"
            R"x(enrol add makes one)"})x",
            r->body);
  std::int64_t id = 0;
  // Arguments: created at 1, expires_at 0 (never), max_uses 1; the URL carries the plain secret
  // and the store only its hash.
  ASSERT_EQ(DbStatus::ok, store.add_enrolment(secret_hash("s3cret"), "s3cr", kDefaultGroupId, 1, 0, 1, &id));
  r = post("/e/s3cret/api/register", R"({"hostname":"box"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status) << r->body;
  // The secret's single use went to the first registration, so the second is refused as used up.
  r = post("/e/s3cret/api/register", R"({"hostname":"box"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(403, r->status);
  EXPECT_EQ(R"({"ok":false,"error":"enrolment refused: secret used up"})", r->body);
}

TEST_F(ServerTest, DetectionIsStoredBeforeTheReply) {
  start({.open_enrolment = true});
  auto [id, token] = enrol();
  // The raw string holds a JSON escape, backslash and n; the server must store a real newline,
  // which the expectation below, an ordinary literal, checks.
  auto r = post("/e/x/api/detection", R"({"install_id":")" + id + R"(","token":")" + token +
                                          R"(","threat":"EICAR-Test-File","path":"/tmp/e\ncar",)"
                                          R"("sha256":")" + std::string(64, 'a') +
                                          R"(","action":"quarantined","seen_by":"realtime"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  EXPECT_EQ(R"({"ok":true})", r->body);
  std::vector<Detection> ds;
  // Read at once after the 200 reply, with no wait: a detection is committed before the reply,
  // unlike heartbeats, which are written behind.
  ASSERT_EQ(DbStatus::ok, store.detections({}, now_s(), &ds));
  ASSERT_EQ(1u, ds.size());
  EXPECT_EQ(id, ds[0].install_id);
  EXPECT_EQ("box", ds[0].hostname);
  // The address is the peer the server saw, not anything the agent sent.
  EXPECT_EQ("127.0.0.1", ds[0].address);
  EXPECT_EQ("/tmp/e\ncar", ds[0].path);
  EXPECT_EQ("quarantined", ds[0].action);
  // seen_by is not one of the detection's own fields, so it is kept in extra as a JSON object.
  EXPECT_EQ(R"({"seen_by":"realtime"})", ds[0].extra);
  r = post("/api/detection", R"({"install_id":")" + id + R"(","token":"bad","threat":"T","path":"/p"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(403, r->status);
}

// Many agents at once, each on its own connection; the last states reach
// the database by the flush at the stop.
TEST_F(ServerTest, ConcurrentHeartbeatsAreWrittenBehind) {
  // 30 s is the longest interval check_serve_options accepts, so no flush should fall within the
  // requests and every state stays buffered until stop().
  start({.open_enrolment = true, .flush_interval_s = 30});
  constexpr int kAgents = 8, kBeats = 25;
  std::vector<std::pair<std::string, std::string>> ids;
  for (int i = 0; i < kAgents; ++i) ids.push_back(enrol());
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; ++i) {
    threads.emplace_back([&, i] {
      for (int b = 1; b <= kBeats; ++b) {
        // A new client for each beat makes each heartbeat arrive on a connection of its own.
        httplib::Client c("127.0.0.1", server->port());
        auto r = c.Post("/api/heartbeat", heartbeat(ids[i].first, ids[i].second, b), "application/json");
        if (r && r->status == 200) ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kAgents * kBeats, accepted.load());
  // 8 agents × 25 beats = 200 accepted, yet only 8 states wait: the buffer keeps one state per
  // host, the later replacing the earlier.
  EXPECT_EQ(static_cast<std::size_t>(kAgents), server->heartbeats().pending());
  // stop() flushes the buffer, so each host's last state, scanned 25, is what the database must
  // hold.
  stop();
  std::vector<Host> hs;
  ASSERT_EQ(DbStatus::ok, store.hosts({.by_name = true}, now_s(), &hs));
  ASSERT_EQ(static_cast<std::size_t>(kAgents), hs.size());
  for (const Host& h : hs) EXPECT_EQ(kBeats, h.scanned) << h.install_id;
}

TEST_F(ServerTest, EnrolmentsAreLimitedPerAddressAndPerSecret) {
  // The open door has no secret, so here only the address limit of 2 a minute applies and the
  // third registration gets 429.
  start({.open_enrolment = true, .enrol_per_address = 2, .enrol_per_secret = 1});
  const std::string body = R"({"hostname":"box"})";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(200, post("/api/register", body)->status);
  auto r = post("/api/register", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(429, r->status);
  // Retry-After must be 1 to 30 s, and the reply text repeats the same number, so the expected
  // body is built from the header.
  const int wait = std::atoi(r->get_header_value("Retry-After").c_str());
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 30);
  EXPECT_EQ(R"({"ok":false,"error":"too many enrolments from this address, try again in )" + std::to_string(wait) +
                R"( s"})",
            r->body);
  // start() replaces the server and its thread, so the running one must be stopped first.
  stop();

  // A per-address limit of 0 means none, so only the per-secret limit can refuse; the secrets
  // below have max_uses 0 (no limit), so a refusal is 429 and not "used up".
  start({.enrol_per_address = 0, .enrol_per_secret = 1});
  std::int64_t id = 0;
  for (const char* secret : {"first", "second"})
    ASSERT_EQ(DbStatus::ok, store.add_enrolment(secret_hash(secret), "x", kDefaultGroupId, 1, 0, 0, &id));
  EXPECT_EQ(200, post("/e/first/api/register", body)->status);
  r = post("/e/first/api/register", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(429, r->status);
  EXPECT_NE(std::string::npos, r->body.find("through this enrolment secret")) << r->body;
  // The count is kept per secret: "second" still enrols after "first" hit its limit.
  EXPECT_EQ(200, post("/e/second/api/register", body)->status);
}

// One agent that sends every kind of text that is not UTF-8 in every text
// member, and counters at the top of their range, is enrolled and heard;
// its records hold text; and the heartbeats of another host are written
// as usual all the while.
class ServerEngineTest : public ServerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  ServerEngineTest() : ServerTest(GetParam()) {}
};

TEST_P(ServerEngineTest, OneAgentsBadTextsHoldNoOtherHostUp) {
  start({.open_enrolment = true, .flush_interval_s = 1});
  auto [good, good_token] = enrol();
  const std::string fffd = "\xef\xbf\xbd";
  // Three byte strings that are not UTF-8; each one enrols its own host, used as its name, version
  // and platform.
  const std::string bad[] = {"\xff\xfe", "\xc0\xaf", "\xed\xa0\x80"};
  std::string bad_id;
  for (const std::string& b : bad) {
    const std::string q = "\"" + b + "\"";
    auto r = post("/api/register", "{\"hostname\":" + q + ",\"version\":" + q + ",\"platform\":" + q + "}");
    ASSERT_TRUE(r);
    ASSERT_EQ(200, r->status) << r->body;
    std::vector<JsonMember> m;
    std::string why;
    ASSERT_TRUE(parse_flat_object(r->body, &m, &why));
    const std::string id = m[1].text, token = m[2].text;
    bad_id = id;
    // Two heartbeats per bad host: reports_dropped is first the largest int64, then 1, and scanned
    // exceeds any int64; the host must end with kMaxCounter in both, the cap and add_counters'
    // saturation.
    for (const char* dropped : {"9223372036854775807", "1"}) {
      r = post("/api/heartbeat", R"({"install_id":")" + id + R"(","token":")" + token + "\",\"hostname\":" + q +
                                     ",\"version\":" + q + ",\"platform\":" + q + ",\"last_quick\":" + q +
                                     ",\"last_full\":" + q + ",\"update_state\":" + q + ",\"" + b + "\":" + q +
                                     ",\"scanned\":99999999999999999999,\"reports_dropped\":" + dropped + "}");
      ASSERT_TRUE(r);
      EXPECT_EQ(200, r->status) << r->body;
    }
    r = post("/api/detection", R"({"install_id":")" + id + R"(","token":")" + token + "\",\"threat\":" + q +
                                   ",\"path\":" + q + ",\"action\":" + q + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status) << r->body;
  }
  // The other host beats on; each of its states reaches the database.
  Host seen;
  // Polls every 500 ms, at most 60 times (about 30 s), until the other host's state reaches the
  // database; each beat sends scanned = beat, so 3 means the third beat's state was flushed.
  for (int beat = 1; beat <= 60 && seen.scanned < 3; ++beat) {
    auto r = post("/api/heartbeat", heartbeat(good, good_token, beat));
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<Host> hs;
    ASSERT_EQ(DbStatus::ok, store.hosts({.by_name = true}, now_s(), &hs));
    for (const Host& h : hs) {
      if (h.install_id == good) seen = h;
    }
  }
  EXPECT_GE(seen.scanned, 3) << "the other host's heartbeats were not written";
  stop();
  std::vector<Host> hs;
  ASSERT_EQ(DbStatus::ok, store.hosts({.by_name = true}, now_s(), &hs));
  // The good host plus the three bad ones.
  ASSERT_EQ(4u, hs.size());
  for (const Host& h : hs) {
    // bad_id holds only the last of the three ids, so the text checks below apply to that host
    // alone.
    if (h.install_id != bad_id) continue;
    EXPECT_EQ(fffd + fffd + fffd, h.hostname);
    EXPECT_EQ(fffd + fffd + fffd, h.update_state);
    EXPECT_EQ(kMaxCounter, h.scanned);
    EXPECT_EQ(kMaxCounter, h.reports_dropped);
  }
  std::vector<Detection> ds;
  ASSERT_EQ(DbStatus::ok, store.detections({}, now_s(), &ds));
  // One detection per bad host; detections come newest first, so ds[2] is the one stored first.
  ASSERT_EQ(3u, ds.size());
  EXPECT_EQ(fffd + fffd, ds[2].path);  // the first, of 0xff 0xfe
}

// One instance per engine in servertest::engines(), each named after its engine.
INSTANTIATE_TEST_SUITE_P(Engines, ServerEngineTest, ::testing::ValuesIn(servertest::engines()),
                         [](const auto& info) { return info.param; });

TEST_F(ServerTest, UpdateFilesAreServedAsPublished) {
  start();
  // Nothing is published yet, so even the manifest is 404.
  auto r = client->Get("/updates/manifest-linux.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(404, r->status);
  const std::string sigs = std::string(64, 'b') + " Test.Sample\n";
  dir.write("new.db", sigs);
  std::int64_t version = 0;
  std::string why;
  // Published without a signing key; the first publication gets signature version 1.
  ASSERT_EQ(0, publish_signatures(dir.str() + "/updates", dir.str() + "/new.db", &version, &why)) << why;
  EXPECT_EQ(1, version);
  // Update files are served below an enrolment prefix too.
  r = client->Get("/e/abc/updates/manifest-linux.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  EXPECT_TRUE(r->body.starts_with(R"({"platform":"linux","serial":)")) << r->body;
  // sigs_sha256 is the SHA-256 hex of the file, which secret_hash also gives, and sigs_size its
  // byte count: 64 + 13 = 77 here; the manifest ends in a newline.
  EXPECT_TRUE(r->body.ends_with(R"("sigs_version":1,"sigs_url":"/updates/sigs-1.db","sigs_sha256":")" +
                                secret_hash(sigs) + R"(","sigs_size":)" + std::to_string(sigs.size()) + "}\n"))
      << r->body;
  r = client->Get("/updates/sigs-1.db");
  ASSERT_TRUE(r);
  EXPECT_EQ(sigs, r->body);
  // None of these may be served, whether or not such a file is in the directory.
  for (const char* hidden : {"/updates/.publish.lock", "/updates/..", "/updates/missing.db", "/updates/.current",
                             "/updates/manifest-linux.json.sig"}) {
    r = client->Get(hidden);
    ASSERT_TRUE(r);
    EXPECT_EQ(404, r->status) << hidden;
  }
}

TEST(ServerOptions, TransportRules) {
  struct Case {
    const char* name;
    ServeOptions o;
    bool ok;
  };
  // Plain HTTP off loopback needs insecure_http; TLS needs certificate and key together; open
  // enrolment is refused off loopback even with TLS; the address must be numeric; a port above
  // 65535 and a flush interval above kMaxFlushIntervalS are refused.
  const Case cases[] = {
      {"default", {}, true},
      {"IPv6 loopback", {.listen = "[::1]:8080"}, true},
      {"plain HTTP on the network", {.listen = "0.0.0.0:8080"}, false},
      {"plain HTTP on the network, insisted", {.listen = "0.0.0.0:8080", .insecure_http = true}, true},
      {"TLS on the network", {.listen = "10.1.2.3:443", .tls_cert = "c.pem", .tls_key = "k.pem"}, true},
      {"certificate without key", {.tls_cert = "c.pem"}, false},
      {"open enrolment on the network",
       {.listen = "0.0.0.0:8080", .tls_cert = "c.pem", .tls_key = "k.pem", .open_enrolment = true}, false},
      {"host name", {.listen = "localhost:8080"}, false},
      {"bad port", {.listen = "127.0.0.1:99999"}, false},
      {"flush interval beyond 30 s", {.flush_interval_s = 31}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(c.ok, check_serve_options(c.o, &why)) << why;
  }
}

}  // namespace
