// Alerts out of the built server, as real processes on every database
// engine: webhooks to a receiver on 127.0.0.1, syslog over UDP and TCP to
// a collector in the test, mail to a small SMTP receiver in the test.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fileutil.h"
#include "engine/sha256.h"
#include "fake_server.h"
#include "server/console_store.h"
#include "server/secrets.h"
#include "server/store.h"
#include "server_util.h"
#include "test_util.h"

namespace {

using servertest::ServerProcess;
using servertest::TestDb;
using testutil::FakeReply;
using testutil::FakeServer;
using testutil::RunResult;
using testutil::TempDir;

// Substring test used for the loose checks on bodies, listings and logs below; an empty part
// always matches.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An agent as the server sees it: enrolled over HTTP, then posting
// detections and heartbeats as the agent's own messages are made.
struct FakeAgent {
  // base is the server URL given to enrol; install_id and token come from the register reply and
  // are added to every later post.
  std::string base, install_id, token;

  // Registers under the enrolment secret path and keeps the credentials; false on no reply, on any
  // status but 200, or before any state changes. The name given here is the hostname the server
  // records, which is what alerts carry as host.name.
  bool enrol(const std::string& server, const std::string& secret_path, const std::string& name) {
    base = server;
    httplib::Client c(server);
    nlohmann::json body = {{"hostname", name}, {"version", "1.14.0"}, {"platform", "linux"}};
    auto r = c.Post(secret_path + "/api/register", body.dump(), "application/json");
    if (!r || r->status != 200) return false;
    nlohmann::json j = nlohmann::json::parse(r->body);
    install_id = j["install_id"];
    token = j["token"];
    return true;
  }
  // Takes the body by value so the credentials can be added without touching the caller's JSON;
  // returns 0 when no reply came, so a connection failure also fails the callers' comparisons with
  // 200.
  int post(const std::string& path, nlohmann::json body) const {
    body["install_id"] = install_id;
    body["token"] = token;
    httplib::Client c(base);
    auto r = c.Post(path, body.dump(), "application/json");
    return r ? r->status : 0;
  }
  // Fixed threat name, a hash of 64 'a' characters and the action; the tests check these exact
  // values come back out in webhook, syslog and mail payloads.
  int detection(const std::string& path) const {
    return post("/api/detection", {{"threat", "EICAR-Test-File"},
                                   {"path", path},
                                   {"sha256", std::string(64, 'a')},
                                   {"action", "quarantined"}});
  }
  // The hostname here is always "web-1", whatever name was enrolled; update_state and protection
  // are what the tests vary to raise the update-refused and unprotected events.
  int heartbeat(const std::string& update_state, const std::string& protection) const {
    return post("/api/heartbeat", {{"hostname", "web-1"},
                                   {"version", "1.14.0"},
                                   {"platform", "linux"},
                                   {"sigs_version", 1},
                                   {"scanned", 0},
                                   {"detected", 0},
                                   {"update_state", update_state},
                                   {"protection", protection},
                                   {"protection_reason", "daemon not running"}});
  }
};

// The hex digest is 64 characters plus the terminator, hence 65 bytes; used to recompute the hook
// signature over the exact request body.
std::string hmac_hex(const std::string& key, const std::string& data) {
  char hex[65];
  hmac_sha256_hex(key.data(), key.size(), data.data(), data.size(), hex);
  return hex;
}

// Parameterised by database engine name; each test runs once per engine and is skipped when that
// engine is not available.
class ServerAlerts : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { SKIP_UNLESS_ENGINE(GetParam()); }
  // Only a server still owned by the fixture is stopped here and must exit with 0; tests that stop
  // and reset the server themselves leave nothing for this.
  void TearDown() override {
    if (server) {
      EXPECT_EQ(0, server->stop()) << server->proc.err();
    }
  }
  // The database options for this test's data directory are appended, so admin commands and the
  // running server use the same store; input is fed to the command's stdin, as the user passwords
  // are.
  RunResult admin(std::vector<std::string> args, const std::string& input = "") {
    for (const std::string& o : db.options(data.str())) args.push_back(o);
    return servertest::server_cmd(args, input);
  }
  // A flush interval of 1 is always added before any extra options.
  void start_server(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = db.options(data.str());
    args.insert(args.end(), {"--flush-interval", "1"});
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server->started()) << server->proc.err();
  }
  // Each call adds a new enrolment in the default group; its output is the secret path followed by
  // one newline, which the substr drops.
  std::string secret_path() {
    RunResult r = admin({"enrol", "add", "--group", "default"});
    EXPECT_EQ(0, r.status) << r.err;
    return r.out.substr(0, r.out.size() - 1);
  }
  // Parsed without exceptions, so output that is not JSON gives a discarded value instead of
  // throwing.
  nlohmann::json hooks() {
    RunResult r = admin({"hook", "list", "--json"});
    EXPECT_EQ(0, r.status) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  // The requests the receiver took at /hook, by event id (each checked to
  // carry the same id in its header and its body).
  static std::map<std::string, std::vector<nlohmann::json>> by_id(const FakeServer& receiver) {
    std::map<std::string, std::vector<nlohmann::json>> out;
    for (const auto& r : receiver.requests("/hook")) {
      // A body that is not JSON or has no id is grouped under the empty id, and the header check
      // fails unless the header is empty too.
      nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_EQ(r.header("X-Ruvuvaro-Event-Id"), j.value("id", "")) << r.body;
      out[j.value("id", "")].push_back(j);
    }
    return out;
  }

  TempDir data;
  TestDb db{GetParam()};
  std::unique_ptr<ServerProcess> server;
};

