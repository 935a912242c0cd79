// The console in this process: a real ConsoleServer on 127.0.0.1 over a
// real SQLite database (and PostgreSQL for the API's calls, when the suite
// runs one), asked by a real HTTP client. The JSON API's calls
// with their roles and refusals, the pages' gate (login, throttle, CSRF,
// Origin, roles, time-outs), and the encoders.
#include "server/command_store.h"
#include "server/console.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <thread>

#include "server/console_store.h"
#include "server/console_views.h"
#include "server/html.h"
#include "server/password.h"
#include "server/secrets.h"
#include "server_util.h"

namespace {

using nlohmann::json;

// A fixture shared by the console tests. Each test gets its own test database, migrated in SetUp,
// with three users (one per role) and a group named strict. Helpers start a ConsoleServer on a
// free loopback port and talk to it two ways: as an API client with a bearer token, or as a
// browser with a session cookie, a CSRF token and an Origin. start() must run before any helper
// that builds a client, because client() reads server->port().
class ConsoleTest : public ::testing::Test {
 protected:
  // The engine name picks the database. Plain TEST_F tests take the default and run only on
  // SQLite, while ConsoleApiTest passes each engine in turn.
  explicit ConsoleTest(const std::string& engine = "sqlite") : db(engine), fleet(db.url(), 8) {}
  void SetUp() override {
    int applied = 0;
    std::string why;
    // Migrations must succeed before any user, group or host is written; `why` carries the store's
    // reason into the failure message.
    ASSERT_EQ(DbStatus::ok, fleet.migrate(&applied, &why)) << why;
    // Wall-clock seconds. Every seeded time, expiry and seen time below is an offset from this
    // value.
    now = static_cast<std::int64_t>(std::time(nullptr));
    for (auto [name, role] : {std::pair{"ada", Role::admin}, {"otto", Role::operator_}, {"vera", Role::viewer}}) {
      bool exists = false;
      // Each password is the name plus "-password", e.g. "vera-password", which is what the login
      // helpers later send. The `exists` result is not checked.
      ASSERT_EQ(DbStatus::ok, store.add_user(name, role, password_hash(std::string(name) + "-password"), now, &exists));
    }
    // The strict group starts with realtime off and scan_hours 1. Later tests read those values
    // back to see whether a refused change left the group untouched.
    ASSERT_EQ(DbStatus::ok, fleet.add_group("strict", GroupChange{false, 1, {}, {}}, now));
  }
  void TearDown() override {
    if (server) {
      // stop() comes first so that run() on the serving thread can return and the join can finish.
      server->stop();
      serving.join();
    }
  }
  void start(ConsoleOptions o = {}) {
    // Port 0 lets the system pick a free port whatever the caller passed, so tests never collide
    // on a fixed port; the chosen port is read back through port().
    o.listen = "127.0.0.1:0";
    server = std::make_unique<ConsoleServer>(fleet, o);
    std::string why;
    // Binding happens on the test thread, before the serving thread starts. A bind failure
    // therefore fails the test at once, and port() is known before any client connects.
    ASSERT_TRUE(server->bind(&why)) << why;
    serving = std::thread([this] { server->run(); });
    // The Origin the login and form helpers send. Tests that pass another value, or none, use this
    // exact value as the same-origin baseline.
    origin = "http://127.0.0.1:" + std::to_string(server->port());
  }
  // A client; its connections come from the loopback address `from`.
  httplib::Client client(const std::string& from = "") {
    // Each call makes a fresh client, so no connection carries over between requests, and the only
    // cookies sent are those a test passes as a header.
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(10, 0);
    if (!from.empty()) c.set_interface(from);
    return c;
  }
  // A token of `role`, expiring at `expires_at` (0: never).
  std::string token(Role role, std::int64_t expires_at = 0) {
    // Only the hash of this text and its last eight characters reach the store; the returned
    // string is the test's only copy of the full token.
    const std::string t = "ruv_" + random_secret(32);
    ApiToken a;
    // This name, e.g. "admin-token", is what the audit log later shows as the actor
    // "token:admin-token".
    a.name = std::string(role_name(role)) + "-token";
    a.tail = t.substr(t.size() - 8);
    a.role = role;
    a.created_at = now;
    a.expires_at = expires_at;
    std::int64_t id = 0;
    EXPECT_EQ(DbStatus::ok, store.add_token(a, secret_hash(t), 1, &id));
    // Remembered so a test can revoke the token it has just made; each call overwrites it.
    last_token_id = id;
    return t;
  }
  // Enrols `n` hosts named host-0000 ... with last_seen one second apart.
  void seed_hosts(int n) {
    std::vector<HostState> states;
    for (int i = 0; i < n; ++i) {
      NewHost h;
      h.install_id = random_install_id();
      h.token_hash = secret_hash("t");
      char name[32];
      std::snprintf(name, sizeof name, "host-%04d", i);
      h.hostname = name;
      h.address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      // One host in three runs 1.13.0: for 230 hosts that is i = 0, 3, ..., 228, which is 77
      // hosts.
      h.version = i % 3 == 0 ? "1.13.0" : "1.14.0";
      h.platform = "linux";
      h.now = now - 5000 + i;
      DbStatus st;
      // These hosts end up outside strict; the group=strict filter later counts none of them.
      ASSERT_EQ(EnrolOutcome::enrolled, fleet.enrol_host(h, std::nullopt, &st));
      // Install ids are kept in creation order, so ids[i] is host-000i for i < 10; for example,
      // ids[7] is host-0007.
      ids.push_back(h.install_id);
      // Every fourth host last called in an hour ago: offline.
      HostState s;
      s.install_id = h.install_id;
      s.hostname = h.hostname;
      s.address = h.address;
      s.version = h.version;
      // For 230 hosts the offline ones are i = 0, 4, ..., 228, which is 58 hosts. Online hosts
      // fall within the last 100 seconds and offline ones about an hour back, so every offline
      // host is older than every online one.
      s.seen_at = i % 4 == 0 ? now - 3600 + i : now - 100 + i % 50;
      states.push_back(s);
    }
    // One write after the loop gives each host the seen time and address set above.
    ASSERT_EQ(DbStatus::ok, fleet.write_states(states));
  }
  // Fails the test unless both the status and the JSON content type match. Passing false as the
  // third argument turns off parse exceptions, so a bad body yields a discarded value instead of
  // throwing; a missing response yields an empty json.
  json get_json(const std::string& path, const std::string& tok, int want_status) {
    auto c = client();
    auto r = c.Get(path.c_str(), {{"Authorization", "Bearer " + tok}});
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(want_status, r->status) << path << ": " << r->body;
    EXPECT_EQ("application/json", r->get_header_value("Content-Type"));
    return json::parse(r->body, nullptr, false);
  }
  // The raw result is returned so a test can read the status and body itself; unlike get_json, no
  // content type is checked.
  httplib::Result post_json(const std::string& path, const std::string& tok, const std::string& body) {
    auto c = client();
    return c.Post(path.c_str(), {{"Authorization", "Bearer " + tok}}, body, "application/json");
  }
  // Logs in; the session cookie ("name=value") or "" with the status in `status`.
  std::string login(const std::string& name, const std::string& password, int* status = nullptr,
                    const std::string& from = "") {
    // Fields are not URL-encoded. That works only because the test names and passwords contain no
    // &, = or %.
    auto c = client(from);
    auto r = c.Post("/login", {{"Origin", origin}}, "name=" + name + "&password=" + password,
                    "application/x-www-form-urlencoded");
    // When no response arrives, *status keeps whatever the caller set.
    if (!r) return "";
    if (status) *status = r->status;
    const std::string set = r->get_header_value("Set-Cookie");
    // Everything before the first ';' is the "name=value" pair a later Cookie header needs;
    // without a Set-Cookie header the empty string stays empty.
    return set.substr(0, set.find(';'));
  }
  // The CSRF token on a page the cookie can read.
  std::string csrf(const std::string& cookie) {
    auto c = client();
    // The home page carries a hidden csrf input for the session. If the page holds no such marker,
    // for example when the cookie is refused, the result is "".
    auto r = c.Get("/", {{"Cookie", cookie}});
    const std::string marker = "name=\"csrf\" value=\"";
    const std::size_t at = r ? r->body.find(marker) : std::string::npos;
    if (at == std::string::npos) return "";
    const std::size_t from = at + marker.size();
    // Reads up to the next double quote after the marker, which is the end of the attribute's
    // value.
    return r->body.substr(from, r->body.find('"', from) - from);
  }
  int post_form(const std::string& path, const std::string& cookie, const std::string& body,
                const std::string& with_origin) {
    auto c = client();
    httplib::Headers h{{"Cookie", cookie}};
    // An empty with_origin sends no Origin header at all, which is one of the cases the gate must
    // refuse.
    if (!with_origin.empty()) h.emplace("Origin", with_origin);
    auto r = c.Post(path.c_str(), h, body, "application/x-www-form-urlencoded");
    // -1 marks a request that got no response, a status no server sends.
    return r ? r->status : -1;
  }
  Group group(const std::string& name) {
    Group g;
    bool found = false;
    // `found` is not checked, so an unknown name returns a default Group; call this only with
    // names known to exist.
    EXPECT_EQ(DbStatus::ok, fleet.group_by_name(name, &g, &found));
    return g;
  }
  std::vector<AuditEntry> audit_log() {
    std::vector<AuditEntry> out;
    // Tests read the result newest first; after a logout, the front entry is that logout.
    EXPECT_EQ(DbStatus::ok, store.audit_log(0, 100, &out));
    return out;
  }

