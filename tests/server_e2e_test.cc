// The whole system: the built agent against the built management server,
// both as real processes, on every database engine the machine offers.
#include <httplib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "daemon_util.h"
#include "engine/sha256.h"
#include "server/command_store.h"
#include "server/console_store.h"
#include "server/secrets.h"
#include "server_util.h"
#include "test_util.h"

namespace {

using servertest::ServerProcess;
using servertest::TestDb;
using testutil::RunResult;
using testutil::TempDir;

std::string sha256_hex(const std::string& data) {
  char hex[65];
  sha256_buf(data.data(), data.size(), hex);
  return hex;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The audit log of the database at `url`, oldest first, as "actor action
// detail" lines (ids in `ids` when given).
std::vector<std::string> audit_lines(const std::string& url, std::vector<std::int64_t>* ids = nullptr) {
  Store fleet(url, 1);
  std::vector<AuditEntry> entries;
  EXPECT_EQ(DbStatus::ok, ConsoleStore(fleet).audit_log(0, 100, &entries));
  std::reverse(entries.begin(), entries.end());
  std::vector<std::string> out;
  for (const AuditEntry& e : entries) {
    out.push_back(e.actor + " " + e.action + " " + e.detail);
    if (ids) ids->push_back(e.id);
  }
  return out;
}

// How the audit log names a change made on this test's command line:
// "cli:" and the user running the tests, as id(1) names them.
std::string cli_actor() {
  std::string name = testutil::run({"/usr/bin/id", "-un"}, {}).out;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return "cli:" + name;
}

// Signs in to the console at `url`; the session cookie ("name=value"), or
// "" with the reply's status in the failure.
std::string console_login(const std::string& url, const std::string& name, const std::string& password) {
  httplib::Client c(url);
  auto r = c.Post("/login", {{"Origin", url}}, "name=" + name + "&password=" + password,
                  "application/x-www-form-urlencoded");
  EXPECT_TRUE(r && r->status == 303) << (r ? std::to_string(r->status) + " " + r->body : "no reply");
  const std::string set = r ? r->get_header_value("Set-Cookie") : "";
  return set.substr(0, set.find(';'));
}

class ServerE2E : public ::testing::TestWithParam<std::string> {
 protected:
  // A server command on this test's data directory and database.
  RunResult admin(std::vector<std::string> args, const std::string& input = "") {
    for (const std::string& o : db.options(data.str())) args.push_back(o);
    return servertest::server_cmd(args, input);
  }
  // The URL of the database those commands use (SQLite's lives in --data).
  std::string db_url() const { return GetParam() == "sqlite" ? "sqlite:" + data.str() + "/server.db" : db.url(); }
  void start_server() {
    std::vector<std::string> args = db.options(data.str());
    args.push_back("--flush-interval");
    args.push_back("1");
    server = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server->started()) << server->proc.err();
  }
  // A new enrolment secret for `group`: the path to append to the base URL.
  std::string secret_path(const std::string& group) {
    RunResult r = admin({"enrol", "add", "--group", group});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(26u, r.out.size()) << r.out;  // "/e/", 22 characters, a line feed
    return r.out.substr(0, r.out.size() - 1);
  }
  RunResult agent(const TempDir& base, const std::vector<std::string>& args) {
    return testutil::run_agent(args, {.base = base.str()});
  }
  // Heartbeats until `done` holds of the agent's run (the server's processes
  // see a change made elsewhere within a second); the last run.
  RunResult heartbeat_until(const TempDir& base, const std::function<bool(const RunResult&)>& done) {
    RunResult r;
    testutil::eventually(5000, [&] {
      r = agent(base, {"--heartbeat"});
      return done(r);
    });
    return r;
  }
  // The host list as JSON text, once it shows `part`.
  std::string hosts_showing(const std::string& part) {
    std::string out;
    testutil::eventually(15000, [&] {
      out = admin({"hosts", "--json"}).out;
      return has(out, part);
    });
    return out;
  }
  std::string detections_showing(const std::string& part) {
    std::string out;
    testutil::eventually(15000, [&] {
      out = admin({"detections", "--json"}).out;
      return has(out, part);
    });
    return out;
  }
  void SetUp() override { SKIP_UNLESS_ENGINE(GetParam()); }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(0, server->stop()) << server->proc.err();
    }
  }

  TempDir data;
  TestDb db{GetParam()};
  std::unique_ptr<ServerProcess> server;
};