TEST_P(ServerAlerts, EachEventReachesItsHookOnceSignedAndInOrder) {
  FakeServer receiver;
  receiver.on_post("/hook", "{}");
  // Subscribed only to host-missing, which no host becomes in this test, so it must receive
  // nothing.
  FakeServer ignored;
  ignored.on_post("/hook", "{}");
  RunResult r = admin({"hook", "add", receiver.base_url() + "/hook", "--events",
                       "detection,update-refused,unprotected", "--secret", "s3cret"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("hook 1 added\n", r.out);
  // Hook 2; its removal is checked at the end of the test.
  ASSERT_EQ(0, admin({"hook", "add", ignored.base_url() + "/hook", "--events", "host-missing"}).status);
  // Refused: an unknown event, a scheme other than http(s), a user in the URL.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"hook", "add", "http://127.0.0.1/x", "--events", "detection,reboot"},
        {"hook", "add", "file:///etc/passwd", "--events", "detection"},
        {"hook", "add", "http://u:p@127.0.0.1/x", "--events", "detection"}}) {
    // A refused hook gives exit status 2; the message shows the URL and events that were tried.
    EXPECT_EQ(2, admin(bad).status) << bad[2] << " " << bad[4];
  }
  start_server();
  FakeAgent agent;
  ASSERT_TRUE(agent.enrol(server->base_url(), secret_path(), "web-1"));
  constexpr int kDetections = 20;
  for (int i = 0; i < kDetections; ++i) ASSERT_EQ(200, agent.detection("/srv/f" + std::to_string(i)));
  // A refused update and protection lost: told once each, not at every
  // heartbeat that still says so.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(200, agent.heartbeat("signature invalid", "INACTIVE"));
    // Waiting for the first pair of events before the second heartbeat means a repeated alert from
    // the second would show up as extra requests.
    testutil::eventually(5000, [&] { return receiver.requests("/hook").size() >= kDetections + 2u; });
  }

  // 20 detections plus one update-refused and one unprotected: 22 requests expected.
  testutil::eventually(15000, [&] { return receiver.requests("/hook").size() >= kDetections + 2u; });
  ::usleep(1500 * 1000);  // time for anything sent twice to arrive
  const auto requests = receiver.requests("/hook");
  // The count of requests and the count of distinct event ids must both be 22, so no event was
  // sent twice.
  ASSERT_EQ(kDetections + 2u, requests.size());
  EXPECT_EQ(kDetections + 2u, by_id(receiver).size());
  std::vector<std::string> paths, kinds;
  for (const auto& req : requests) {
    // The signature is the hex HMAC-SHA256 of the raw body under the hook's secret, prefixed by
    // "sha256=".
    EXPECT_EQ("sha256=" + hmac_hex("s3cret", req.body), req.header("X-Ruvuvaro-Signature"));
    const nlohmann::json j = nlohmann::json::parse(req.body);
    EXPECT_EQ(j["event"], req.header("X-Ruvuvaro-Event"));
    EXPECT_EQ(agent.install_id, j["host.id"]);
    EXPECT_EQ("web-1", j["host.name"]);
    kinds.push_back(j["event"]);
    if (j["event"] == "detection") {
      paths.push_back(j["file.path"]);
      EXPECT_EQ("EICAR-Test-File", j["rule.name"]);
      EXPECT_EQ(std::string(64, 'a'), j["file.hash.sha256"]);
      EXPECT_EQ("quarantined", j["event.action"]);
    }
  }
  // Detections arrive in the order they were posted: the i-th detection seen carries /srv/fi.
  for (int i = 0; i < kDetections; ++i) EXPECT_EQ("/srv/f" + std::to_string(i), paths.at(i));
  // The two heartbeat events come last, in either order, which is why they are compared as
  // multisets.
  EXPECT_EQ(std::multiset<std::string>({"update-refused", "unprotected"}),
            std::multiset<std::string>(kinds.end() - 2, kinds.end()));
  EXPECT_TRUE(ignored.requests("/hook").empty());

  const nlohmann::json list = hooks();
  ASSERT_EQ(2u, list.size()) << list;
  // Hook 1 comes first in the listing: nothing left queued, all 22 delivered, and marked signed
  // because it has a secret.
  EXPECT_EQ("ok", list[0]["state"]);
  EXPECT_EQ(0, list[0]["queued"]);
  EXPECT_EQ(kDetections + 2, list[0]["delivered"]);
  EXPECT_EQ(true, list[0]["signed"]);

  r = admin({"hook", "remove", "2"});
  EXPECT_EQ(0, r.status) << r.err;
  // Removing an id that no longer exists gives exit status 1.
  EXPECT_EQ(1, admin({"hook", "remove", "2"}).status);
  EXPECT_EQ(1u, hooks().size());
}