  // Declaration order matters. fleet opens db.url(), and store is built from fleet, so these three
  // members must stay in this order.
  servertest::TestDb db;
  Store fleet;
  ConsoleStore store{fleet};
  std::int64_t now = 0;
  std::vector<std::string> ids;
  std::int64_t last_token_id = 0;
  // Null until start(). TearDown stops and joins only when a server was started.
  std::unique_ptr<ConsoleServer> server;
  std::thread serving;
  std::string origin;
};

// The JSON API on each database engine.
class ConsoleApiTest : public ConsoleTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The parameter chooses the engine for the base constructor, so each TEST_P runs once per engine
  // that servertest::engines() lists.
  ConsoleApiTest() : ConsoleTest(GetParam()) {}
  void SetUp() override {
    // The engine check runs before the base SetUp, ahead of any migration on that engine.
    SKIP_UNLESS_ENGINE(GetParam());
    ConsoleTest::SetUp();
  }
};

// Each row sends one request and checks its status and part of its error text. Host 0123 does not
// exist, yet a viewer moving it gets 403 while an operator gets 404, so the role check comes
// before the host lookup.
TEST_P(ConsoleApiTest, RefusesWithoutAGoodTokenAndBelowTheRoleEachCallNeeds) {
  start();
  const std::string viewer = token(Role::viewer), op = token(Role::operator_), admin = token(Role::admin);
  // An expiry one second in the past is already expired.
  const std::string expired = token(Role::admin, now - 1);
  const std::string revoked = token(Role::admin);
  bool found = false;
  // last_token_id belongs to the token made on the line above, so that token is the one revoked.
  ASSERT_EQ(DbStatus::ok, store.revoke_token(last_token_id, &found));
  struct Case {
    const char* method;
    const char* path;
    std::string token;
    int status;
    const char* error;  // part of the error text, or ""
  } cases[] = {
      {"GET", "/api/v1/hosts", "", 401, "missing bearer token"},
      {"GET", "/api/v1/hosts", "ruv_not-a-token", 401, "unknown token"},
      {"GET", "/api/v1/hosts", expired, 401, "token expired"},
      {"GET", "/api/v1/hosts", revoked, 401, "token revoked"},
      {"GET", "/api/v1/hosts", viewer, 200, ""},
      {"GET", "/api/v1/detections", viewer, 200, ""},
      {"GET", "/api/v1/groups", viewer, 200, ""},
      {"GET", "/api/v1/hosts/0123", viewer, 404, "no such host"},
      {"GET", "/api/v1/enrolments", viewer, 403, "operator role"},
      {"GET", "/api/v1/enrolments", op, 200, ""},
      {"POST", "/api/v1/enrolments", viewer, 403, "operator role"},
      {"POST", "/api/v1/groups/strict", viewer, 403, "admin role"},
      {"POST", "/api/v1/groups/strict", op, 403, "admin role"},
      {"POST", "/api/v1/groups/strict", admin, 200, ""},
      {"POST", "/api/v1/hosts/0123/move", viewer, 403, "operator role"},
      {"POST", "/api/v1/hosts/0123/move", op, 404, "no such host"},
      {"GET", "/api/v1/nothing", admin, 404, "no such call"},
  };
  for (const Case& k : cases) {
    auto c = client();
    httplib::Headers h;
    if (!k.token.empty()) h.emplace("Authorization", "Bearer " + k.token);
    // Group calls send a group change and the other calls a body naming strict; only POSTs send a
    // body.
    const std::string body = std::string(k.path).find("/groups/") != std::string::npos ? R"({"realtime":false})"
                                                                                       : R"({"group":"strict"})";
    auto r = std::string(k.method) == "GET" ? c.Get(k.path, h) : c.Post(k.path, h, body, "application/json");
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(k.status, r->status) << k.method << " " << k.path << " " << k.token << ": " << r->body;
    // An empty error part always matches, since find("") returns 0.
    EXPECT_NE(std::string::npos, r->body.find(k.error)) << r->body;
  }
  // A browser's session cookie opens nothing here.
  const std::string cookie = login("ada", "ada-password");
  ASSERT_FALSE(cookie.empty());
  auto c = client();
  auto r = c.Get("/api/v1/hosts", {{"Cookie", cookie}});
  ASSERT_TRUE(r);
  // The cookie opens pages, but the API takes only bearer tokens, so this request is 401 like one
  // with no token.
  EXPECT_EQ(401, r->status);
  // Tokens note their last use.
  std::vector<ApiToken> tokens;
  ASSERT_EQ(DbStatus::ok, store.tokens(&tokens));
  // The first token the store lists must show a use no earlier than the test's start.
  EXPECT_GE(tokens[0].last_used, now);
}

