// Two servers on one PostgreSQL database answer heartbeats from their own
// memory; a change made through one server's console, its API or the
// command line reaches the other's answers within moments, and a server
// whose listening connection is cut answers correctly all the same.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "server/console_store.h"
#include "server/db.h"
#include "server/secrets.h"
#include "server/store.h"
#include "server_util.h"
#include "test_util.h"

namespace {

using servertest::ServerProcess;
using servertest::TestDb;
using testutil::RunResult;
using testutil::TempDir;

// Generous: a change is expected within a second; this only bounds a
// failing test.
constexpr int kDeadlineMs = 5000;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The status and body of one heartbeat reply, kept so a failed expectation can print what the
// server said.
struct Beat {
  int status = 0;
  std::string body;
};

// Posts one heartbeat to server s as host id with its token; the hostname is "h-" plus at most the
// first six characters of the id.
Beat beat(const ServerProcess& s, const std::string& id, const std::string& token) {
  const nlohmann::json j = {{"install_id", id}, {"token", token}, {"hostname", "h-" + id.substr(0, 6)}};
  auto r = httplib::Client(s.base_url()).Post("/api/heartbeat", j.dump(), "application/json");
  // A request with no reply becomes status -1 with an empty body, so callers can print it instead
  // of touching a null result.
  return r ? Beat{r->status, r->body} : Beat{-1, ""};
}

class FleetCacheTwoServers : public ::testing::Test {
 protected:
  // Setup builds the shared state before either server starts. It migrates the schema, enrols six
  // hosts straight into the database with a fresh id and token each, adds the admin user ada and
  // an admin API token, and creates group "lab" with a four-hour scan interval. It then starts
  // both servers on that one database and waits until each has logged a full cache load.
  void SetUp() override {
    // Without a PostgreSQL server the test is skipped rather than failed.
    if (!servertest::postgres_missing().empty()) GTEST_SKIP() << servertest::postgres_missing();
    db = std::make_unique<TestDb>("postgresql");
    Store fleet(db->url(), 1);
    int applied = 0;
    std::string why;
    ASSERT_EQ(DbStatus::ok, fleet.migrate(&applied, &why)) << why;
    for (int i = 0; i < 6; ++i) {
      ids.push_back(random_install_id());
      tokens.push_back(random_secret(32));
      // Only the token's hash is stored; the plain token stays in tokens[i] so heartbeats can
      // present it.
      NewHost h{ids.back(), secret_hash(tokens.back()), "host", "10.0.0.1", "1.14.0", "linux", std::time(nullptr)};
      DbStatus st;
      ASSERT_EQ(EnrolOutcome::enrolled, fleet.enrol_host(h, std::nullopt, &st));
    }
    api_token = "ruv_" + random_secret(32);
    ApiToken t;
    t.name = "admin";
    // The stored token keeps only its last eight characters as its tail.
    t.tail = api_token.substr(api_token.size() - 8);
    t.role = Role::admin;
    std::int64_t id = 0;
    // The password goes in on standard input; form() later signs in with the same name and
    // password.
    ASSERT_EQ(0, admin({"user", "add", "ada", "--role", "admin"}, "ada-password-1\n").status);
    ASSERT_EQ(DbStatus::ok, ConsoleStore(fleet).add_token(t, secret_hash(api_token), 1, &id));
    ASSERT_EQ(0, admin({"group", "add", "lab", "--scan-hours", "4"}).status);

    // Each server gets its own data directory but the same database options, plus open enrolment,
    // which the /api/register step in the first test depends on, and a flush interval of 1.
    auto options = [&](const TempDir& d) {
      std::vector<std::string> o = db->options(d.str());
      for (const char* extra : {"--open-enrolment", "--flush-interval", "1"}) o.push_back(extra);
      return o;
    };
    a = std::make_unique<ServerProcess>(options(data_a));
    b = std::make_unique<ServerProcess>(options(data_b));
    ASSERT_TRUE(a->started()) << a->proc.err();
    ASSERT_TRUE(b->started()) << b->proc.err();
    // Four times the usual deadline, since this wait also covers process start-up.
    ASSERT_TRUE(testutil::eventually(kDeadlineMs * 4, [&] { return loads(*a) >= 1 && loads(*b) >= 1; }))
        << a->proc.err() << b->proc.err();
  }
  void TearDown() override {
    // Each started server must exit with status 0; a null pointer is skipped, as when SetUp
    // stopped before creating the servers.
    for (auto* s : {a.get(), b.get()}) {
      if (s) {
        EXPECT_EQ(0, s->stop()) << s->proc.err();
      }
    }
  }