TEST_P(ServerAlerts, AFailingHookIsShownFailingKeepsItsEventsAndRecovers) {
  FakeServer receiver;
  // Every delivery gets status 500, so the events stay queued.
  receiver.on_post("/hook", "{}", 500);
  ASSERT_EQ(0, admin({"hook", "add", receiver.base_url() + "/hook", "--events", "detection"}).status);
  start_server();
  FakeAgent agent;
  ASSERT_TRUE(agent.enrol(server->base_url(), secret_path(), "web-1"));
  ASSERT_EQ(200, agent.detection("/srv/first"));
  ASSERT_EQ(200, agent.detection("/srv/second"));

  nlohmann::json list;
  // Polls the listing until the hook is reported failing, for up to 20 seconds.
  ASSERT_TRUE(testutil::eventually(20000, [&] {
    list = hooks();
    return list.size() == 1 && list[0]["state"] == "failing";
  })) << list;
  // Both detections are still held, with the last error and a nonzero time the failures began.
  EXPECT_EQ(2, list[0]["queued"]);
  EXPECT_EQ("HTTP status 500", list[0]["last_error"]);
  EXPECT_NE(0, list[0]["failing_since"]);
  // Retried, always the first event first.
  for (const auto& req : receiver.requests("/hook")) EXPECT_TRUE(has(req.body, "/srv/first")) << req.body;
  EXPECT_TRUE(has(admin({"hook", "list"}).out, "failing"));

  // Old attempts are dropped and the receiver now answers 200, so the requests that follow are
  // only the deliveries after recovery.
  receiver.clear_requests();
  receiver.on_post("/hook", "{}");
  ASSERT_TRUE(testutil::eventually(30000, [&] { return receiver.requests("/hook").size() >= 2; }));
  const auto got = receiver.requests("/hook");
  EXPECT_TRUE(has(got[0].body, "/srv/first"));
  EXPECT_TRUE(has(got[1].body, "/srv/second"));
  // After recovery the hook returns to ok with nothing queued.
  ASSERT_TRUE(testutil::eventually(5000, [&] {
    list = hooks();
    return list[0]["state"] == "ok" && list[0]["queued"] == 0;
  })) << list;
}