TEST_P(ConsoleApiTest, HostsFilterAndPageThroughEveryHostOnce) {
  // 230 hosts at 100 per page take three pages (100, 100 and 30), and the last page has no next
  // cursor.
  seed_hosts(230);
  start();
  const std::string t = token(Role::viewer);
  std::set<std::string> seen;
  std::string next;
  std::int64_t previous = INT64_MAX;
  int pages = 0;
  // `previous` carries across pages, so newest-first order is also checked across page boundaries;
  // the limit of ten pages stops a cursor that never ends.
  do {
    json page = get_json("/api/v1/hosts?limit=100" + (next.empty() ? "" : "&after=" + next), t, 200);
    EXPECT_EQ(230, page["total"]);
    for (const json& h : page["hosts"]) {
      // insert returns false for a host already seen, so no host may appear on two pages.
      EXPECT_TRUE(seen.insert(h["install_id"].get<std::string>()).second);
      EXPECT_LE(h["last_seen"].get<std::int64_t>(), previous);  // newest first
      previous = h["last_seen"];
    }
    next = page["next"].is_null() ? "" : page["next"].get<std::string>();
    ++pages;
  } while (!next.empty() && pages < 10);
  EXPECT_EQ(230u, seen.size());
  EXPECT_EQ(3, pages);

  struct Filter {
    std::string query;
    std::int64_t total;
  } filters[] = {{"status=offline", 58},          {"status=online", 172}, {"status=missing", 0},
                 {"version=1.13.0", 77},          {"q=host-012", 10},     {"q=10.0.0.2", 41},
                 {"status=offline&version=1.13.0", 20}, {"group=strict", 0}, {"dup=1", 0}};
  for (const Filter& f : filters) {
    // limit=1000 returns each filter's whole match in one page, so the hosts array must be as long
    // as the total.
    json page = get_json("/api/v1/hosts?limit=1000&" + f.query, t, 200);
    EXPECT_EQ(f.total, page["total"]) << f.query;
    EXPECT_EQ(static_cast<std::size_t>(f.total), page["hosts"].size()) << f.query;
  }
  json one = get_json("/api/v1/hosts/" + ids[7], t, 200);
  EXPECT_EQ("host-0007", one["hostname"]);
  EXPECT_TRUE(one["detections"].is_array());
  // Filters are text: bytes that are not UTF-8 are the caller's mistake on
  // every engine (PostgreSQL would refuse them), never "database busy".
  for (const char* bad : {"status=lost", "limit=0", "limit=1001", "after=x", "order=sideways", "q=%ff",
                          "group=%c0%af", "version=%ed%a0%80", "after=1.%ff"}) {
    // Each request must get 400. The cases are an unknown status, limits outside the accepted
    // range (1000 passes above, but 0 and 1001 do not), a malformed cursor, an unknown order, and
    // percent-encoded bytes that do not form valid UTF-8, including inside a cursor.
    get_json(std::string("/api/v1/hosts?") + bad, t, 400);
  }
}