  RunResult admin(std::vector<std::string> args, const std::string& input = "") {
    // The command-line tool is pointed at the shared database through server a's options, so its
    // changes reach b only through the database.
    for (const std::string& o : db->options(data_a.str())) args.push_back(o);
    return servertest::server_cmd(args, input);
  }
  // How many times the server has loaded its cache whole.
  static int loads(ServerProcess& s) {
    // The message is counted in the server's standard error; a count of 2 or more shows the cache
    // was loaded whole again after start-up.
    const std::string err = s.proc.err();
    int n = 0;
    for (std::size_t at = 0; (at = err.find(" hosts loaded in ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string api(const std::string& path, const std::string& body) {
    // Calls a's console with the admin bearer token and returns the status as text, or "no reply".
    auto r = httplib::Client(a->console_url())
                 .Post("/api/v1" + path, {{"Authorization", "Bearer " + api_token}}, body, "application/json");
    return r ? std::to_string(r->status) : "no reply";
  }
  // A console form posted as the signed-in administrator.
  std::string form(const std::string& path, const std::string& body) {
    const std::string console = a->console_url();
    httplib::Client c(console);
    // Sign-in happens only on the first call. The cookie keeps the name=value part before the
    // first ';', and the csrf value is read from the hidden field on the home page. Both are kept
    // in members for later forms; "no csrf" is returned if the field is not found.
    if (cookie.empty()) {
      auto r = c.Post("/login", {{"Origin", console}}, "name=ada&password=ada-password-1",
                      "application/x-www-form-urlencoded");
      if (!r) return "no reply";
      const std::string set = r->get_header_value("Set-Cookie");
      cookie = set.substr(0, set.find(';'));
      auto page = c.Get("/", {{"Cookie", cookie}});
      const std::string marker = "name=\"csrf\" value=\"";
      const std::size_t at = page ? page->body.find(marker) : std::string::npos;
      if (at == std::string::npos) return "no csrf";
      const std::size_t from = at + marker.size();
      // The value runs from just after the marker up to the next double quote.
      csrf = page->body.substr(from, page->body.find('"', from) - from);
    }
    // The Origin header names the console's own URL, sent together with the cookie and csrf.
    auto r = c.Post(path, {{"Cookie", cookie}, {"Origin", console}}, body + "&csrf=" + csrf,
                    "application/x-www-form-urlencoded");
    return r ? std::to_string(r->status) : "no reply";
  }
  // Server b's answers to host `i` show `want` within the deadline, and
  // then every time.
  void b_answers(int i, const std::function<bool(const Beat&)>& want, const std::string& what) {
    Beat last;
    // last is set inside the predicate so a failure prints the most recent reply. After the change
    // is first seen, five more heartbeats must all still show it, so an answer that flips back is
    // caught.
    EXPECT_TRUE(testutil::eventually(kDeadlineMs, [&] { return want(last = beat(*b, ids[i], tokens[i])); }))
        << what << ": " << last.status << " " << last.body;
    for (int k = 0; k < 5; ++k) {
      last = beat(*b, ids[i], tokens[i]);
      EXPECT_TRUE(want(last)) << what << " (after it was seen): " << last.status << " " << last.body;
    }
  }

  TempDir data_a, data_b;
  std::unique_ptr<TestDb> db;
  std::vector<std::string> ids, tokens;
  std::string api_token, cookie, csrf;
  std::unique_ptr<ServerProcess> a, b;
};

// A forgotten or merged host is refused with 403 and "unknown agent" in the body.
auto refused = [](const Beat& r) { return r.status == 403 && has(r.body, "unknown agent"); };
// scan_hours(n) builds a matcher for a 200 reply containing "policy_scan_hours":n, so
// scan_hours(4) looks for "\"policy_scan_hours\":4".
auto scan_hours = [](int n) {
  return [n](const Beat& r) { return r.status == 200 && has(r.body, "\"policy_scan_hours\":" + std::to_string(n)); };
};
auto realtime_off = [](const Beat& r) { return r.status == 200 && has(r.body, "\"policy_realtime\":false"); };

TEST_F(FleetCacheTwoServers, ChangesMadeAnywhereReachTheOtherServer) {
  // Before any change, b accepts every host with its own token and refuses it with the next host's
  // token, wrapping from host 5 to host 0.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(200, beat(*b, ids[i], tokens[i]).status);
    ASSERT_EQ(403, beat(*b, ids[i], tokens[(i + 1) % ids.size()]).status) << "another host's token";
  }
  // Each case makes one change through a (command line, API or console form) and names the host
  // whose answer from b must show it. The cases run in order and build on each other: host 2
  // enters lab before lab's scan hours become 9, and host 4 enters lab before lab's realtime is
  // turned off.
  struct Case {
    std::string what;
    std::function<std::string()> change;
    int host;
    std::function<bool(const Beat&)> want;
  } cases[] = {
      {"forgotten on the command line", [&] { return std::to_string(admin({"host", "forget", ids[0]}).status); }, 0,
       refused},
      {"merged on the command line",
       [&] { return std::to_string(admin({"host", "merge", ids[1], ids[2]}).status); }, 1, refused},
      {"moved through the API", [&] { return api("/hosts/" + ids[2] + "/move", R"({"group":"lab"})"); }, 2,
       scan_hours(4)},
      {"forgotten in the console", [&] { return form("/hosts/bulk", "action=forget&id=" + ids[3]); }, 3, refused},
      {"moved in the console", [&] { return form("/hosts/bulk", "action=move&to_group=lab&id=" + ids[4]); }, 4,
       scan_hours(4)},
      {"group changed in the console", [&] { return form("/groups/set", "name=lab&scan_hours=9"); }, 2,
       scan_hours(9)},
      {"group changed through the API", [&] { return api("/groups/lab", R"({"realtime":false})"); }, 4,
       realtime_off},
      {"group changed on the command line",
       [&] { return std::to_string(admin({"group", "set", "default", "--scan-hours", "12"}).status); }, 5,
       scan_hours(12)},
      {"command queued on the command line",
       [&] { return std::to_string(admin({"command", "status", "--host", ids[5]}).status); }, 5,
       [](const Beat& r) { return r.status == 200 && has(r.body, "\"type\":\"status\""); }},
  };
  for (const Case& k : cases) {
    const std::string done = k.change();
    // "0" is the command line's exit status, "200" an API success and "303" the console's redirect
    // after a form post.
    EXPECT_TRUE(done == "0" || done == "200" || done == "303") << k.what << ": " << done;
    b_answers(k.host, k.want, k.what);
  }
  // A host enrolled through one server is known to the other at once, even
  // just after the other refused it.
  EXPECT_TRUE(refused(beat(*b, "0123456789abcdef0123456789abcdef", "x")));
  // Registration goes through a, which open enrolment allows; the reply's install_id and token are
  // then tried on b.
  auto r = httplib::Client(a->base_url()).Post("/api/register", R"({"hostname":"new","version":"1.14.0"})",
                                               "application/json");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
  const nlohmann::json j = nlohmann::json::parse(r->body);
  EXPECT_EQ(200, beat(*b, j["install_id"], j["token"]).status);
}

TEST_F(FleetCacheTwoServers, ACutListeningConnectionIsRecoveredFrom) {
  ASSERT_EQ(200, beat(*b, ids[0], tokens[0]).status);
  {
    std::string why;
    // A separate connection ends every backend in this database whose query starts with LISTEN;
    // exactly two are expected, one for each server.
    std::unique_ptr<Db> conn = db_open(db->url(), &why);
    ASSERT_TRUE(conn) << why;
    DbResult r = conn->exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
        "query LIKE 'LISTEN%'");
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(2u, r.rows.size()) << "a listening connection for each server";
  }
  // Changed while b may not be listening: answered from the database, or
  // from a cache loaded again after the change.
  ASSERT_EQ(0, admin({"host", "forget", ids[0]}).status);
  b_answers(0, refused, "forgotten while b's connection was cut");
  // b must log a second full load and report the lost changes, showing it noticed the cut
  // connection and rebuilt its cache.
  EXPECT_TRUE(testutil::eventually(kDeadlineMs, [&] { return loads(*b) >= 2; })) << b->proc.err();
  EXPECT_TRUE(has(b->proc.err(), "lost the database's changes")) << b->proc.err();
  // Listening again: later changes arrive as before.
  ASSERT_EQ(200, beat(*b, ids[1], tokens[1]).status);
  ASSERT_EQ(0, admin({"host", "move", ids[1], "lab"}).status);
  b_answers(1, scan_hours(4), "moved after b listens again");
}

}  // namespace