// The console's alerts page: an admin sees each hook's state and adds and
// removes hooks; a viewer gets neither the page nor its forms.
TEST_P(ServerAlerts, TheConsoleShowsHooksToAdminsWhoAddAndRemoveThem) {
  FakeServer receiver;
  receiver.on_post("/hook", "{}", 500);
  ASSERT_EQ(0, admin({"hook", "add", receiver.base_url() + "/hook", "--events", "detection"}).status);
  // The password is read from stdin, ended by a newline.
  ASSERT_EQ(0, admin({"user", "add", "ada", "--role", "admin"}, "ada-password-1\n").status);
  ASSERT_EQ(0, admin({"user", "add", "bob", "--role", "viewer"}, "bob-password-1\n").status);
  start_server();
  FakeAgent agent;
  ASSERT_TRUE(agent.enrol(server->base_url(), secret_path(), "web-1"));
  ASSERT_EQ(200, agent.detection("/srv/x"));
  ASSERT_TRUE(testutil::eventually(20000, [&] { return hooks()[0]["state"] == "failing"; }));

  const std::string console = server->console_url();
  // Logs in through the form with an Origin matching the console and returns only the name=value
  // part of Set-Cookie (before the first ';'), or an empty string when there was no reply.
  auto login = [&](const std::string& name) {
    httplib::Client c(console);
    auto r = c.Post("/login", {{"Origin", console}}, "name=" + name + "&password=" + name + "-password-1",
                    "application/x-www-form-urlencoded");
    const std::string set = r ? r->get_header_value("Set-Cookie") : "";
    return set.substr(0, set.find(';'));
  };
  const std::string ada = login("ada"), bob = login("bob");
  httplib::Client c(console);
  auto page = c.Get("/alerts", {{"Cookie", ada}});
  ASSERT_TRUE(page);
  ASSERT_EQ(200, page->status);
  EXPECT_TRUE(has(page->body, receiver.base_url() + "/hook")) << page->body;
  EXPECT_TRUE(has(page->body, "failing")) << page->body;
  EXPECT_TRUE(has(page->body, "HTTP status 500")) << page->body;
  std::smatch m;
  // The page's form carries a CSRF token in a hidden field; it is taken from the admin's page and
  // used for every later form post.
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"re(name="csrf" value="([^"]+)")re")));
  const std::string csrf = m[1];
  auto bob_page = c.Get("/alerts", {{"Cookie", bob}});
  ASSERT_TRUE(bob_page);
  // A viewer is refused the page itself.
  EXPECT_EQ(403, bob_page->status);

  const httplib::Headers headers = {{"Cookie", ada}, {"Origin", console}};
  const char* form = "application/x-www-form-urlencoded";
  auto r = c.Post("/alerts/add", headers,
                  "csrf=" + csrf + "&url=https%3A%2F%2Fsiem.example.org%2Fin&event_unprotected=1", form);
  ASSERT_TRUE(r);
  EXPECT_EQ(303, r->status) << r->body;
  // An ftp URL is refused with 400 and adds no hook, as the count of 2 below shows.
  r = c.Post("/alerts/add", headers, "csrf=" + csrf + "&url=ftp%3A%2F%2Fx&event_detection=1", form);
  ASSERT_TRUE(r);
  EXPECT_EQ(400, r->status);
  nlohmann::json list = hooks();
  ASSERT_EQ(2u, list.size()) << list;
  // The new hook is listed second and subscribes only to the ticked event.
  EXPECT_EQ(nlohmann::json::array({"unprotected"}), list[1]["events"]);
  r = c.Post("/alerts/remove", headers, "csrf=" + csrf + "&id=" + std::to_string(list[1]["id"].get<int>()), form);
  ASSERT_TRUE(r);
  EXPECT_EQ(303, r->status);
  EXPECT_EQ(1u, hooks().size());
  // Even with a valid CSRF token, the viewer's session gets 403 and the hook stays.
  r = c.Post("/alerts/remove", {{"Cookie", bob}, {"Origin", console}}, "csrf=" + csrf + "&id=1", form);
  ASSERT_TRUE(r);
  EXPECT_EQ(403, r->status);
  EXPECT_EQ(1u, hooks().size());

  // The API: the same for an admin's token, nothing for an operator's.
  std::map<Role, std::string> tokens;
  {
    // Opens the store directly: for SQLite the server.db file in the data directory, otherwise the
    // test database URL.
    Store fleet(GetParam() == "sqlite" ? "sqlite:" + data.str() + "/server.db" : db.url(), 1);
    for (Role role : {Role::operator_, Role::admin}) {
      // Each token is "ruv_" plus 32 random characters; only its hash and its last 8 characters
      // are stored.
      const std::string token = "ruv_" + random_secret(32);
      ApiToken t{.name = role_name(role), .tail = token.substr(token.size() - 8), .role = role};
      std::int64_t id = 0;
      ASSERT_EQ(DbStatus::ok, ConsoleStore(fleet).add_token(t, secret_hash(token), 1, &id));
      tokens[role] = token;
    }
  }
  // GET when the body is empty, otherwise a JSON POST; the result is "STATUS BODY" or "no reply",
  // so one string serves both the checks and the failure messages.
  auto api = [&](Role role, const std::string& path, const std::string& body) {
    const httplib::Headers auth = {{"Authorization", "Bearer " + tokens[role]}};
    auto res = body.empty() ? c.Get("/api/v1" + path, auth) : c.Post("/api/v1" + path, auth, body, "application/json");
    return res ? std::to_string(res->status) + " " + res->body : std::string("no reply");
  };
  EXPECT_TRUE(api(Role::operator_, "/hooks", "").starts_with("403 ")) << api(Role::operator_, "/hooks", "");
  const std::string listed = api(Role::admin, "/hooks", "");
  EXPECT_TRUE(listed.starts_with("200 ") && has(listed, R"("state":"failing")")) << listed;
  const std::string added = api(Role::admin, "/hooks", R"({"url":"http://127.0.0.1:9/x","events":["detection"]})");
  ASSERT_TRUE(added.starts_with("201 ")) << added;
  // substr(4) skips the "201 " prefix to reach the JSON with the new hook's id.
  const std::string id = std::to_string(nlohmann::json::parse(added.substr(4))["id"].get<int>());
  EXPECT_EQ(2u, hooks().size());
  // An unknown event name is refused with 400.
  EXPECT_TRUE(api(Role::admin, "/hooks", R"({"url":"http://127.0.0.1:9/x","events":["boot"]})").starts_with("400 "));
  EXPECT_TRUE(api(Role::operator_, "/hooks/" + id + "/remove", "{}").starts_with("403 "));
  EXPECT_EQ(R"(200 {"ok":true})", api(Role::admin, "/hooks/" + id + "/remove", "{}"));
  // The same id once removed gives 404.
  EXPECT_TRUE(api(Role::admin, "/hooks/" + id + "/remove", "{}").starts_with("404 "));
}

// Events written but not delivered when the server is killed go out from
// the next server; a host that became missing meanwhile is reported once.
TEST_P(ServerAlerts, AServerKilledMidRunLosesNoEvent) {
  FakeServer receiver;
  // Answering 503 keeps the ten detections queued in the database while this first server runs.
  receiver.on_post("/hook", "{}", 503);
  ASSERT_EQ(0, admin({"hook", "add", receiver.base_url() + "/hook", "--events", "detection,host-missing"}).status);
  start_server();
  FakeAgent agent;
  ASSERT_TRUE(agent.enrol(server->base_url(), secret_path(), "web-1"));
  constexpr int kDetections = 10;
  for (int i = 0; i < kDetections; ++i) ASSERT_EQ(200, agent.detection("/srv/k" + std::to_string(i)));
  server->proc.signal(SIGKILL);
  // The killed process is expected to report 128 plus the signal number.
  EXPECT_EQ(128 + SIGKILL, server->proc.wait_exit(10000));
  // Resetting here keeps TearDown from trying to stop the killed process.
  server.reset();
  {
    // The host last heard from 40 days ago: missing in the default group.
    Store store(GetParam() == "sqlite" ? "sqlite:" + data.str() + "/server.db" : db.url(), 1);
    DbPool::Lease conn = store.pool().acquire();
    ASSERT_TRUE(conn);
    // Sets last_seen on every host row, which here is only the one enrolled host.
    ASSERT_TRUE(conn->exec("UPDATE hosts SET last_seen = $1", {now_s() - 40 * 86400}).ok());
  }
  receiver.on_post("/hook", "{}");
  start_server();
  // Counts distinct event ids, so copies of the same event count once: 10 detections plus 1
  // host-missing.
  ASSERT_TRUE(testutil::eventually(30000, [&] { return by_id(receiver).size() >= kDetections + 1u; }));
  ::usleep(1500 * 1000);
  std::set<std::string> paths;
  int missing = 0;
  // Only the first copy of each id is read; the path set and the missing count therefore count
  // distinct events.
  for (const auto& [id, copies] : by_id(receiver)) {
    const nlohmann::json& j = copies[0];
    if (j["event"] == "detection") paths.insert(j["file.path"].get<std::string>());
    if (j["event"] == "host-missing") ++missing;
  }
  EXPECT_EQ(static_cast<std::size_t>(kDetections), paths.size());
  EXPECT_EQ(1, missing);
}

// Two servers on one PostgreSQL database deliver one hook: the lease lets
// one at a time send, so nothing goes twice and the order holds.
TEST_P(ServerAlerts, TwoServersOnOneDatabaseNeverSendAnEventTwice) {
  // Runs only on PostgreSQL; on other engines it is skipped.
  if (GetParam() != "postgresql") GTEST_SKIP() << "one process owns a SQLite database";
  FakeServer receiver;
  receiver.on_post("/hook", "{}");
  ASSERT_EQ(0, admin({"hook", "add", receiver.base_url() + "/hook", "--events", "detection"}).status);
  start_server();
  // The second server gets only the database options, without the flush interval that start_server
  // adds.
  std::vector<std::string> args = db.options(data.str());
  ServerProcess second(args);
  ASSERT_TRUE(second.started()) << second.proc.err();
  FakeAgent a, b;
  ASSERT_TRUE(a.enrol(server->base_url(), secret_path(), "web-1"));
  // Each agent is enrolled with its own new secret path, one on each server.
  ASSERT_TRUE(b.enrol(second.base_url(), secret_path(), "web-2"));
  constexpr int kEach = 30;
  // Posts alternate between the two servers so both queue events at the same time.
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(200, a.detection("/srv/a" + std::to_string(i)));
    ASSERT_EQ(200, b.detection("/srv/b" + std::to_string(i)));
  }
  // 30 from each agent: 60 requests in all.
  ASSERT_TRUE(testutil::eventually(20000, [&] { return receiver.requests("/hook").size() >= 2u * kEach; }));
  ::usleep(2500 * 1000);
  const auto got = receiver.requests("/hook");
  EXPECT_EQ(2u * kEach, got.size());
  EXPECT_EQ(2u * kEach, by_id(receiver).size());
  // In the order the database took them: each agent's own in its order.
  std::vector<std::string> from_a, from_b;
  for (const auto& req : got) {
    const std::string path = nlohmann::json::parse(req.body)["file.path"];
    (path.starts_with("/srv/a") ? from_a : from_b).push_back(path);
  }
  // Only each agent's own order is checked; how the two agents' events interleave is not.
  for (const auto& [name, paths] : {std::pair{"/srv/a", from_a}, std::pair{"/srv/b", from_b}}) {
    ASSERT_EQ(static_cast<std::size_t>(kEach), paths.size());
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(name + std::to_string(i), paths[i]);
  }
  EXPECT_EQ(0, second.stop()) << second.proc.err();
}

// A socket bound to a free port of 127.0.0.1 (listening, for TCP).
Fd loopback_socket(bool tcp, int* port) {
  Fd fd(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  if (tcp) ::listen(fd.get(), 4);
  return fd;
}

// A collector of syslog messages over UDP, TCP or TLS on 127.0.0.1 (TLS
// with the certificate and key given).
class Collector {
 public:
  enum class Transport { udp, tcp, tls };
  // The socket is bound in the member initialiser, before the body; for TLS the certificate chain
  // and key are loaded, and a failure records a test failure without aborting construction.
  explicit Collector(Transport t, const std::string& cert = "", const std::string& key = "")
      : transport_(t), fd_(loopback_socket(t != Transport::udp, &port_)) {
    if (t != Transport::tls) return;
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "the collector's TLS context";
    }
  }
  // Plain UDP or TCP without certificates, as the UDP/TCP syslog test uses it.
  explicit Collector(bool tcp) : Collector(tcp ? Transport::tcp : Transport::udp) {}
  int port() const { return port_; }
  // The next message (unframed), "" after `ms` without one or when the
  // connection (or its handshake) fails.
  std::string next(int ms) {
    // For UDP each datagram is one whole message, read up to 65536 bytes.
    if (transport_ == Transport::udp) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return "";
      char buf[65536];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }
    // The first stream call accepts the one sender; later calls read on that same connection.
    if (!conn_ && !accept(ms)) return "";
    // Octet counting: "LEN SP MSG".
    for (;;) {
      // With "5 hello3 abc" buffered, the first call returns "hello" and leaves "3 abc" for the
      // next; stoul throws if the text before the space is not a number.
      const std::size_t sp = stream_.find(' ');
      if (sp != std::string::npos) {
        const std::size_t len = std::stoul(stream_.substr(0, sp));
        if (stream_.size() >= sp + 1 + len) {
          std::string msg = stream_.substr(sp + 1, len);
          stream_.erase(0, sp + 1 + len);
          return msg;
        }
      }
      // OpenSSL can hold decrypted bytes that poll on the socket does not see, so poll only when
      // none are pending.
      if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
        pollfd p{conn_.get(), POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return "";
      }
      char buf[65536];
      const int n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof buf)
                         : static_cast<int>(::recv(conn_.get(), buf, sizeof buf, 0));
      // A closed connection or a read error gives "", and the connection stays set for the next
      // call.
      if (n <= 0) return "";
      stream_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  // Deleters so the unique_ptrs below free the OpenSSL objects with their own free functions.
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  // The sender's connection, and for TLS its handshake (bounded by a
  // receive time limit on the socket).
  bool accept(int ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    conn_.reset(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn_ || transport_ != Transport::tls) return static_cast<bool>(conn_);
    // Milliseconds to a timeval: 15000 gives 15 seconds, 2500 gives 2 seconds and 500000
    // microseconds.
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(conn_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_.reset(SSL_new(ctx_.get()));
    if (ssl_ && SSL_set_fd(ssl_.get(), conn_.get()) == 1 && SSL_accept(ssl_.get()) == 1) return true;
    // After a failed handshake both are dropped, so a later call accepts a new connection.
    ssl_.reset();
    conn_.reset();
    return false;
  }

  // Set once in the constructor; chooses between datagram reads and framed stream reads.
  Transport transport_;
  int port_ = 0;
  Fd fd_, conn_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // Bytes received on the stream but not yet returned as whole messages.
  std::string stream_;
};

TEST_P(ServerAlerts, SyslogGetsRfc5424MessagesOverUdpAndTcp) {
  // The same test runs twice, first over UDP, then over TCP, each with its own collector and
  // server on the same database.
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    Collector collector(tcp);
    start_server({"--syslog", std::string(tcp ? "tcp" : "udp") + "://127.0.0.1:" + std::to_string(collector.port())});
    FakeAgent agent;
    ASSERT_TRUE(agent.enrol(server->base_url(), secret_path(), "web-1"));
    ASSERT_EQ(200, agent.detection("/srv/a b"));
    ASSERT_EQ(200, agent.detection("/srv/second"));
    for (const char* path : {"/srv/a b", "/srv/second"}) {
      // Messages are expected in posting order, each within 15 seconds.
      const std::string msg = collector.next(15000);
      // <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID SD MSG
      std::smatch m;
      // Groups: 1 PRI, 2 UTC timestamp to the second, 3 hostname, 4 numeric process id, 5 message
      // id; the structured data is "-", and group 6 is the JSON.
      ASSERT_TRUE(std::regex_match(msg, m,
                                   std::regex(R"(<(\d+)>1 (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (\S+) )"
                                              R"(ruvuvaro-server (\d+) (detection) - (\{.*\}))")))
          << msg;
      // PRI is facility times 8 plus severity, so facility 13 with severity 2 gives 106.
      EXPECT_EQ(13 * 8 + 2, std::stoi(m[1]));
      const nlohmann::json j = nlohmann::json::parse(m[6].str());
      EXPECT_EQ(path, j["file.path"]);
      EXPECT_EQ("web-1", j["host.name"]);
      EXPECT_EQ(agent.install_id, j["host.id"]);
      EXPECT_EQ("EICAR-Test-File", j["rule.name"]);
      EXPECT_EQ(std::string(64, 'a'), j["file.hash.sha256"]);
      EXPECT_EQ("quarantined", j["event.action"]);
      EXPECT_EQ("alert", j["event.kind"]);
      EXPECT_TRUE(j.contains("@timestamp"));
    }
    EXPECT_EQ(0, server->stop()) << server->proc.err();
    // Reset so the next round's start_server makes a new server and TearDown has none left to
    // stop.
    server.reset();
  }
}

// Over TLS the collector's certificate is checked against the trusted
// ones (here through OpenSSL's SSL_CERT_FILE): a trusted collector gets the
// messages; an untrusted one gets none, and the server says why.
TEST_P(ServerAlerts, SyslogOverTlsReachesOnlyATrustedCollector) {
  TempDir certs;
  std::string cert, key;
  // One self-made certificate and key serve the collector in both rounds.
  testutil::make_certificate(certs.str(), &cert, &key);
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    Collector collector(Collector::Transport::tls, cert, key);
    // Set only around start_server, so only the server started in the trusted round inherits it.
    if (trusted) ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    start_server({"--syslog", "tls://127.0.0.1:" + std::to_string(collector.port())});
    ::unsetenv("SSL_CERT_FILE");
    FakeAgent agent;
    ASSERT_TRUE(agent.enrol(server->base_url(), secret_path(), "web-1"));
    ASSERT_EQ(200, agent.detection("/srv/over tls"));
    // A shorter wait in the untrusted round, where no message is expected at all.
    const std::string msg = collector.next(trusted ? 15000 : 3000);
    if (trusted) {
      ASSERT_TRUE(has(msg, " ruvuvaro-server ") && has(msg, "{")) << msg;
      // The JSON payload starts at the message's first '{'.
      EXPECT_EQ("/srv/over tls", nlohmann::json::parse(msg.substr(msg.find('{')))["file.path"]) << msg;
    } else {
      EXPECT_EQ("", msg);
      EXPECT_TRUE(testutil::eventually(15000, [&] {
        return has(server->proc.err(), "alerts: syslog: TLS handshake with 127.0.0.1 failed");
      })) << server->proc.err();
    }
    EXPECT_EQ(0, server->stop()) << server->proc.err();
    server.reset();
  }
}

// Just enough SMTP to take mail: greets, says yes to each command, keeps
// what comes between DATA and the lone dot.
class SmtpReceiver {
 public:
  // The listener is bound before the thread starts, so port() is valid as soon as construction
  // ends.
  SmtpReceiver() : listener_(loopback_socket(true, &port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  // The serving loops poll every 100 ms, so they see stop_ within about that long and join
  // returns.
  ~SmtpReceiver() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  // Copies taken under the lock, because the serving thread appends while tests read.
  std::vector<std::string> mails() {
    std::lock_guard<std::mutex> lock(mu_);
    return mails_;
  }
  std::vector<std::string> recipients() {
    std::lock_guard<std::mutex> lock(mu_);
    return rcpt_;
  }

 private:
  // One session at a time: a second connection waits until the first ends.
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c) session(c.get());
    }
  }
  // The write result is ignored; a short write is not retried.
  static void say(int fd, const std::string& s) { (void)!::write(fd, s.data(), s.size()); }
  // Commands are read as CRLF-ended lines; inside DATA each line is kept with a "\n" until the
  // lone ".".
  void session(int fd) {
    say(fd, "220 test ESMTP\r\n");
    std::string in, mail;
    bool data = false;
    while (!stop_) {
      const std::size_t eol = in.find("\r\n");
      if (eol == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const std::string line = in.substr(0, eol);
      in.erase(0, eol + 2);
      if (data) {
        if (line == ".") {
          data = false;
          std::lock_guard<std::mutex> lock(mu_);
          mails_.push_back(mail);
          say(fd, "250 queued\r\n");
        } else {
          mail += line + "\n";
        }
      } else if (line.starts_with("EHLO") || line.starts_with("HELO")) {
        say(fd, "250 test\r\n");
      } else if (line.starts_with("RCPT TO:")) {
        std::lock_guard<std::mutex> lock(mu_);
        rcpt_.push_back(line.substr(8));
        say(fd, "250 ok\r\n");
      } else if (line == "DATA") {
        data = true;
        mail.clear();
        say(fd, "354 go on\r\n");
      } else if (line == "QUIT") {
        say(fd, "221 bye\r\n");
        return;
      } else {
        // Any other command, such as MAIL FROM, is answered with 250.
        say(fd, "250 ok\r\n");
      }
    }
  }
  int port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> mails_, rcpt_;
};

TEST_P(ServerAlerts, MailGoesThroughTheRelay) {
  SmtpReceiver relay;
  start_server({"--smtp", "smtp://127.0.0.1:" + std::to_string(relay.port()), "--mail-from", "alerts@example.org",
                "--mail-to", "a@example.org,b@example.org"});
  FakeAgent agent;
  // A hostname holding CR LF and a header line, to check how it reaches the mail's headers.
  ASSERT_TRUE(agent.enrol(server->base_url(), secret_path(), "web\r\nBcc: x@evil.example"));
  ASSERT_EQ(200, agent.detection("/srv/mailed"));
  ASSERT_TRUE(testutil::eventually(15000, [&] { return !relay.mails().empty(); }));
  const std::string mail = relay.mails()[0];
  // The CR and LF each appear as one space in the subject, hence the two spaces before "Bcc".
  EXPECT_TRUE(has(mail, "Subject: ruvuvaro: EICAR-Test-File found in /srv/mailed on web  Bcc: x@evil.example"))
      << mail;
  // No line of the mail may begin with a Bcc header.
  EXPECT_FALSE(has(mail, "\nBcc:")) << mail;
  EXPECT_TRUE(has(mail, R"("file.path":"/srv/mailed")")) << mail;
  // Exactly the two --mail-to addresses, in order and in angle brackets; the name's Bcc text adds
  // no recipient.
  EXPECT_EQ(std::vector<std::string>({"<a@example.org>", "<b@example.org>"}), relay.recipients());
}

// One instance per engine from servertest::engines(), named after the engine.
INSTANTIATE_TEST_SUITE_P(Engines, ServerAlerts, ::testing::ValuesIn(servertest::engines()),
                         [](const auto& info) { return info.param; });

}  // namespace