// Each host's realtime mode as its agent last said it (blocking, notify,
// off when no daemon protects it, unknown when the agent does not say) and
// its blocking counts, in the API's host objects and the hosts page, with
// a filter for the hosts not blocking that the API, the page and its
// commands share.
TEST_P(ConsoleApiTest, HostsShowTheirRealtimeModeAndTheFleetFiltersThoseNotBlocking) {
  // Four hosts, whose states are then overwritten below so each reports a different realtime mode.
  seed_hosts(4);
  // Each row pairs what the agent reported with the mode the console should show. An ACTIVE daemon
  // with a mode shows that mode, INACTIVE shows off, and no report at all shows unknown.
  const struct {
    const char* protection;
    const char* mode;
    std::int64_t blocked, timeouts, cached;
    const char* shown;
  } said[] = {{"ACTIVE", "block", 3, 1, 900, "block"},
              {"ACTIVE", "notify", 0, 0, 0, "notify"},
              {"INACTIVE", "", 0, 0, 0, "off"},
              {"", "", 0, 0, 0, "unknown"}};
  std::vector<HostState> states;
  for (std::size_t i = 0; i < 4; ++i) {
    // Designated fields that are not named take their defaults. order_us = now * 1000000 + i gives
    // each state a distinct value within the same second.
    states.push_back(HostState{.install_id = ids[i], .address = "10.0.0." + std::to_string(i),
                               .protection = said[i].protection, .realtime_mode = said[i].mode,
                               .blocked = said[i].blocked, .allowed_on_timeout = said[i].timeouts,
                               .cached_decisions = said[i].cached, .seen_at = now,
                               .order_us = now * 1000000 + static_cast<std::int64_t>(i)});
  }
  // Written before start(), while the hosts are already enrolled.
  ASSERT_EQ(DbStatus::ok, fleet.write_states(states));
  start();
  const std::string t = token(Role::operator_);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(said[i].shown);
    // The single-host call carries the derived mode and all three counts.
    const json h = get_json("/api/v1/hosts/" + ids[i], t, 200);
    EXPECT_EQ(said[i].shown, h["realtime_mode"]);
    EXPECT_EQ(said[i].blocked, h["blocked"]);
    EXPECT_EQ(said[i].timeouts, h["allowed_on_timeout"]);
    EXPECT_EQ(said[i].cached, h["cached_decisions"]);
  }
  // With four hosts each reporting a different mode, the set of modes names exactly which hosts a
  // query listed.
  auto listed = [&](const std::string& query) {
    std::set<std::string> out;
    const json page = get_json("/api/v1/hosts?" + query, t, 200);
    for (const json& h : page["hosts"]) out.insert(h["realtime_mode"]);
    return out;
  };
  EXPECT_EQ((std::set<std::string>{"block"}), listed("mode=block"));
  // not-blocking means every host except the one in block mode: notify, off and unknown.
  EXPECT_EQ((std::set<std::string>{"notify", "off", "unknown"}), listed("mode=not-blocking"));
  EXPECT_EQ((std::set<std::string>{"block", "notify", "off", "unknown"}), listed(""));
  // The filter takes only block and not-blocking, in lower case. notify is a shown mode but not a
  // filter value.
  for (const char* bad : {"mode=notify", "mode=BLOCK", "mode=%ff"}) get_json(std::string("/api/v1/hosts?") + bad, t, 400);

  // The page: a Mode column, the filter kept in its links and its form.
  const std::string viewer = login("vera", "vera-password");
  // The page accepts the same mode filter as the API.
  auto page = client().Get("/hosts?mode=not-blocking", {{"Cookie", viewer}});
  ASSERT_TRUE(page);
  ASSERT_EQ(200, page->status) << page->body;
  // 3 is the three not-blocking hosts.
  EXPECT_NE(std::string::npos, page->body.find("3 hosts match")) << page->body;
  EXPECT_NE(std::string::npos, page->body.find("<th>Mode</th>")) << page->body;
  EXPECT_NE(std::string::npos, page->body.find(R"(<option value="not-blocking" selected>)")) << page->body;
  EXPECT_NE(std::string::npos, page->body.find("/hosts.csv?mode=not-blocking")) << page->body;
  for (const char* mode : {"notify", "off", "unknown"}) {
    EXPECT_NE(std::string::npos, page->body.find(std::string(">") + mode + "</span>")) << mode;
  }
  // The blocking host is filtered out, so its mode never appears as a badge.
  EXPECT_EQ(std::string::npos, page->body.find(">block</span>")) << page->body;
  // The CSV export takes the same filter. Only host 0 blocks, and its row ends with the mode and a
  // CRLF.
  auto csv = client().Get("/hosts.csv?mode=block", {{"Cookie", viewer}});
  ASSERT_TRUE(csv);
  EXPECT_NE(std::string::npos, csv->body.find(ids[0] + ",")) << csv->body;
  EXPECT_NE(std::string::npos, csv->body.find(",block\r\n")) << csv->body;
  EXPECT_EQ(std::string::npos, csv->body.find(ids[1])) << csv->body;
  // A host's own page shows its mode and, when it blocks, the counts.
  const std::string own = client().Get(("/hosts/" + ids[0]).c_str(), {{"Cookie", viewer}})->body;
  // ids[0] is the blocking host, whose 900 cached decisions this page should print.
  EXPECT_NE(std::string::npos, own.find("Allowed at the time limit")) << own;
  EXPECT_NE(std::string::npos, own.find("900")) << own;

  // A command to every host the filter matches reaches only those.
  auto r = post_json("/api/v1/commands", t, R"({"type":"status","filter":{"mode":"not-blocking"}})");
  ASSERT_TRUE(r);
  ASSERT_EQ(201, r->status) << r->body;
  // The filter picks the three not-blocking hosts, so three command ids come back.
  EXPECT_EQ(3u, json::parse(r->body)["ids"].size()) << r->body;
}

TEST_P(ConsoleApiTest, DetectionsGroupsAndEnrolmentChangeWhatTheAgentsGet) {
  // Five detections over three hosts. i % 3 sends i = 0 and 3 to host 0 (two detections), and i <
  // 3 makes three of the five EICAR-Test-File. received_at = now - i gives them a strict order.
  seed_hosts(3);
  for (int i = 0; i < 5; ++i) {
    Detection d;
    d.install_id = ids[i % 3];
    d.hostname = "host";
    d.received_at = now - i;
    d.threat = i < 3 ? "EICAR-Test-File" : "Other";
    d.path = "/tmp/x" + std::to_string(i);
    ASSERT_EQ(DbStatus::ok, fleet.add_detection(d));
  }
  start();
  const std::string viewer = token(Role::viewer), op = token(Role::operator_), admin = token(Role::admin);
  json d = get_json("/api/v1/detections?threat=EICAR-Test-File&limit=2", viewer, 200);
  EXPECT_EQ(3, d["total"]);
  ASSERT_EQ(2u, d["detections"].size());
  // The next cursor from the first page of two leads to the third and last match.
  json rest = get_json("/api/v1/detections?threat=EICAR-Test-File&limit=2&before=" + d["next"].get<std::string>(),
                       viewer, 200);
  EXPECT_EQ(1u, rest["detections"].size());
  EXPECT_EQ(2, get_json("/api/v1/detections?host=" + ids[0], viewer, 200)["total"]);

  // An admin token changes the group, and both fields are then read back from the store rather
  // than from the response.
  auto r = post_json("/api/v1/groups/strict", admin, R"({"realtime":true,"scan_hours":12})");
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status) << r->body;
  EXPECT_TRUE(group("strict").realtime);
  EXPECT_EQ(12, group("strict").scan_hours);
  // scan_hours 0 is refused.
  r = post_json("/api/v1/groups/strict", admin, R"({"scan_hours":0})");
  EXPECT_EQ(400, r->status);

  // Moving host 1 into strict makes its agent settings come from the group, so host_auth reports
  // the 12 hours just set.
  r = post_json("/api/v1/hosts/" + ids[1] + "/move", op, R"({"group":"strict"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status) << r->body;
  HostAuth auth;
  bool found = false;
  ASSERT_EQ(DbStatus::ok, fleet.host_auth(ids[1], &auth, &found));
  EXPECT_EQ(12, auth.group.scan_hours);

  // max_uses 1 lets exactly one host enrol with this enrolment.
  r = post_json("/api/v1/enrolments", op, R"({"group":"strict","max_uses":1})");
  ASSERT_TRUE(r);
  ASSERT_EQ(201, r->status) << r->body;
  const std::string path = json::parse(r->body)["path"];
  NewHost h{random_install_id(), secret_hash("t"), "new", "10.9.9.9", "1.14.0", "linux", now};
  DbStatus st;
  // The path after its first three characters is hashed and offered as the enrolment secret. A
  // second host with a new install id is then refused as used_up.
  EXPECT_EQ(EnrolOutcome::enrolled, fleet.enrol_host(h, secret_hash(path.substr(3)), &st));
  h.install_id = random_install_id();
  EXPECT_EQ(EnrolOutcome::used_up, fleet.enrol_host(h, secret_hash(path.substr(3)), &st));  // used up
  const std::int64_t id = json::parse(r->body)["id"];
  // Revoking is a POST with an empty body, and operators may do it.
  EXPECT_EQ(200, post_json("/api/v1/enrolments/" + std::to_string(id) + "/revoke", op, "")->status);
  // The only enrolment is first in the list.
  EXPECT_TRUE(get_json("/api/v1/enrolments", op, 200)["enrolments"][0]["revoked"].get<bool>());

  std::vector<std::string> actions;
  // Only the four changes made through the API appear, newest first, with the token's name as the
  // actor. The GET calls, the refused scan_hours 0 change and the fixture's direct store calls
  // left no entry.
  for (const AuditEntry& e : audit_log()) actions.push_back(e.actor + " " + e.action);
  EXPECT_EQ((std::vector<std::string>{"token:operator-token enrolment.revoke", "token:operator-token enrolment.add",
                                      "token:operator-token hosts.move", "token:admin-token group.set"}),
            actions);
}