TEST_P(ServerE2E, EnrolHeartbeatAndPolicy) {
  ASSERT_EQ(0, admin({"group", "add", "lab", "--scan-hours", "3"}).status);
  const std::string secret = secret_path("lab");
  start_server();

  TempDir base;
  base.write("etc/config", "server_url=" + server->base_url() + secret + "\n");
  RunResult r = agent(base, {"--register"});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ(0, agent(base, {"--heartbeat"}).status);
  std::string config = testutil::read_file(base.path() / "etc/config");
  EXPECT_TRUE(has(config, "scan_hours=3\n")) << config;
  EXPECT_TRUE(has(config, "realtime=1\n")) << config;
  const std::string hosts = hosts_showing(R"("status": "online")");
  EXPECT_TRUE(has(hosts, R"("group": "lab")")) << hosts;
  EXPECT_TRUE(has(hosts, R"("version": "1.14.0")")) << hosts;
  // No daemon runs beside this agent: its heartbeat says so, and the host
  // is not counted as protected.
  const std::string said = hosts_showing(R"("protection": "INACTIVE")");
  EXPECT_TRUE(has(said, R"("protection_reason": "daemon not running")")) << said;
  EXPECT_TRUE(has(said, R"("realtime_mode": "off")")) << said;
  EXPECT_TRUE(has(admin({"hosts"}).out, "lab")) << "the table too";
  // Hosts not blocking: this one, whose realtime protection is off.
  EXPECT_TRUE(has(admin({"hosts", "--mode", "not-blocking"}).out, " off ")) << "listed with its mode";
  EXPECT_EQ("[]\n", admin({"hosts", "--mode", "block", "--json"}).out);
  const RunResult badmode = admin({"hosts", "--mode", "notify"});
  EXPECT_EQ(2, badmode.status);
  EXPECT_TRUE(has(badmode.err, "--mode is block or not-blocking")) << badmode.err;
  const RunResult nosuch = admin({"hosts", "--group", "nosuch"});
  EXPECT_EQ(1, nosuch.status);
  EXPECT_TRUE(has(nosuch.err, "no group nosuch (ruvuvaro-server group list shows them)\n")) << nosuch.err;
  // A mistyped --data is refused, not shown as an empty fleet, and left
  // without a database; adding the first records may start one.
  const std::string typo = data.str() + "-typo";
  for (const std::vector<std::string>& cmd : {std::vector<std::string>{"hosts"}, {"detections"}, {"group", "list"},
                                             {"enrol", "list"}, {"host", "forget", "x"}, {"user", "list"}}) {
    std::vector<std::string> args = cmd;
    args.insert(args.end(), {"--data", typo});
    const RunResult r = servertest::server_cmd(args);
    EXPECT_EQ(1, r.status) << cmd[0];
    EXPECT_TRUE(has(r.err, "no database in " + typo + " (No such file or directory): is --data right?")) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(typo + "/server.db"));
  EXPECT_EQ(0, servertest::server_cmd({"group", "add", "lab2", "--data", typo}).status);
  EXPECT_EQ(0, servertest::server_cmd({"hosts", "--data", typo}).status);
  std::filesystem::remove_all(typo);

  // A policy change reaches the agent with a heartbeat.
  ASSERT_EQ(0, admin({"group", "set", "lab", "--realtime", "off", "--scan-hours", "12"}).status);
  heartbeat_until(base, [&](const RunResult&) {
    return has(testutil::read_file(base.path() / "etc/config"), "scan_hours=12\n");
  });
  config = testutil::read_file(base.path() / "etc/config");
  EXPECT_TRUE(has(config, "scan_hours=12\n")) << config;
  EXPECT_TRUE(has(config, "realtime=0\n")) << config;

  // A secret that is not one, or one revoked, enrols nobody.
  TempDir stranger;
  stranger.write("etc/config", "server_url=" + server->base_url() + "/e/not-a-secret\n");
  r = agent(stranger, {"--register"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(has(r.err, "register rejected: enrolment refused: secret unknown\n")) << r.err;
  ASSERT_EQ(0, admin({"enrol", "revoke", "1"}).status);
  stranger.write("etc/config", "server_url=" + server->base_url() + secret + "\n");
  r = agent(stranger, {"--register"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(has(r.err, "register rejected: enrolment refused: secret revoked\n")) << r.err;
  // An enrolled agent goes on under its revoked secret's URL.
  EXPECT_EQ(0, agent(base, {"--heartbeat"}).status);

  // Forgotten: the agent enrols again, through the same (now revoked)
  // secret, which is refused; with a new one it is back.
  const std::string id = config.substr(config.find("install_id=") + 11, 32);
  ASSERT_EQ(0, admin({"host", "forget", id}).status);
  r = heartbeat_until(base, [&](const RunResult& run) { return has(run.err, "heartbeat rejected"); });
  EXPECT_TRUE(has(r.err, "heartbeat rejected (unknown agent), re-registering")) << r.err;
  EXPECT_TRUE(has(r.err, "register rejected: enrolment refused")) << r.err;
}

// A host name is bytes, like a path: the agent sends one that is not UTF-8
// as text (U+FFFD for the bad bytes) with its bytes in "hostname_b64"; the
// server enrols and hears it, logs each detection, and its table shows no
// terminal control that a name brings.
TEST_P(ServerE2E, AHostNameThatIsNotUtf8IsSentAsText) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace of its own";
  start_server();
  TempDir base;
  base.write("etc/config", "server_url=" + server->base_url() + secret_path("default") + "\n");
  base.write("samples/one.com", daemontest::EICAR);
  // The agent in a UTS namespace whose host name is "web" 0xff 0xfe.
  auto in_uts = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/unshare", "-u", "--", "/bin/sh", "-c",
                                  "printf 'web\\377\\376' >/proc/sys/kernel/hostname && exec \"$@\"", "sh",
                                  RUVUVARO_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, {.base = base.str()});
  };
  RunResult r = in_uts({"--register"});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ(0, in_uts({"--heartbeat"}).status);
  in_uts({"--scan", base.str() + "/samples/one.com"});
  const std::string shown = "web\xef\xbf\xbd\xef\xbf\xbd";
  const std::string hosts = hosts_showing(R"("hostname_b64": "d2Vi//4=")");
  EXPECT_TRUE(has(hosts, R"("hostname": ")" + shown + "\"")) << hosts;
  detections_showing("one.com");
  testutil::eventually(15000, [&] { return has(server->proc.err(), "INF] detection from " + shown + " (127.0.0.1)"); });
  EXPECT_TRUE(has(server->proc.err(), "INF] detection from " + shown + " (127.0.0.1): ")) << server->proc.err();

  // Names an older server stored as they came are shown escaped.
  {
    Store fleet(db_url(), 1);
    DbPool::Lease conn = fleet.pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("UPDATE hosts SET hostname = $1", {std::string("evil\x1b]0;x\x07\xc2\x9b" "2J")}).ok());
  }
  const std::string table = admin({"hosts"}).out;
  EXPECT_TRUE(has(table, "evil\\x1b]0;x\\x07\\xc2\\x9b2J")) << table;
}