TEST_F(ConsoleTest, PagesNeedASessionACsrfTokenAnOriginAndTheRole) {
  start();
  auto c = client();
  auto r = c.Get("/hosts");
  ASSERT_TRUE(r);
  // With no session the page redirects to /login, and even that redirect carries the strict
  // Content-Security-Policy.
  EXPECT_EQ(303, r->status);
  EXPECT_EQ("/login", r->get_header_value("Location"));
  EXPECT_NE(std::string::npos, r->get_header_value("Content-Security-Policy").find("default-src 'none'"));

  int status = 0;
  // A wrong password sets no cookie, so the helper returns "".
  EXPECT_EQ("", login("ada", "wrong-password", &status));
  EXPECT_EQ(401, status);
  const std::string admin = login("ada", "ada-password", &status);
  EXPECT_EQ(303, status);
  ASSERT_TRUE(admin.starts_with("ruvuvaro_session="));
  {
    // This login is made by hand because login() cuts the cookie at the first ';' and drops the
    // attributes checked here.
    auto lr = client().Post("/login", {{"Origin", origin}}, "name=ada&password=ada-password",
                            "application/x-www-form-urlencoded");
    const std::string set = lr->get_header_value("Set-Cookie");
    EXPECT_NE(std::string::npos, set.find("; HttpOnly; SameSite=Strict")) << set;
    EXPECT_EQ(std::string::npos, set.find("Secure")) << set;  // plain HTTP on loopback
  }
  const std::string token = csrf(admin);
  ASSERT_EQ(43u, token.size());

  // The body ends in "csrf=", so appending a token completes it and appending nothing sends an
  // empty token.
  const std::string change = "name=strict&realtime=on&scan_hours=3&csrf=";
  EXPECT_EQ(403, post_form("/groups/set", admin, change, origin));                     // no token
  // The same token with its first character changed (to one it is not).
  const std::string wrong = (token[0] == 'x' ? "y" : "x") + token.substr(1);
  EXPECT_EQ(403, post_form("/groups/set", admin, change + wrong, origin));  // wrong token
  EXPECT_EQ(403, post_form("/groups/set", admin, change + token, ""));                 // no Origin
  EXPECT_EQ(403, post_form("/groups/set", admin, change + token, "http://evil.example"));
  // Still the 1 from SetUp: none of the four refused posts changed the group.
  EXPECT_EQ(1, group("strict").scan_hours);
  EXPECT_EQ(303, post_form("/groups/set", admin, change + token, origin));
  EXPECT_EQ(3, group("strict").scan_hours);

  const std::string viewer = login("vera", "vera-password");
  // A viewer with a valid token and the right Origin is still refused by role.
  EXPECT_EQ(403, post_form("/groups/set", viewer, "name=strict&scan_hours=9&csrf=" + csrf(viewer), origin));
  EXPECT_EQ(3, group("strict").scan_hours);
  EXPECT_EQ(403, client().Get("/users", {{"Cookie", viewer}})->status);
  EXPECT_EQ(403, client().Get("/audit", {{"Cookie", viewer}})->status);
  EXPECT_EQ(200, client().Get("/groups", {{"Cookie", viewer}})->status);
  // The page's status line says what the server means by its key, and
  // nothing the link says.
  EXPECT_EQ(400, client().Get("/hosts?q=%ff", {{"Cookie", viewer}})->status);
  EXPECT_EQ(400, client().Get("/detections?threat=%ff", {{"Cookie", viewer}})->status);
  // The flash text is built from the known key "moved", the count n, and the group named in `to`.
  auto page = client().Get("/hosts?done=moved&n=2&to=strict", {{"Cookie", viewer}});
  EXPECT_NE(std::string::npos, page->body.find(">2 hosts moved to strict.</p>")) << page->body;
  // An unknown done key gives no flash at all, so none of the link's text reaches the page.
  page = client().Get("/hosts?done=Session+expired%2C+sign+in+at+evil.example&n=2&to=evil", {{"Cookie", viewer}});
  EXPECT_EQ(std::string::npos, page->body.find("evil")) << page->body;
  EXPECT_EQ(std::string::npos, page->body.find("class=\"flash\"")) << page->body;
  // A `to` value of evil.example is left out of the text, and n=1 reads "1 host".
  page = client().Get("/hosts?done=moved&n=1&to=evil.example", {{"Cookie", viewer}});
  EXPECT_NE(std::string::npos, page->body.find(">1 host moved.</p>")) << page->body;
  const std::string op = login("otto", "otto-password");
  // An operator cannot add users, whatever role the form asks for.
  EXPECT_EQ(403, post_form("/users/add", op, "name=x&role=admin&password=0123456789&csrf=" + csrf(op), origin));

  // Signing out ends the session on the server, not only in the browser.
  EXPECT_EQ(303, post_form("/logout", admin, "csrf=" + token, origin));
  // The admin's first CSRF token still works after the other sessions were made. Afterwards the
  // same cookie, replayed, goes back to the login page.
  EXPECT_EQ(303, client().Get("/", {{"Cookie", admin}})->status);
  std::vector<std::string> actions;
  for (const AuditEntry& e : audit_log()) actions.push_back(e.actor + " " + e.action);
  EXPECT_EQ("ada logout", actions.front());
  EXPECT_NE(actions.end(), std::find(actions.begin(), actions.end(), "ada group.set"));
}

// Commands from the pages: a viewer gives none and sees no button, an
// operator scans (one host, or all a filter matches) but is refused a
// quarantine command, an admin restores from an entry's button; each lands
// in the queue with who gave it.
TEST_F(ConsoleTest, CommandsFromThePagesFollowTheRole) {
  seed_hosts(3);
  // Host 0 reports one quarantine entry, id "7", whose path holds markup that the pages must show
  // escaped.
  ASSERT_EQ(DbStatus::ok, CommandStore(fleet).set_quarantine(
                              ids[0], {{ids[0], "7", "2026-01-02 03:04:05", "EICAR-Test-File", "/srv/<b>x</b>", 68,
                                        std::string(64, 'a')}}));
  start();
  const std::string viewer = login("vera", "vera-password"), op = login("otto", "otto-password"),
                    admin = login("ada", "ada-password");
  // Scope is one host, chosen by install id; each session's own CSRF token is appended after it.
  const std::string one = "id=" + ids[0] + "&scope=one&csrf=";
  auto page = [&](const std::string& cookie) {
    return client().Get(("/hosts/" + ids[0]).c_str(), {{"Cookie", cookie}})->body;
  };
  const std::string seen_by_viewer = page(viewer);
  // The path is escaped and gets a <wbr> after each slash.
  EXPECT_NE(std::string::npos, seen_by_viewer.find("/<wbr>srv/<wbr>&lt;b&gt;x&lt;/<wbr>b&gt;")) << seen_by_viewer;
  EXPECT_EQ(std::string::npos, seen_by_viewer.find("/hosts/commands")) << seen_by_viewer;
  const std::string seen_by_op = page(op);
  // Operators get the command form but not the restore button; admins get both.
  EXPECT_NE(std::string::npos, seen_by_op.find("action=\"/hosts/commands\"")) << seen_by_op;
  EXPECT_EQ(std::string::npos, seen_by_op.find("value=\"quarantine-restore\"")) << seen_by_op;
  EXPECT_NE(std::string::npos, page(admin).find("value=\"quarantine-restore\""));

  struct Case {
    const std::string* who;
    std::string body;
    int status;
  };
  // The operator's relative scan path is refused with 400, and %2Fsrv (decoded "/srv") is
  // accepted. scope=all with f_version=1.13.0 matches only host 0 of the three seeded hosts.
  const Case cases[] = {
      {&viewer, one + csrf(viewer) + "&command=status", 403},
      {&op, one + csrf(op) + "&command=quarantine-restore&entry=7", 403},
      {&op, one + csrf(op) + "&command=scan&arg=relative", 400},
      {&op, one + csrf(op) + "&command=scan&arg=%2Fsrv", 303},
      {&op, "scope=all&f_version=1.13.0&csrf=" + csrf(op) + "&command=scan-quick", 303},
      {&admin, one + csrf(admin) + "&command=quarantine-restore&entry=7", 303},
  };
  for (const Case& k : cases) EXPECT_EQ(k.status, post_form("/hosts/commands", *k.who, k.body, origin)) << k.body;
  std::vector<AgentCommand> queued;
  // An empty CommandQuery lists every queued command.
  ASSERT_EQ(DbStatus::ok, CommandStore(fleet).list(CommandQuery{}, &queued));
  std::vector<std::string> got;
  // scan-quick has empty args, which leaves a trailing space. The refused cases queued nothing, so
  // three commands remain.
  for (const AgentCommand& c : queued) got.push_back(c.created_by + " " + c.type + " " + c.args);
  // Newest first; seed_hosts made hosts 0 of 3 on version 1.13.0.
  EXPECT_EQ((std::vector<std::string>{"ada quarantine-restore 7", "otto scan-quick ", "otto scan /srv"}), got);
  // Host 0's page lists the restore with its argument and who gave it.
  EXPECT_NE(std::string::npos, page(admin).find("<td>quarantine-restore 7</td><td>ada</td>"));
}