TEST_P(ServerE2E, DetectionsAndPublishedSignatures) {
  SKIP_UNLESS_ROOT();
  const std::string secret = secret_path("default");
  start_server();
  TempDir base;
  base.write("etc/config", "server_url=" + server->base_url() + secret + "\n");
  ASSERT_EQ(0, agent(base, {"--register"}).status);

  // The daemon in a sandbox: EICAR dropped into its /tmp reaches the server.
  testutil::run_in_sandbox([&] {
    testutil::AgentProcess daemon;
    ASSERT_TRUE(daemon.start({"--foreground"}, {base.str(), {}, {"INVOCATION_ID"}, "", ""}));
    ASSERT_NE(std::string::npos, daemon.wait_for("realtime monitoring active", daemontest::kStartMs)) << daemon.err();
    daemontest::write_eicar("/tmp/eicar.com");
    const std::string ds = detections_showing("/tmp/eicar.com");
    EXPECT_TRUE(has(ds, R"("threat": "EICAR-Test-File")")) << ds;
    EXPECT_TRUE(has(ds, R"("sha256": "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f")")) << ds;
    EXPECT_TRUE(has(ds, R"("action": "quarantined")")) << ds;
    daemon.signal(SIGTERM);
    EXPECT_EQ(0, daemon.wait_exit(30000));
  });

  // A published signature database is installed and finds a new sample.
  const std::string sample = "a sample no built-in rule knows " + std::to_string(::getpid()) + "\n";
  data.write("new.db", "# test signatures\n" + sha256_hex(sample) + " Test.NewSample\n");
  RunResult r = admin({"publish-sigs", data.str() + "/new.db"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("published signatures v1\n", r.out);
  r = agent(base, {"--check-update"});
  EXPECT_EQ("no engine update\n", r.out);
  EXPECT_TRUE(has(r.err, "signatures updated to v1")) << r.err;
  base.write("samples/new.bin", sample);
  r = agent(base, {"--scan", base.str() + "/samples/new.bin"});
  EXPECT_TRUE(has(r.out, "threats 1")) << r.out << r.err;
  const std::string ds = detections_showing("Test.NewSample");
  EXPECT_TRUE(has(ds, "samples/new.bin")) << ds;

  // A file that the agent would not read as signatures is refused.
  data.write("bad.db", "not a signature\n");
  r = admin({"publish-sigs", data.str() + "/bad.db"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(has(r.err, "line 1 is not a signature")) << r.err;
}

TEST_P(ServerE2E, PublishedEngineReplacesTheAgent) {
  SKIP_UNLESS_ROOT();
  start_server();
  TempDir work;
  work.write("base/etc/config", "server_url=" + server->base_url() + "\n");
  const servertest::EngineUpdate u = servertest::engine_update(work, "1.15.0");
  const std::string& pkg = u.package;

  RunResult r = admin({"publish-engine", pkg, "--version", "1.15.0"});
  ASSERT_EQ(0, r.status) << r.err;
  r = admin({"publish-engine", pkg, "--version", "1.15.0"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(has(r.err, "not newer than the published 1.15.0")) << r.err;

  testutil::run_in_sandbox([&] {
    RunResult c = testutil::run({u.target, "--check-update"}, {.base = work.str() + "/base"});
    EXPECT_EQ("engine updated\n", c.out) << c.err;
  });
  EXPECT_TRUE(testutil::read_file(u.target) == u.engine) << "the agent was not replaced";
}

// Every change made with a server command goes to the audit log, named
// after the command line and the Unix user who ran it, and the console's
// audit page shows it as it is; a refused command writes nothing.
TEST_P(ServerE2E, CommandLineChangesAreAudited) {
  std::string ids[3];
  {
    Store fleet(db_url(), 1);
    int applied = 0;
    std::string why;
    ASSERT_EQ(DbStatus::ok, fleet.migrate(&applied, &why)) << why;
    for (std::string& id : ids) {
      id = random_install_id();
      NewHost h{id, secret_hash("t"), "host", "10.0.0.1", "1.14.0", "linux", std::time(nullptr)};
      DbStatus st;
      ASSERT_EQ(EnrolOutcome::enrolled, fleet.enrol_host(h, std::nullopt, &st));
    }
  }
  data.write("sigs.db", std::string(64, 'a') + " Test.Audited\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string logged;  // action and detail; "" when refused
  } cases[] = {
      {{"group", "add", "lab", "--scan-hours", "4"}, "", 0, "group.add lab scan_hours=4"},
      {{"group", "set", "lab", "--realtime", "off"}, "", 0, "group.set lab realtime=off"},
      {{"group", "set", "nosuch", "--realtime", "on"}, "", 1, ""},
      {{"enrol", "add", "--group", "lab"}, "", 0, "enrolment.add id 1 for group lab"},
      {{"enrol", "revoke", "1"}, "", 0, "enrolment.revoke id 1"},
      {{"host", "move", ids[0], "lab"}, "", 0, "hosts.move 1 host (" + ids[0] + ") to lab"},
      {{"host", "merge", ids[1], ids[2]}, "", 0, "hosts.merge " + ids[1] + " into " + ids[2]},
      {{"host", "forget", ids[2]}, "", 0, "hosts.forget 1 host (" + ids[2] + ")"},
      {{"host", "forget", ids[2]}, "", 1, ""},
      {{"user", "add", "ada", "--role", "admin"}, "ada-password-1\n", 0, "user.add ada as admin"},
      {{"user", "add", "bob", "--role", "viewer"}, "bob-password-1\n", 0, "user.add bob as viewer"},
      {{"user", "remove", "bob"}, "", 0, "user.remove bob"},
      {{"user", "passwd", "ada"}, "ada-password-2\n", 0, "user.passwd ada"},
      {{"user", "passwd", "bob"}, "bob-password-2\n", 1, ""},
      {{"user", "unlock", "ada"}, "", 0, "user.unlock ada"},
      {{"keygen"}, "", 0, "updates.keygen new key in the data directory"},
      {{"publish-sigs", data.str() + "/sigs.db"}, "", 0, "updates.publish-sigs signatures v1, signed"},
      {{"resign"}, "", 0, "updates.resign manifest signed again"},
  };
  const std::string actor = cli_actor();
  std::vector<std::string> want;
  for (const Case& k : cases) {
    RunResult r = admin(k.args, k.input);
    EXPECT_EQ(k.status, r.status) << k.args[0] << " " << k.args.back() << ": " << r.err;
    if (!k.logged.empty()) want.push_back(actor + " " + k.logged);
  }
  EXPECT_EQ(want, audit_lines(db_url()));

  start_server();
  const std::string console = server->console_url();
  ASSERT_FALSE(console.empty()) << server->proc.err();
  auto old = httplib::Client(console).Post("/login", {{"Origin", console}}, "name=ada&password=ada-password-1",
                                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(old);
  EXPECT_EQ(401, old->status);  // the password before passwd
  const std::string cookie = console_login(console, "ada", "ada-password-2");
  auto page = httplib::Client(console).Get("/audit", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(200, page->status);
  EXPECT_TRUE(has(page->body, "<td>" + actor + "</td><td class=\"mono\"></td><td>group.add</td>")) << page->body;
}

// --- Commands to agents ------------------------------------------------------

// The commands the server lists, by id, as JSON.
std::map<std::int64_t, nlohmann::json> commands_by_id(const std::string& listing) {
  std::map<std::int64_t, nlohmann::json> out;
  const nlohmann::json j = nlohmann::json::parse(listing, nullptr, false);
  EXPECT_TRUE(j.is_array()) << listing;
  if (!j.is_array()) return out;
  for (const auto& c : j) out[c["id"].get<std::int64_t>()] = c;
  return out;
}

// A forwarder between the agent and the server that can drop off the
// network for the results alone: the heartbeat (and its commands) goes
// through, /api/command-result gets 503 while `offline`.
class ResultsGate {
 public:
  explicit ResultsGate(const std::string& server) : client_(server) {
    svr_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      if (offline && req.path == "/api/command-result") {
        res.status = 503;
        return;
      }
      auto r = client_.Post(req.path, req.body, "application/json");
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      res.set_content(r->body, "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~ResultsGate() {
    svr_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<bool> offline{true};

 private:
  httplib::Client client_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

// Commands given on the server's command line reach a real agent at its
// heartbeat and run there in order: quarantine entries deleted and restored
// (with the allow-list step), a path scanned, the status; an expired one is
// answered so without running, a restore of an entry that is not there
// fails; every result comes back with what the agent printed.
TEST_P(ServerE2E, CommandsRunOnTheAgentAndTheirResultsComeBack) {
  start_server();
  TempDir base;
  base.write("etc/config", "server_url=" + server->base_url() + secret_path("default") + "\n");
  ASSERT_EQ(0, agent(base, {"--register"}).status);
  base.write("samples/a.com", daemontest::EICAR);
  base.write("samples/b.com", std::string(daemontest::EICAR) + "\n");
  RunResult r = agent(base, {"--scan", base.str() + "/samples"});
  ASSERT_TRUE(has(r.out, "threats 2")) << r.out << r.err;
  const nlohmann::json entries = nlohmann::json::parse(agent(base, {"--quarantine-list", "--json"}).out);
  ASSERT_EQ(2u, entries.size()) << entries.dump();
  std::string id_a, id_b;
  for (const auto& e : entries) {
    (has(e["original_path"].get<std::string>(), "a.com") ? id_a : id_b) = e["id"].get<std::string>();
  }
  const nlohmann::json hosts = nlohmann::json::parse(hosts_showing("install_id"));
  const std::string host = hosts[0]["install_id"].get<std::string>();

  // The heartbeat brings the host's quarantine to the server, and each
  // detection finds the entry it became.
  ASSERT_EQ(0, agent(base, {"--heartbeat"}).status);
  auto server_quarantine = [&] {
    Store fleet(db_url(), 1);
    std::vector<QuarantineEntry> q;
    EXPECT_EQ(DbStatus::ok, CommandStore(fleet).quarantine(host, &q));
    return q;
  };
  const std::vector<QuarantineEntry> reported = server_quarantine();
  ASSERT_EQ(2u, reported.size());
  for (const QuarantineEntry& e : reported) {
    EXPECT_EQ(e.entry_id == id_a ? base.str() + "/samples/a.com" : base.str() + "/samples/b.com", e.path);
    EXPECT_EQ("EICAR-Test-File", e.threat);
    EXPECT_EQ(64u, e.sha256.size());
  }
  {
    Store fleet(db_url(), 1);
    std::vector<Detection> ds;
    ASSERT_EQ(DbStatus::ok, fleet.detections(DetectionQuery{}, std::time(nullptr), &ds));
    ASSERT_EQ(2u, ds.size());
    std::vector<std::pair<std::int64_t, std::string>> matches;
    ASSERT_EQ(DbStatus::ok, CommandStore(fleet).quarantine_matches({ds[0].id, ds[1].id}, &matches));
    ASSERT_EQ(2u, matches.size());
    for (const auto& [id, entry] : matches) {
      const Detection& d = id == ds[0].id ? ds[0] : ds[1];
      EXPECT_EQ(has(d.path, "a.com") ? id_a : id_b, entry) << d.path;
    }
  }

  auto give = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "command");
    args.push_back("--host");
    args.push_back(host);
    RunResult q = admin(args);
    EXPECT_EQ(0, q.status) << q.err;
    EXPECT_TRUE(has(q.out, " queued\n")) << q.out;
    return std::stoll(q.out.substr(std::string("command ").size()));
  };
  const std::int64_t del = give({"quarantine-delete", id_b});
  const std::int64_t allow = give({"quarantine-allow", id_a});
  const std::int64_t scan = give({"scan", base.str() + "/samples"});
  const std::int64_t status = give({"status"});
  const std::int64_t late = give({"scan-full"});
  const std::int64_t missing = give({"quarantine-restore", "999"});
  {
    Store fleet(db_url(), 1);
    DbPool::Lease conn = fleet.pool().acquire();
    ASSERT_TRUE(conn->exec("UPDATE commands SET expires_at = 1 WHERE id = $1", {late}).ok());
  }
  auto listed = commands_by_id(admin({"commands", "--json"}).out);
  EXPECT_EQ("pending", listed[del]["state"]) << listed[del].dump();
  EXPECT_EQ(cli_actor(), listed[del]["created_by"]);

  // Queued by another process: seen within a second.
  r = heartbeat_until(base, [](const RunResult& run) { return run.status != 0 || has(run.err, "running command"); });
  ASSERT_EQ(0, r.status) << r.err;
  listed = commands_by_id(admin({"commands", "--json", "--host", host}).out);
  ASSERT_EQ(6u, listed.size());
  EXPECT_EQ("done", listed[del]["state"]) << listed[del].dump();
  EXPECT_EQ("deleted quarantine entry " + id_b + "\n", listed[del]["output"]);
  EXPECT_EQ("done", listed[allow]["state"]) << listed[allow].dump();
  EXPECT_TRUE(has(listed[allow]["output"], "allowed ")) << listed[allow].dump();
  EXPECT_TRUE(std::filesystem::exists(base.path() / "samples/a.com"));
  EXPECT_FALSE(std::filesystem::exists(base.path() / "samples/b.com"));
  EXPECT_TRUE(has(testutil::read_file(base.path() / "var/allow.db"), sha256_hex(daemontest::EICAR)));
  EXPECT_TRUE(server_quarantine().empty());  // the list sent again once it changed
  // Run after the allow: the restored file is on the allow-list now.
  EXPECT_EQ("done", listed[scan]["state"]) << listed[scan].dump();
  EXPECT_EQ("scan: scanned 1, threats 0\n", listed[scan]["output"]);
  EXPECT_EQ("done", listed[status]["state"]) << listed[status].dump();
  EXPECT_TRUE(has(listed[status]["output"], "Install:   " + host + "\n")) << listed[status].dump();
  EXPECT_EQ("expired", listed[late]["state"]) << listed[late].dump();
  EXPECT_EQ("failed", listed[missing]["state"]) << listed[missing].dump();
  EXPECT_EQ("no metadata for id 999\n", listed[missing]["output"]);
  EXPECT_GT(listed[status]["result_at"].get<std::int64_t>(), 0);

  // Each command was noted with who gave it.
  const std::vector<std::string> audit = audit_lines(db_url());
  EXPECT_NE(audit.end(), std::find(audit.begin(), audit.end(),
                                   cli_actor() + " command.add quarantine-delete " + id_b + " for 1 host (" + host +
                                       "), id " + std::to_string(del)));

  // The table names each command and its state.
  const std::string table = admin({"commands"}).out;
  EXPECT_TRUE(has(table, "quarantine-allow " + id_a)) << table;
  EXPECT_TRUE(has(table, "expired")) << table;
}

// A result made while the server cannot take it waits in the agent's spool
// and is delivered by a later run; the command, handed out again meanwhile,
// is not run a second time.
TEST_P(ServerE2E, AResultMadeOfflineIsDeliveredLaterAndTheCommandRunsOnce) {
  start_server();
  ResultsGate gate(server->base_url());
  TempDir base;
  base.write("etc/config", "server_url=" + server->base_url() + secret_path("default") + "\n");
  ASSERT_EQ(0, agent(base, {"--register"}).status);
  base.write("samples/one.com", daemontest::EICAR);
  const std::string host = nlohmann::json::parse(hosts_showing("install_id"))[0]["install_id"];
  RunResult r = admin({"command", "scan", base.str() + "/samples/one.com", "--host", host});
  ASSERT_EQ(0, r.status) << r.err;

  ASSERT_EQ(0, agent(base, {"--set-server", gate.url()}).status);
  r = agent(base, {"--heartbeat"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(has(r.err, "running command")) << r.err;
  auto listed = commands_by_id(admin({"commands", "--json"}).out);
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("sent", listed.begin()->second["state"]) << listed.begin()->second.dump();
  EXPECT_FALSE(std::filesystem::exists(base.path() / "samples/one.com"));  // quarantined by the scan

  // Back online: the next heartbeat hands the command out again, and the
  // spool delivers the result made before.
  base.write("samples/one.com", daemontest::EICAR);
  gate.offline = false;
  r = agent(base, {"--heartbeat"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_FALSE(has(r.err, "running command")) << r.err;
  EXPECT_TRUE(std::filesystem::exists(base.path() / "samples/one.com"));  // not scanned again
  listed = commands_by_id(admin({"commands", "--json"}).out);
  EXPECT_EQ("done", listed.begin()->second["state"]) << listed.begin()->second.dump();
  EXPECT_TRUE(has(listed.begin()->second["output"], "one.com: EICAR-Test-File (quarantined, quarantine id "))
      << listed.begin()->second.dump();
  EXPECT_TRUE(has(listed.begin()->second["output"], "scan: scanned 1, threats 1\n"));
}

// The daemon takes the commands with its first heartbeat and runs them on
// its commands worker while realtime protection goes on; the results reach
// the server through its report sender.
TEST_P(ServerE2E, TheDaemonRunsCommandsAndSendsTheirResults) {
  SKIP_UNLESS_ROOT();
  start_server();
  TempDir base;
  base.write("etc/config", "server_url=" + server->base_url() + secret_path("default") + "\n");
  ASSERT_EQ(0, agent(base, {"--register"}).status);
  const std::string host = nlohmann::json::parse(hosts_showing("install_id"))[0]["install_id"];
  for (std::vector<std::string> c : {std::vector<std::string>{"scan-quick"}, {"status"}}) {
    c.insert(c.begin(), "command");
    for (const char* a : {"--host", host.c_str()}) c.push_back(a);
    ASSERT_EQ(0, admin(c).status);
  }
  testutil::run_in_sandbox([&] {
    testutil::AgentProcess daemon;
    ASSERT_TRUE(daemon.start({"--foreground"}, {base.str(), {}, {"INVOCATION_ID"}, "", ""}));
    ASSERT_NE(std::string::npos, daemon.wait_for("realtime monitoring active", daemontest::kStartMs)) << daemon.err();
    std::map<std::int64_t, nlohmann::json> listed;
    testutil::eventually(20000, [&] {
      listed = commands_by_id(admin({"commands", "--json"}).out);
      return listed.size() == 2 && listed.begin()->second["state"] == "done" &&
             listed.rbegin()->second["state"] == "done";
    });
    ASSERT_EQ(2u, listed.size());
    EXPECT_EQ("done", listed.begin()->second["state"]) << listed.begin()->second.dump() << daemon.err();
    EXPECT_TRUE(has(listed.begin()->second["output"], "quick scan: scanned ")) << listed.begin()->second.dump();
    EXPECT_EQ("done", listed.rbegin()->second["state"]) << listed.rbegin()->second.dump();
    EXPECT_TRUE(has(listed.rbegin()->second["output"], "Install:   " + host)) << listed.rbegin()->second.dump();
    // Protection went on meanwhile.
    daemontest::write_eicar("/tmp/eicar.com");
    detections_showing("/tmp/eicar.com");
    daemon.signal(SIGTERM);
    EXPECT_EQ(0, daemon.wait_exit(30000));
    EXPECT_TRUE(has(daemon.err(), "commands: command " + std::to_string(listed.begin()->first) + " done"))
        << daemon.err();
  });
}

// The API gives commands by the token's role: a viewer none, an operator
// scans and status but no quarantine command, an admin all; to one host, or
// to every host a filter matches.
TEST_P(ServerE2E, TheApiGivesCommandsByTheTokensRole) {
  start_server();
  const std::string console = server->console_url();
  ASSERT_FALSE(console.empty()) << server->proc.err();
  std::vector<std::string> hosts;
  for (int i = 0; i < 2; ++i) {
    TempDir base;
    base.write("etc/config", "server_url=" + server->base_url() + secret_path("default") + "\n");
    ASSERT_EQ(0, agent(base, {"--register"}).status);
  }
  for (const auto& h : nlohmann::json::parse(admin({"hosts", "--json"}).out)) hosts.push_back(h["install_id"]);
  ASSERT_EQ(2u, hosts.size());
  std::map<Role, std::string> tokens;
  {
    Store fleet(db_url(), 1);
    for (Role role : {Role::viewer, Role::operator_, Role::admin}) {
      const std::string token = "ruv_" + random_secret(32);
      ApiToken t;
      t.name = role_name(role);
      t.tail = token.substr(token.size() - 8);
      t.role = role;
      std::int64_t id = 0;
      ASSERT_EQ(DbStatus::ok, ConsoleStore(fleet).add_token(t, secret_hash(token), 1, &id));
      tokens[role] = token;
    }
  }
  auto post = [&](Role role, const std::string& path, const std::string& body) {
    auto res = httplib::Client(console).Post("/api/v1" + path, {{"Authorization", "Bearer " + tokens[role]}}, body,
                                             "application/json");
    return res ? std::to_string(res->status) + " " + res->body : std::string("no reply");
  };
  const std::string one = "/hosts/" + hosts[0] + "/commands";
  struct Case {
    Role role;
    std::string path, body, want;
  };
  const Case cases[] = {
      {Role::viewer, one, R"({"type":"status"})", "403 "},
      {Role::operator_, one, R"({"type":"status"})", "201 "},
      {Role::operator_, one, R"({"type":"quarantine-delete","args":"1"})", "403 "},
      {Role::admin, one, R"({"type":"quarantine-delete","args":"1"})", "201 "},
      {Role::admin, one, R"({"type":"quarantine-delete","args":"x"})", "400 "},
      {Role::admin, one, R"({"type":"scan","args":"relative/path"})", "400 "},
      {Role::admin, one, R"({"type":"reboot"})", "400 "},
      {Role::admin, "/hosts/nosuchhost/commands", R"({"type":"status"})", "404 "},
      {Role::operator_, "/commands", R"({"type":"scan-quick","filter":{"group":"default"}})", "201 "},
      {Role::operator_, "/commands", R"({"type":"scan-quick","filter":{"group":"nosuchgroup"}})", "404 "},
  };
  for (const Case& c : cases) {
    const std::string got = post(c.role, c.path, c.body);
    EXPECT_TRUE(got.starts_with(c.want)) << role_name(c.role) << " " << c.path << " " << c.body << ": " << got;
  }
  const auto listed = commands_by_id(admin({"commands", "--json"}).out);
  ASSERT_EQ(4u, listed.size());
  EXPECT_EQ("token:operator", listed.begin()->second["created_by"]);
  EXPECT_EQ("token:operator", listed.rbegin()->second["created_by"]);
  const std::vector<std::string> audit = audit_lines(db_url());
  EXPECT_NE(audit.end(),
            std::find_if(audit.begin(), audit.end(), [](const std::string& l) {
              return l.starts_with("token:operator command.add scan-quick for 2 hosts (all matching the filter)");
            }));
  auto page = httplib::Client(console).Get("/api/v1/commands?host=" + hosts[0],
                                           {{"Authorization", "Bearer " + tokens[Role::viewer]}});
  ASSERT_TRUE(page);
  EXPECT_EQ(200, page->status);
  EXPECT_EQ(3u, nlohmann::json::parse(page->body)["commands"].size()) << page->body;
}

// --- Growing past one machine ------------------------------------------------

// The host list or the detections of `db` as JSON.
nlohmann::json listing(const TestDb& db, const TempDir& data, const std::string& what) {
  std::vector<std::string> args{what, "--json"};
  for (const std::string& o : db.options(data.str())) args.push_back(o);
  RunResult r = servertest::server_cmd(args);
  EXPECT_EQ(0, r.status) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_array()) << r.out;
  return j.is_array() ? j : nlohmann::json::array();
}

void set_server(const TempDir& base, const std::string& url) {
  RunResult r = testutil::run_agent({"--set-server", url}, {.base = base.str()});
  ASSERT_EQ(0, r.status) << r.err;
}
void point_at(const TempDir& base, const ServerProcess& server) { set_server(base, server.base_url()); }

// Two servers on one PostgreSQL database serve the same agents: each agent
// enrols through one and reports and sends heartbeats through both, and
// nothing is lost, the heartbeats each server still held at its stop
// included.
TEST(ServerTwoProcesses, OnePostgresNothingLost) {
  if (!servertest::postgres_missing().empty()) GTEST_SKIP() << servertest::postgres_missing();
  TestDb db("postgresql");
  TempDir data_a, data_b;
  auto options = [&](const TempDir& d) {
    std::vector<std::string> o = db.options(d.str());
    for (const char* extra : {"--open-enrolment", "--flush-interval", "30"}) o.push_back(extra);
    return o;
  };
  ServerProcess a(options(data_a)), b(options(data_b));
  ASSERT_TRUE(a.started()) << a.proc.err();
  ASSERT_TRUE(b.started()) << b.proc.err();

  constexpr int kAgents = 3;
  std::vector<std::unique_ptr<TempDir>> bases;
  for (int i = 0; i < kAgents; ++i) {
    bases.push_back(std::make_unique<TempDir>());
    const TempDir& base = *bases.back();
    point_at(base, i % 2 ? b : a);
    ASSERT_EQ(0, testutil::run_agent({"--register"}, {.base = base.str()}).status);
  }
  for (int i = 0; i < kAgents; ++i) {
    const TempDir& base = *bases[i];
    point_at(base, i % 2 ? a : b);
    base.write("samples/eicar.com", daemontest::EICAR);
    RunResult r = testutil::run_agent({"--scan", base.str() + "/samples/eicar.com"}, {.base = base.str()});
    EXPECT_TRUE(has(r.out, "threats 1")) << r.out << r.err;
    EXPECT_EQ(0, testutil::run_agent({"--heartbeat"}, {.base = base.str()}).status);
    point_at(base, i % 2 ? b : a);
    base.write("samples/clean.txt", "nothing to see\n");
    testutil::run_agent({"--scan", base.str() + "/samples/clean.txt"}, {.base = base.str()});
    EXPECT_EQ(0, testutil::run_agent({"--heartbeat"}, {.base = base.str()}).status);
  }
  EXPECT_EQ(0, a.stop()) << a.proc.err();
  EXPECT_EQ(0, b.stop()) << b.proc.err();

  const nlohmann::json hosts = listing(db, data_a, "hosts");
  ASSERT_EQ(static_cast<std::size_t>(kAgents), hosts.size()) << hosts.dump();
  for (const auto& h : hosts) {
    EXPECT_EQ(2, h["scanned"].get<int>()) << h.dump();  // the last heartbeat's counters
    EXPECT_EQ(1, h["detected"].get<int>()) << h.dump();
  }
  const nlohmann::json ds = listing(db, data_a, "detections");
  EXPECT_EQ(static_cast<std::size_t>(kAgents), ds.size()) << ds.dump();
}

// An installation moves from SQLite to PostgreSQL; its agents go on as they
// were, its console users sign in and its API tokens work as before, the
// audit log goes on from where it was, and new records follow the copied
// ones.
TEST(ServerCopyDb, SqliteToPostgres) {
  if (!servertest::postgres_missing().empty()) GTEST_SKIP() << servertest::postgres_missing();
  TempDir data;
  TestDb sqlite("sqlite"), pg("postgresql");
  const std::string sqlite_url = "sqlite:" + data.str() + "/server.db";  // the server's own, in --data
  auto admin = [&](const TestDb& db, std::vector<std::string> args, const std::string& input = "") {
    for (const std::string& o : db.options(data.str())) args.push_back(o);
    return servertest::server_cmd(args, input);
  };
  ASSERT_EQ(0, admin(sqlite, {"group", "add", "lab", "--scan-hours", "4"}).status);
  RunResult r = admin(sqlite, {"enrol", "add", "--group", "lab"});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string secret = r.out.substr(0, r.out.size() - 1);
  ASSERT_EQ(0, admin(sqlite, {"user", "add", "ada", "--role", "admin"}, "ada-password-1\n").status);
  const std::string api_token = "ruv_" + random_secret(32);
  {
    Store fleet(sqlite_url, 1);
    ApiToken t;
    t.name = "reports";
    t.tail = api_token.substr(api_token.size() - 8);
    t.role = Role::viewer;
    std::int64_t id = 0;
    ASSERT_EQ(DbStatus::ok, ConsoleStore(fleet).add_token(t, secret_hash(api_token), 1, &id));
  }
  TempDir base;
  {
    ServerProcess s(sqlite.options(data.str()));
    ASSERT_TRUE(s.started()) << s.proc.err();
    base.write("etc/config", "server_url=" + s.base_url() + secret + "\n");
    ASSERT_EQ(0, testutil::run_agent({"--register"}, {.base = base.str()}).status);
    base.write("samples/one.com", daemontest::EICAR);
    testutil::run_agent({"--scan", base.str() + "/samples/one.com"}, {.base = base.str()});
    EXPECT_EQ(0, s.stop());
  }
  // What an older server let in: bytes that are not UTF-8, a sum that wrapped.
  {
    Store old(sqlite_url, 1);
    DbPool::Lease conn = old.pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("UPDATE hosts SET platform = $1, reports_dropped = -5, realtime_mode = 'block', "
                           "blocked = 7, allowed_on_timeout = 2, cached_decisions = 300",
                           {std::string("linux\xff\xc0\xaf")})
                    .ok());
  }
  const std::string cleaned = "; cleaned 1 rows with text that is not UTF-8 or counters out of range";
  r = servertest::server_cmd({"copy-db", "--from", sqlite_url, "--to", pg.url()});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("copied 2 groups, 1 enrolments, 1 hosts, 1 detections, 1 users, 1 API tokens, 3 audit log entries" +
                cleaned + "\n",
            r.out);
  {
    std::vector<Host> hs;
    ASSERT_EQ(DbStatus::ok, Store(pg.url(), 1).hosts({.by_name = true}, now_s(), &hs));
    ASSERT_EQ(1u, hs.size());
    EXPECT_EQ("linux\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", hs[0].platform);
    EXPECT_EQ(0, hs[0].reports_dropped);
    EXPECT_STREQ("block", hs[0].mode());
    EXPECT_EQ(7, hs[0].blocked);
    EXPECT_EQ(2, hs[0].allowed_on_timeout);
    EXPECT_EQ(300, hs[0].cached_decisions);
  }
  r = servertest::server_cmd({"copy-db", "--from", sqlite_url, "--to", pg.url()});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(has(r.err, "the target database is not empty")) << r.err;

  ServerProcess s(pg.options(data.str()));
  ASSERT_TRUE(s.started()) << s.proc.err();
  // The same URL path with its secret: the agent's identity holds on the copy.
  set_server(base, s.base_url() + secret);
  ASSERT_EQ(0, testutil::run_agent({"--heartbeat"}, {.base = base.str()}).status);
  EXPECT_TRUE(has(testutil::read_file(base.path() / "etc/config"), "scan_hours=4\n"));
  base.write("samples/two.com", daemontest::EICAR);
  testutil::run_agent({"--scan", base.str() + "/samples/two.com"}, {.base = base.str()});
  const nlohmann::json ds = listing(pg, data, "detections");
  ASSERT_EQ(2u, ds.size()) << ds.dump();
  EXPECT_TRUE(has(ds[0]["path"].get<std::string>(), "two.com"));
  EXPECT_TRUE(has(ds[1]["path"].get<std::string>(), "one.com"));
  EXPECT_GT(ds[0]["id"].get<long>(), ds[1]["id"].get<long>());
  {
    // Counted per hour on the copy as on the original, the new one too.
    std::int64_t n = 0;
    ASSERT_EQ(DbStatus::ok, Store(pg.url(), 1).detections_since(0, &n));
    EXPECT_EQ(2, n);
  }

  // The console's people came along; new ones get new keys.
  const std::string console = s.console_url();
  ASSERT_FALSE(console.empty()) << s.proc.err();
  auto hosts = httplib::Client(console).Get("/api/v1/hosts", {{"Authorization", "Bearer " + api_token}});
  ASSERT_TRUE(hosts);
  EXPECT_EQ(200, hosts->status) << hosts->body;
  EXPECT_TRUE(has(hosts->body, R"("group":"lab")")) << hosts->body;
  EXPECT_FALSE(console_login(console, "ada", "ada-password-1").empty());
  EXPECT_EQ(0, admin(pg, {"user", "add", "bob", "--role", "viewer"}, "bob-password-1\n").status);
  std::vector<std::int64_t> ids;
  const std::string cli = cli_actor();
  EXPECT_EQ((std::vector<std::string>{
                cli + " group.add lab scan_hours=4", cli + " enrolment.add id 1 for group lab",
                cli + " user.add ada as admin",
                cli + " database.copy copied 2 groups, 1 enrolments, 1 hosts, 1 detections, 1 users, 1 API tokens, "
                      "3 audit log entries" + cleaned,
                "ada login ", cli + " user.add bob as viewer"}),
            audit_lines(pg.url(), &ids));
  EXPECT_EQ((std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}), ids);
}

// The fleet policy of a group reaches its agents with their next heartbeat
// and holds beside their own files: an allowed digest is clean, an excluded
// path is not scanned, the heuristics rule is the server's. A host of
// another group is not affected, and the policy holds while the server is
// away. Removing an allowed digest makes the file a threat again, though a
// scan remembered it clean.
TEST_P(ServerE2E, TheFleetPolicyReachesTheGroupsAgents) {
  ASSERT_EQ(0, admin({"group", "add", "lab"}).status);
  ASSERT_EQ(0, admin({"group", "add", "other"}).status);
  start_server();
  TempDir lab, other;
  lab.write("etc/config", "server_url=" + server->base_url() + secret_path("lab") + "\n");
  other.write("etc/config", "server_url=" + server->base_url() + secret_path("other") + "\n");
  for (const TempDir* base : {&lab, &other}) {
    ASSERT_EQ(0, agent(*base, {"--register"}).status);
    base->write("samples/eicar.com", daemontest::EICAR);
    base->write("samples/skip/eicar.com", std::string(daemontest::EICAR) + "\n");
  }
  const std::string eicar = sha256_hex(daemontest::EICAR);
  ASSERT_EQ(0, admin({"allow", "add", eicar, "--note", "test file", "--group", "lab"}).status);
  RunResult r = admin({"exclude", "add", lab.str() + "/samples/skip/", "--group", "lab"});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ(0, admin({"group", "set", "lab", "--heuristics", "report"}).status);
  EXPECT_EQ(2, admin({"group", "set", "lab", "--heuristics", "often"}).status);
  EXPECT_EQ(1, admin({"allow", "add", eicar, "--group", "lab"}).status) << "listed already";
  r = admin({"allow", "list", "--json"});
  EXPECT_TRUE(has(r.out, R"("note": "test file")")) << r.out;
  EXPECT_TRUE(has(admin({"exclude", "list", "--group", "lab"}).out, lab.str() + "/samples/skip ")) << "canonical";
  const std::vector<std::string> audit = audit_lines(db_url());
  EXPECT_TRUE(std::count_if(audit.begin(), audit.end(), [&](const std::string& l) {
    return has(l, " allow.add " + eicar + " (test file) for group lab") || has(l, " exclude.add ");
  }) == 2) << testing::PrintToString(audit);

  // The server reads another process's change within a second: heartbeat
  // until the agent holds the new lists (never scan meanwhile: a scan of a
  // file not yet allowed quarantines it).
  const auto policy_shows = [&](const std::string& part) {
    heartbeat_until(lab, [&](const RunResult&) { return has(agent(lab, {"--status"}).out, part); });
  };
  ASSERT_EQ(0, agent(other, {"--heartbeat"}).status);
  policy_shows("Heuristics: report (set by the server)\n");
  policy_shows(", 1 allowed, 1 excluded\n");
  r = agent(lab, {"--scan", lab.str() + "/samples"});
  EXPECT_TRUE(has(r.out, "scanned 1, threats 0")) << r.out << r.err;
  r = agent(lab, {"--scan", lab.str() + "/samples/skip"});
  EXPECT_TRUE(has(r.err, "/samples/skip is excluded (the server's fleet policy)\n")) << r.err;
  r = agent(lab, {"--status"});
  EXPECT_TRUE(has(r.out, "Heuristics: report (set by the server)\n")) << r.out;
  EXPECT_TRUE(has(r.out, ", 1 allowed, 1 excluded\n")) << r.out;
  r = agent(other, {"--status"});
  EXPECT_TRUE(has(r.out, "Heuristics: arrivals\n")) << r.out;
  EXPECT_TRUE(has(r.out, ", 0 allowed, 0 excluded\n")) << r.out;
  r = agent(other, {"--scan", other.str() + "/samples"});
  EXPECT_TRUE(has(r.out, "scanned 2, threats 2")) << r.out << r.err;

  // The server away: the lists hold for every new process.
  EXPECT_EQ(0, server->stop());
  server.reset();
  EXPECT_NE(0, agent(lab, {"--heartbeat"}).status);
  r = agent(lab, {"--scan", lab.str() + "/samples"});
  EXPECT_TRUE(has(r.out, "scanned 1, threats 0")) << r.out << r.err;

  // Back (on another port), and the digest no longer allowed: the scan that
  // remembered the file clean finds it again.
  const std::string was = testutil::read_file(lab.path() / "etc/config");
  start_server();
  const std::size_t at = was.find("server_url=") + 11;
  lab.write("etc/config", was.substr(0, at) + server->base_url() + was.substr(was.find("/e/", at)));
  ASSERT_EQ(0, admin({"allow", "remove", eicar, "--group", "lab"}).status);
  EXPECT_EQ(1, admin({"allow", "remove", eicar, "--group", "lab"}).status) << "not listed";
  policy_shows(", 0 allowed, 1 excluded\n");
  r = agent(lab, {"--scan", lab.str() + "/samples"});
  EXPECT_TRUE(has(r.out, "scanned 1, threats 1")) << r.out << r.err;
}

// A running daemon takes a new fleet policy without a restart (here from a
// `--heartbeat` beside it, as from its own): an allowed digest is no
// detection and, allowed no more, one again; a path the server excludes is
// not looked at, and is watched again once it is no longer excluded. Restarted while the server cannot be reached, it
// starts with the policy it held.
TEST_P(ServerE2E, TheDaemonAppliesTheFleetPolicyWithoutARestart) {
  SKIP_UNLESS_ROOT();
  start_server();
  TempDir base;
  base.write("etc/config", "server_url=" + server->base_url() + secret_path("default") + "\n");
  ASSERT_EQ(0, agent(base, {"--register"}).status);
  const std::string eicar = sha256_hex(daemontest::EICAR);
  testutil::run_in_sandbox([&] {
    testutil::AgentProcess daemon;
    ASSERT_TRUE(daemon.start({"--foreground"}, {base.str(), {}, {"INVOCATION_ID"}, "", ""}));
    ASSERT_NE(std::string::npos, daemon.wait_for("realtime monitoring active", daemontest::kStartMs)) << daemon.err();
    // Takes the policy as changed by `change`, and waits until the daemon
    // has it in force; then writes the EICAR file at `path` and a marker
    // (detected whatever the policy) after it, and says whether the first
    // was detected before the marker.
    std::size_t from = 0;
    int policies = 0;
    auto detected_with = [&](const std::vector<std::string>& change, const std::string& path) {
      EXPECT_EQ(0, admin(change).status);
      const std::string read_again = "fleet policy 1." + std::to_string(++policies) + " read again";
      const std::size_t before = from;
      heartbeat_until(base, [&](const RunResult&) {
        return daemon.wait_for(read_again, 1000, before) != std::string::npos;
      });
      from = daemon.wait_for(read_again, 10000, before);
      EXPECT_NE(std::string::npos, from) << daemon.err();
      daemontest::write_eicar(path);
      const std::string marker = "/tmp/marker" + std::to_string(policies) + ".com";
      testutil::write_file(marker, std::string(daemontest::EICAR) + " marker");
      const std::size_t seen = daemon.wait_for("DETECTED EICAR-Test-File in " + marker, daemontest::kEventMs, from);
      EXPECT_NE(std::string::npos, seen) << daemon.err();
      return daemon.err().substr(from, seen - from).find("in " + path + "\n") != std::string::npos;
    };
    EXPECT_FALSE(detected_with({"allow", "add", eicar}, "/tmp/allowed.com"));
    EXPECT_TRUE(std::filesystem::exists("/tmp/allowed.com"));
    EXPECT_TRUE(detected_with({"allow", "remove", eicar}, "/tmp/again.com"));
    std::filesystem::create_directories("/tmp/skip/deep");
    EXPECT_FALSE(detected_with({"exclude", "add", "/tmp/skip"}, "/tmp/skip/deep/e.com"));
    EXPECT_TRUE(detected_with({"exclude", "remove", "/tmp/skip"}, "/tmp/skip/deep/g.com"));
    EXPECT_FALSE(detected_with({"exclude", "add", "/tmp/skip"}, "/tmp/skip/deep/h.com"));
    daemon.signal(SIGTERM);
    EXPECT_EQ(0, daemon.wait_exit(30000));

    // The server out of reach (the agent pointed at a closed port): the
    // daemon starts with the policy it held.
    const std::string config = testutil::read_file(base.path() / "etc/config");
    const std::size_t url = config.find(server->base_url());
    base.write("etc/config", config.substr(0, url) + "http://127.0.0.1:9" +
                                 config.substr(url + server->base_url().size()));
    testutil::AgentProcess again;
    ASSERT_TRUE(again.start({"--foreground"}, {base.str(), {}, {"INVOCATION_ID"}, "", ""}));
    ASSERT_NE(std::string::npos, again.wait_for("realtime monitoring active", daemontest::kStartMs)) << again.err();
    daemontest::write_eicar("/tmp/skip/deep/f.com");
    testutil::write_file("/tmp/marker.com", std::string(daemontest::EICAR) + " marker");
    const std::size_t seen = again.wait_for("DETECTED EICAR-Test-File in /tmp/marker.com", daemontest::kEventMs);
    ASSERT_NE(std::string::npos, seen) << again.err();
    EXPECT_EQ(std::string::npos, again.err().find("/tmp/skip/deep/f.com")) << again.err();
    again.signal(SIGTERM);
    EXPECT_EQ(0, again.wait_exit(30000));
  });
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerE2E, ::testing::ValuesIn(servertest::engines()),
                         [](const auto& info) { return info.param; });

}  // namespace