// The fleet policy from the pages and the API: an admin changes it, an
// operator or a viewer sees it and is refused; markup in a note stays text;
// the group's heuristics rule is set from the Groups page.
TEST_F(ConsoleTest, FleetPolicyChangesNeedTheAdminRole) {
  start();
  const std::string admin = login("ada", "ada-password"), op = login("otto", "otto-password");
  const std::string digest(64, 'c');
  // The note decodes to "<b>fp</b>", and group=strict ties the entry to that group.
  const std::string add = "sha256=" + digest + "&note=%3Cb%3Efp%3C%2Fb%3E&group=strict&csrf=";
  EXPECT_EQ(403, post_form("/policy/allow/add", op, add + csrf(op), origin));
  EXPECT_EQ(303, post_form("/policy/allow/add", admin, add + csrf(admin), origin));
  // The same digest and group a second time is a conflict.
  EXPECT_EQ(409, post_form("/policy/allow/add", admin, add + csrf(admin), origin));
  // A digest such as xyz is refused.
  EXPECT_EQ(400, post_form("/policy/allow/add", admin, "sha256=xyz&csrf=" + csrf(admin), origin));
  // "/srv//cache/" is stored as "/srv/cache", as both the page and the API show below; a relative
  // path is refused.
  EXPECT_EQ(303, post_form("/policy/exclude/add", admin, "path=%2Fsrv%2F%2Fcache%2F&csrf=" + csrf(admin), origin));
  EXPECT_EQ(400, post_form("/policy/exclude/add", admin, "path=srv&csrf=" + csrf(admin), origin));
  EXPECT_EQ(303, post_form("/groups/set", admin, "name=strict&heuristics=report&csrf=" + csrf(admin), origin));
  EXPECT_EQ("report", group("strict").heuristics);

  const std::string seen = client().Get("/policy", {{"Cookie", op}})->body;
  // The note comes back as text, with its tags escaped.
  EXPECT_NE(std::string::npos, seen.find("&lt;b&gt;fp&lt;/b&gt;")) << seen;
  EXPECT_NE(std::string::npos, seen.find("/srv/cache")) << seen;
  EXPECT_EQ(std::string::npos, seen.find("/policy/allow/remove")) << "no button for an operator";
  EXPECT_NE(std::string::npos, client().Get("/policy", {{"Cookie", admin}})->body.find("/policy/allow/remove"));
  EXPECT_EQ(303, post_form("/policy/allow/remove", admin,
                           "sha256=" + digest + "&group=strict&csrf=" + csrf(admin), origin));
  // Removing the same entry a second time finds nothing.
  EXPECT_EQ(404, post_form("/policy/allow/remove", admin,
                           "sha256=" + digest + "&group=strict&csrf=" + csrf(admin), origin));

  // The API, by the token's role.
  const std::string viewer_token = token(Role::viewer), admin_token = token(Role::admin);
  // A null group makes the entry fleet-wide.
  const std::string body = R"({"sha256":")" + digest + R"(","note":"api","group":null})";
  EXPECT_EQ(403, post_json("/api/v1/allow", viewer_token, body)->status);
  EXPECT_EQ(201, post_json("/api/v1/allow", admin_token, body)->status);
  EXPECT_EQ(409, post_json("/api/v1/allow", admin_token, body)->status);
  // An exclusion naming an unknown group is 404.
  EXPECT_EQ(404, post_json("/api/v1/exclusions", admin_token, R"({"path":"/x","group":"nosuch"})")->status);
  // Listing for strict also shows fleet-wide entries: the page's strict entry has been removed,
  // and the one left has a null group.
  json listed = get_json("/api/v1/allow?group=strict", viewer_token, 200);
  ASSERT_EQ(1u, listed["allow"].size()) << listed.dump();
  EXPECT_TRUE(listed["allow"][0]["group"].is_null());
  EXPECT_EQ("api", listed["allow"][0]["note"]);
  EXPECT_EQ("/srv/cache", get_json("/api/v1/exclusions", viewer_token, 200)["exclusions"][0]["path"]);
  // null clears the heuristics rule to the empty string; an unknown value such as often is
  // refused.
  EXPECT_EQ(200, post_json("/api/v1/groups/strict", admin_token, R"({"heuristics":null})")->status);
  EXPECT_EQ("", group("strict").heuristics);
  EXPECT_EQ(400, post_json("/api/v1/groups/strict", admin_token, R"({"heuristics":"often"})")->status);
  std::vector<std::string> actions;
  for (const AuditEntry& e : audit_log()) actions.push_back(e.actor + " " + e.action);
  // Exactly one of each. Ada's duplicate and bad-digest attempts, and the token's duplicate, were
  // not audited.
  EXPECT_EQ(1, std::count(actions.begin(), actions.end(), "ada allow.add")) << testing::PrintToString(actions);
  EXPECT_EQ(1, std::count(actions.begin(), actions.end(), "ada allow.remove"));
  EXPECT_EQ(1, std::count(actions.begin(), actions.end(), "token:admin-token allow.add"));
}

TEST_F(ConsoleTest, LoginsAreThrottledPerAccountAndSessionsEndWhenIdle) {
  // A one-second idle limit that the test can outwait.
  ConsoleOptions o;
  o.idle_s = 1;
  start(o);
  int status = 0;
  // Five wrong guesses for vera from the default address each get 401.
  for (int i = 0; i < 5; ++i) {
    login("vera", "guess-" + std::to_string(i), &status);
    EXPECT_EQ(401, status);
  }
  // The right password no longer helps for this account, for a while ...
  EXPECT_EQ("", login("vera", "vera-password", &status));
  // The sixth attempt is refused even with the right password.
  EXPECT_EQ(429, status);
  // ... while other accounts sign in as usual.
  const std::string cookie = login("otto", "otto-password", &status);
  EXPECT_EQ(303, status);
  EXPECT_EQ(200, client().Get("/", {{"Cookie", cookie}})->status);
  // 2.1 seconds is well past the one-second idle limit, with no request in between.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(303, client().Get("/", {{"Cookie", cookie}})->status);  // idle too long: back to the login page
}

// Wrong passwords lock the account out from where they came, not from
// elsewhere; each attempt is counted before its check, so attempts at once
// get no more than the limit; `user unlock` (its store call) ends a lock.
TEST_F(ConsoleTest, SignInLocksHoldPerAddressAndCountBeforeTheCheck) {
  start();
  // Thirty sign-ins for one account sent at once from 127.0.0.2.
  constexpr int kAtOnce = 30;
  std::atomic<int> checked{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) {
    // i is copied because the loop moves on; the counters are atomic because every thread updates
    // them.
    threads.emplace_back([&, i] {
      int status = 0;
      login("ada", "guess-" + std::to_string(i), &status, "127.0.0.2");
      if (status == 401) ++checked;
      if (status == 429) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  // Only five attempts reach the password check and the other 25 are refused, which holds only if
  // each attempt is counted before its check.
  EXPECT_EQ(5, checked.load());
  EXPECT_EQ(kAtOnce - 5, refused.load());
  int status = 0;
  EXPECT_EQ("", login("ada", "ada-password", &status, "127.0.0.2"));
  EXPECT_EQ(429, status);
  // From another address the administrator signs in as usual, and again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE("", login("ada", "ada-password", &status, "127.0.0.3"));
    EXPECT_EQ(303, status);
  }
  // (Thirty from one address lock that address too, for every account.)
  EXPECT_EQ("", login("vera", "vera-password", &status, "127.0.0.2"));
  // After thirty attempts the address itself is locked, even for vera.
  EXPECT_EQ(429, status);

  for (int i = 0; i < 5; ++i) login("vera", "guess-" + std::to_string(i), &status, "127.0.0.4");
  EXPECT_EQ("", login("vera", "vera-password", &status, "127.0.0.4"));
  EXPECT_EQ(429, status);
  std::int64_t cleared = 0;
  // The unlock takes vera's account key and the prefix shared by her pair keys, then reports how
  // many rows it cleared.
  ASSERT_EQ(DbStatus::ok, store.login_unlock(login_account_key("vera"), login_pair_prefix("vera"), &cleared));
  EXPECT_EQ(2, cleared);  // the account's count and the locked pair
  EXPECT_NE("", login("vera", "vera-password", &status, "127.0.0.4"));
}

// Each engine name from servertest::engines() becomes the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, ConsoleApiTest, ::testing::ValuesIn(servertest::engines()),
                         [](const auto& info) { return info.param; });

TEST(ConsoleText, EncodersKeepHostileTextInert) {
  struct Case {
    std::string in, html;
  } cases[] = {
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"\xFF\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no UTF-8
  };
  // html escapes <, >, both quotes and &, and leaves valid UTF-8 as it is. A NUL, and each byte
  // that is not part of valid UTF-8, become one replacement character each, so three bad bytes
  // give three.
  for (const Case& k : cases) EXPECT_EQ(k.html, html(k.in));
  // Space, &, = and / are percent-encoded, so a value cannot end its query parameter early.
  EXPECT_EQ("a%20b%26c%3D%2F", url_query("a b&c=/"));
  // A cell starting with = gets a leading quote, so a spreadsheet shows it as text.
  EXPECT_EQ("'=SUM(A1)", csv_cell("=SUM(A1)"));
  // A cell containing a comma or a quote is wrapped in quotes, and its own quotes are doubled.
  EXPECT_EQ("\"a,\"\"b\"\"\"", csv_cell("a,\"b\""));
  EXPECT_EQ("plain", csv_cell("plain"));
}

// Text becomes page markup only escaped: made into Html, joined to Html, as
// an element's child or an attribute's value. Literal markup and the
// builders' own tags come through as written.
TEST(ConsoleText, HtmlEscapesEveryTextItIsGiven) {
  const std::string evil = "\"><script>x</script>";
  const std::string esc = "&quot;&gt;&lt;script&gt;x&lt;/script&gt;";
  // Html built from a std::string escapes it, while "_markup" literals pass through as written.
  EXPECT_EQ(esc, Html(evil).str());
  // Plain text appended to Html is escaped, so only the literal tags stay markup.
  EXPECT_EQ("<b>" + esc + "</b>", (Html("<b>"_markup) + evil + "</b>"_markup).str());
  // tag escapes both the attribute value and the child text.
  EXPECT_EQ("<p class=\"" + esc + "\">" + esc + "</p>", tag("p", {{"class", evil}}, evil).str());
  // option marks itself selected when the third argument equals its raw value, a&b here, and
  // escapes both value and label.
  EXPECT_EQ("<option value=\"a&amp;b\" selected>&lt;x&gt;</option>", option("a&b", "<x>", "a&b").str());
  // A false flag and a false Attr::when add nothing, so the class holding evil never reaches the
  // output; a flag with one argument is on.
  EXPECT_EQ("<input type=\"checkbox\" required>",
            void_tag("input", {{"type", "checkbox"}, Attr::flag("checked", false), Attr::when(false, "class", evil),
                               Attr::flag("required")})
                .str());
  // path_text escapes the text and puts a <wbr> after each slash.
  EXPECT_EQ("a/<wbr>&lt;b&gt;/<wbr>", path_text("a/<b>/").str());
}

// The updates page counts the hosts on each rules version (the published
// one marked current) beside the signature versions, and a host's page
// names its own.
TEST(ConsoleViews, UpdatesAndHostPagesShowTheRulesVersionInUse) {
  UpdatesView u;
  u.published.rules_version = 4;
  u.published.rules_sha256 = std::string(64, 'a');
  // Each pair is a rules version and its host count: three hosts on v4 (the published one) and one
  // on v0.
  u.rules = {{"4", 3}, {"0", 1}};
  u.hosts = 4;
  const std::string page = render(u).str();
  const std::size_t table = page.find("Rules versions in use");
  ASSERT_NE(std::string::npos, table) << page;
  // The checks look only inside the rules table, up to its closing tag, so they cannot match text
  // elsewhere on the page.
  const std::string rules = page.substr(table, page.find("</table>", table) - table);
  EXPECT_NE(std::string::npos, rules.find("v4 <span")) << rules;
  EXPECT_NE(std::string::npos, rules.find("current")) << rules;
  EXPECT_NE(std::string::npos, rules.find("v0")) << rules;
  // The published rules digest is printed in full.
  EXPECT_NE(std::string::npos, page.find(std::string(64, 'a'))) << page;

  HostView h;
  h.host.rules_version = 4;
  EXPECT_NE(std::string::npos, render(h).str().find("v4")) << render(h).str();
  h.host.rules_version = 0;
  // A host on rules version 0 reads "none published" instead of a version.
  EXPECT_NE(std::string::npos, render(h).str().find("none published"));
}

// A total counted only so far says so, and the pages go on past it; a
// total counted whole ends them.
TEST(ConsoleViews, AHostsTotalPastTheCountSaysMoreAndPagesOn) {
  HostsView v;
  v.per = 2;
  v.from = 10001;
  // Two hosts per page, starting at row 10001, with a cursor set as on a later page.
  v.query.after = std::make_pair(INT64_C(100), std::string("x"));
  for (const char* id : {"a", "b"}) {
    Host h;
    h.install_id = id;
    h.hostname = id;
    v.hosts.push_back(h);
  }
  // can_act lets the page offer commands, including the one for all matching hosts checked below.
  v.can_act = true;
  struct Case {
    std::int64_t total;
    bool more;
    const char* count;
    bool next;
  } cases[] = {
      {10000, true, "more than 10,000 hosts match; rows 10,001–10,002.", true},
      {10002, false, "10,002 hosts match; rows 10,001–10,002.", false},
      {10003, false, "10,003 hosts match; rows 10,001–10,002.", true},
  };
  // At 10000 with total_more, the count stopped early, so the page says more than 10,000 and still
  // links on. At 10002 the last row shown is the last match, so there is no next link. At 10003
  // one row is left, so the next link appears.
  for (const Case& c : cases) {
    v.total = c.total;
    v.total_more = c.more;
    const std::string page = render(v).str();
    EXPECT_NE(std::string::npos, page.find(c.count)) << c.total << page;
    EXPECT_EQ(c.next, page.find("rel=\"next\"") != std::string::npos) << c.total;
    // The option for all matching hosts repeats "more than 10,000" only when the count stopped
    // early.
    EXPECT_EQ(c.more, page.find("all matching the filter (more than 10,000)") != std::string::npos) << c.total;
  }
}

TEST(ConsolePasswords, Argon2idStringsMatchOnlyTheirPassword) {
  const std::string h = password_hash("correct horse");
  // The hash is an encoded Argon2id string.
  EXPECT_TRUE(h.starts_with("$argon2id$")) << h;
  EXPECT_TRUE(password_matches("correct horse", h));
  // Changing the case of one letter fails.
  EXPECT_FALSE(password_matches("correct horsE", h));
  // An empty password against an empty stored string does not match.
  EXPECT_FALSE(password_matches("", ""));
  EXPECT_NE(h, password_hash("correct horse"));  // salted
}

}  // namespace
