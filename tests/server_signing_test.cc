// Signed updates through the whole system: keys made by the built server,
// manifests it signs and serves, and the built agent that trusts the keys,
// installs what they signed, refuses the rest and reports why.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "daemon_util.h"
#include "engine/sha256.h"
#include "server/publish.h"
#include "server/release.h"
#include "server_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using servertest::ServerProcess;
using testutil::RunResult;
using testutil::TempDir;

// Substring test used for every log and output check below.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets its own server data directory and agent base directory. SetUp starts a server on
// them and writes an agent config enrolled in the default group. TearDown requires the server to
// exit with status 0 on SIGTERM.
class ServerSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--data", data.str(), "--flush-interval", "1"});
    ASSERT_TRUE(server->started()) << server->proc.err();
    // The enrolment's output, less its final newline, is joined directly onto the base URL to form
    // the agent's server_url line.
    RunResult r = admin({"enrol", "add", "--group", "default"});
    ASSERT_EQ(0, r.status) << r.err;
    agent.write("etc/config", "server_url=" + server->base_url() + r.out.substr(0, r.out.size() - 1) + "\n");
  }
  // stop() caches the status, so the ServerProcess destructor does not signal a second time.
  void TearDown() override { EXPECT_EQ(0, server->stop()) << server->proc.err(); }

  // Every admin command gets the same --data as the running server, so commands and server share
  // one state.
  RunResult admin(std::vector<std::string> args) {
    args.push_back("--data");
    args.push_back(data.str());
    return servertest::server_cmd(args);
  }
  // A new key from `keygen`: its key line.
  std::string keygen(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"keygen"};
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = admin(args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(r.out.starts_with("ed25519 ") && r.out.ends_with("\n")) << r.out;
    return r.out;
  }
  // Overwrites the file, so each call replaces the agent's whole trusted set rather than adding to
  // it.
  void trust(const std::string& lines) { agent.write("etc/update-keys", lines); }
  // Publishes signature database number `n` (with `options`): the status.
  int publish(int n, const std::vector<std::string>& options = {}) {
    // The hash is 64 copies of the digit n and the name is Test.Sample<n>; n=2 gives "222…2
    // Test.Sample2". Each n is therefore a distinct database. in.db is overwritten on every call.
    data.write("in.db", std::string(64, static_cast<char>('0' + n)) + " Test.Sample" + std::to_string(n) + "\n");
    std::vector<std::string> args{"publish-sigs", data.str() + "/in.db"};
    args.insert(args.end(), options.begin(), options.end());
    // The full result is kept in `last` so callers can read its stderr after checking the returned
    // status.
    last = admin(args);
    return last.status;
  }
  RunResult check() { return testutil::run_agent({"--check-update"}, {.base = agent.str()}); }
  std::string config() { return testutil::read_file(agent.path() / "etc/config"); }
  std::string state() {
    const std::string c = config();
    // 13 is the length of "update_state="; the value runs to the next newline, and "" means the
    // agent never wrote a state.
    const std::size_t at = c.find("update_state=");
    return at == std::string::npos ? "" : c.substr(at + 13, c.find('\n', at) - at - 13);
  }
  // The host list (`--json` or the table) once it shows `part`.
  std::string hosts_showing(const std::string& part, bool json) {
    std::string out;
    // The host list catches up only after the agent's heartbeat is processed, so it is polled for
    // up to 15 s. The last output is returned even if `part` never showed, leaving the caller's
    // check to fail with it.
    testutil::eventually(15000, [&] {
      out = json ? admin({"hosts", "--json"}).out : admin({"hosts"}).out;
      return has(out, part);
    });
    return out;
  }

  // `data` is the server's data directory, `agent` the agent's base directory with etc/ and var/
  // under it.
  TempDir data, agent;
  std::unique_ptr<ServerProcess> server;
  RunResult last;
};

TEST_F(ServerSigning, KeygenPublishResignAndExpiry) {
  const std::string line = keygen();
  struct stat st;
  // keygen without --key writes its private key into the data directory, readable by the owner
  // only.
  ASSERT_EQ(0, stat((data.str() + "/update-key.pem").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // A second keygen refuses (status 1) rather than replacing an existing key.
  RunResult r = admin({"keygen"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(has(r.err, "exists")) << r.err;
  trust(line);
  ASSERT_EQ(0, testutil::run_agent({"--register"}, {.base = agent.str()}).status);

  // Published with the key in the data directory: installed.
  ASSERT_EQ(0, publish(1)) << last.err;
  // Offset 8 skips "ed25519 ", and the next 16 characters are the key id the server names when it
  // signs.
  EXPECT_TRUE(has(last.err, "signed with key " + line.substr(8, 16))) << last.err;
  r = check();
  EXPECT_TRUE(has(r.err, "signatures updated to v1")) << r.err;
  EXPECT_EQ("ok", state());

  // Re-signed: the same offer under a higher serial, taken as current.
  for (const char* bad : {"0", "never", "367d", "106751991167300d"}) {
    r = admin({"resign", "--expires", bad});
    EXPECT_EQ(2, r.status) << bad;
    EXPECT_TRUE(has(r.err, "at most 366d")) << r.err;
  }
  // The re-signed manifest must still be accepted by the agent. The check only asserts that
  // nothing was refused and the state stays ok.
  r = admin({"resign", "--expires", "2d"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(has(r.out, "manifest serial ")) << r.out;
  r = check();
  EXPECT_FALSE(has(r.err, "refused")) << r.err;
  EXPECT_EQ("ok", state());

  // Signed twenty days ago for fourteen: refused as expired, and reported.
  std::string why;
  // Loading the data-directory key lets the test call publish_resign directly with a chosen
  // signing time, which the resign command does not offer.
  std::optional<Signer> key = signer_load(data.str() + "/update-key.pem", &why);
  ASSERT_TRUE(key) << why;
  std::int64_t serial = 0, expires = 0;
  // 20 × 86400 = 1,728,000 s before now. With a fourteen-day lifetime, the manifest expired about
  // six days ago, far beyond a skew allowance.
  const std::int64_t then = static_cast<std::int64_t>(std::time(nullptr)) - 20 * 86400;
  // Database v2 is published first, then its manifest is re-signed with the old time, so the
  // pending v2 offer is the one that comes out expired.
  ASSERT_EQ(0, publish(2)) << last.err;
  ASSERT_EQ(0, publish_resign(data.str() + "/updates", *key, then, &serial, &expires, &why)) << why;
  r = check();
  EXPECT_TRUE(has(r.err, "update refused: expired")) << r.err;
  EXPECT_FALSE(has(r.err, "signatures updated")) << r.err;
  EXPECT_EQ("expired", state());
  // The heartbeat carries the refused state to the server. The JSON host list must show `expired`
  // while sigs_version is still 1, because v2 was not installed. The table must show it under its
  // UPDATE column.
  ASSERT_EQ(0, testutil::run_agent({"--heartbeat"}, {.base = agent.str()}).status);
  EXPECT_TRUE(has(hosts_showing(R"("update_state": "expired")", true), R"("sigs_version": 1)"));
  EXPECT_TRUE(has(hosts_showing(" expired ", false), "UPDATE"));

  // The scheduled re-signing brings it back.
  ASSERT_EQ(0, admin({"resign"}).status);
  r = check();
  EXPECT_TRUE(has(r.err, "signatures updated to v2")) << r.err;
  EXPECT_EQ("ok", state());
}

// A hash feed in the form administrators already have becomes signature
// lines that publish-sigs takes and the agent detects by; the lines it
// cannot use are named with their numbers.
TEST_F(ServerSigning, ImportedFeedReachesTheAgent) {
  const std::string sample = "a sample known to a feed\n";
  char hex[65];
  sha256_buf(sample.data(), sample.size(), hex);
  const fs::path feed = data.write("feed.hsb", "# exported feed\n" + std::string(hex) + ":" +
                                                   std::to_string(sample.size()) + ":Win.Test.Feed-1:73\n" +
                                                   "3395856ce81f2b7382dee72602f798b642f14140:68:Old.Sha1\n");
  // import-sigs needs no data directory. Converted lines go to stdout and diagnostics to stderr,
  // and a partly refused feed still exits 1 with the usable lines printed.
  RunResult r = servertest::server_cmd({"import-sigs", "--format", "hsb", feed.string()});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(std::string(hex) + " Win.Test.Feed-1\n", r.out);
  EXPECT_TRUE(has(r.err, feed.string() + ":3: a SHA-1 digest: only SHA-256 digests are used\n")) << r.err;
  EXPECT_TRUE(has(r.err, "imported 1 signatures from " + feed.string() + ", 1 lines refused")) << r.err;
  // The same file read as another format fails outright with status 2 rather than 1.
  EXPECT_EQ(2, servertest::server_cmd({"import-sigs", "--format", "hdb", feed.string()}).status);

  // The importer's stdout is used unchanged as publish-sigs input.
  data.write("in.db", r.out);
  r = admin({"publish-sigs", data.str() + "/in.db"});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ(0, testutil::run_agent({"--register"}, {.base = agent.str()}).status);
  r = check();
  EXPECT_TRUE(has(r.err, "signatures updated to v1")) << r.err;
  // The sample's SHA-256 is the imported digest, so scanning it must report the feed's name.
  const fs::path file = agent.write("sample.bin", sample);
  r = testutil::run_agent({"--scan", file.string()}, {.base = agent.str()});
  EXPECT_TRUE(has(r.out + r.err, "Win.Test.Feed-1")) << r.out << r.err;
}

TEST_F(ServerSigning, ReleaseMachineKeysAndRotation) {
  // Private keys kept outside the data directory are passed with --key on each command.
  TempDir release;  // the keys live off the server
  const std::string old_key = release.str() + "/old.pem", new_key = release.str() + "/new.pem";
  const std::string old_line = keygen({"--key", old_key});
  const std::string new_line = keygen({"--key", new_key});
  // keygen with --key must not also create the default key in the data directory.
  EXPECT_FALSE(fs::exists(data.path() / "update-key.pem"));
  trust(old_line);

  ASSERT_EQ(0, publish(1, {"--key", old_key})) << last.err;
  RunResult r = check();
  EXPECT_TRUE(has(r.err, "signatures updated to v1")) << r.err;

  // Forgetting the key does not turn the feed unsigned.
  EXPECT_EQ(1, publish(2));
  EXPECT_TRUE(has(last.err, "the published manifest is signed")) << last.err;

  // Rotation: the agents hold both keys, then the next key signs.
  trust(old_line + new_line);
  ASSERT_EQ(0, publish(2, {"--key", new_key})) << last.err;
  r = check();
  EXPECT_TRUE(has(r.err, "signatures updated to v2")) << r.err;
  EXPECT_EQ("ok", state());
  // The agent keeps its highest-seen serial per signing key, under update_serial_<key id>.
  EXPECT_TRUE(has(config(), "update_serial_" + new_line.substr(8, 16) + "=")) << config();

  // The old key retired from the agents: what it signs is refused.
  trust(new_line);
  // Re-signing the current offer with the new key must be accepted once only that key is trusted.
  ASSERT_EQ(0, admin({"resign", "--key", new_key}).status);
  r = check();
  EXPECT_FALSE(has(r.err, "refused")) << r.err;
  // The old key can still sign on the server side; the refusal comes from the agent, which names
  // the key id in parentheses.
  ASSERT_EQ(0, publish(3, {"--key", old_key})) << last.err;
  r = check();
  EXPECT_TRUE(has(r.err, "update refused: unknown key (" + old_line.substr(8, 16) + ")")) << r.err;
  EXPECT_FALSE(has(r.err, "signatures updated")) << r.err;
  EXPECT_EQ("unknown key", state());
}

TEST_F(ServerSigning, SignedEngine) {
  // The engine update replaces a program file, which needs root.
  SKIP_UNLESS_ROOT();
  const std::string line = keygen();
  TempDir work;
  // A separate base under `work` is used because the update replaces u.target, a copy of the
  // agent, not the agent binary the other commands run. It gets the same config and trusts the
  // data-directory key.
  work.write("base/etc/config", testutil::read_file(agent.path() / "etc/config"));
  work.write("base/etc/update-keys", line);
  const servertest::EngineUpdate u = servertest::engine_update(work, "1.15.0");
  const std::string& pkg = u.package;
  RunResult r = admin({"publish-engine", pkg, "--version", "1.15.0"});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string manifest = testutil::read_file(data.path() / "updates/manifest-linux.json");
  // exe_size must equal the package's byte size and be the manifest's last member, hence the
  // closing brace.
  EXPECT_TRUE(has(manifest, "\"exe_size\":" + std::to_string(fs::file_size(pkg)) + "}")) << manifest;

  testutil::run_in_sandbox([&] {
    RunResult c = testutil::run({u.target, "--check-update"}, {.base = work.str() + "/base"});
    EXPECT_EQ("engine updated\n", c.out) << c.err;
  });
  // The target must now hold the script byte for byte, proving the program itself was replaced.
  EXPECT_TRUE(testutil::read_file(u.target) == u.engine) << "the agent was not replaced";
  EXPECT_TRUE(has(testutil::read_file(work.path() / "base/etc/config"), "update_state=ok\n"));
}

// Rule files that do not compile, or that match a clean tree, are refused
// whole with what is wrong; a good set is published signed, installed by
// the agent beside its own rule files, scanned with, and its version
// reaches the fleet view. A published archive that was swapped or grew
// leaves the set in force.
TEST_F(ServerSigning, PublishedRulesReachTheAgentAndTheFleetView) {
  // The key is made in the data directory, where publish-rules finds it by default.
  trust(keygen());
  const std::string marker = std::string("RUV-PUBLISHED-") + "MARKER-9c1";
  const std::string rule = "rule Plain {\n  meta: author = \"R. Author\"\n  strings: $a = \"" + marker +
                           "\"\n  condition: $a\n}\n";
  // `set` is the good rule set, `broken` adds an uncompilable file, and `clean` and `dirty` are
  // trees for --check-clean, where only `dirty` holds the marker.
  TempDir set, broken, clean, dirty;
  set.write("office.yar", rule);
  // A non-rule file in the set; the later count of "2 files" (office.yar and the agent's
  // local.yar) shows it is not taken.
  set.write("README", "not a rule file");
  broken.write("office.yar", rule);
  broken.write("typo.yara", "rule Typo {\n  condition:\n    nosuch\n}\n");
  clean.write("deep/notes.txt", "nothing of interest");
  const fs::path hit = dirty.write("deep/report.doc", "x " + marker + " y");
  // rules_version from the published state in the updates directory; 0 while no rules were ever
  // published.
  auto published = [&] { return published_read(data.str() + "/updates").rules_version; };

  RunResult r = admin({"publish-rules", broken.str()});
  EXPECT_EQ(1, r.status);
  // The compiler error is reported as path:line: message for the failing file, and the whole set
  // is refused.
  EXPECT_TRUE(has(r.err, broken.str() + "/typo.yara:3: undefined identifier \"nosuch\"\n")) << r.err;
  EXPECT_TRUE(has(r.err, "the rules do not compile: nothing published")) << r.err;
  r = admin({"publish-rules", set.str(), "--check-clean", clean.str(), dirty.str()});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(has(r.err, "Rule.office.Plain matched " + hit.string() + "\n")) << r.err;
  EXPECT_EQ(0, published());

  r = admin({"publish-rules", set.str(), "--check-clean", clean.str()});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("published rules v1\n", r.out);
  EXPECT_EQ(1, published());
  const std::string manifest = testutil::read_file(data.path() / "updates/manifest-linux.json");
  // rules_size must equal the byte size of the archive, rules-1.tar.gz, written beside the
  // manifest.
  EXPECT_TRUE(has(manifest, "\"rules_size\":" + std::to_string(fs::file_size(data.path() / "updates/rules-1.tar.gz"))))
      << manifest;

  // A rule file the agent already has; installed published rules must sit beside it, not replace
  // it.
  agent.write("var/rules/local.yar", "rule Local { strings: $a = \"local-only-marker\" condition: $a }\n");
  ASSERT_EQ(0, testutil::run_agent({"--register"}, {.base = agent.str()}).status);
  r = check();
  EXPECT_TRUE(has(r.err, "cloud: rules updated to v1 (2 rules from 2 files)")) << r.err;
  EXPECT_EQ("ok", state());
  const fs::path sample = agent.write("home/report.doc", "x " + marker + " y");
  r = testutil::run_agent({"--scan", sample.string()}, {.base = agent.str()});
  EXPECT_TRUE(has(r.out + r.err, "Rule.office.Plain")) << r.out << r.err;
  ASSERT_EQ(0, testutil::run_agent({"--heartbeat"}, {.base = agent.str()}).status);
  // Polls until the single host reports rules_version 1 from its heartbeat.
  EXPECT_TRUE(testutil::eventually(15000, [&] {
    const nlohmann::json hosts = nlohmann::json::parse(admin({"hosts", "--json"}).out);
    return hosts.size() == 1 && hosts[0]["rules_version"] == 1;
  })) << admin({"hosts", "--json"}).out;

  // v2 published, then its archive changed under the manifest.
  set.write("office.yar", rule + "rule Second { condition: false }\n");
  // Publishing a single file instead of a directory gives v2, with Plain and Second; the agent
  // will then count 3 rules with its local one.
  ASSERT_EQ(0, admin({"publish-rules", set.str() + "/office.yar"}).status);
  const fs::path v2 = data.path() / "updates/rules-2.tar.gz";
  const std::string good = testutil::read_file(v2);
  struct Change {
    std::string bytes;
    const char* refusal;
  };
  std::string flipped = good;
  // Flipping the lowest bit of the middle byte keeps the size and changes the content, so only the
  // hash check can catch it, while the appended "more" changes only the size.
  flipped[flipped.size() / 2] ^= 1;
  for (const Change& c : {Change{good + "more", "update refused: size mismatch (rules archive)"},
                          Change{flipped, "update refused: hash mismatch (rules archive)"}}) {
    SCOPED_TRACE(c.refusal);
    testutil::write_file(v2, c.bytes);
    r = check();
    EXPECT_TRUE(has(r.err, c.refusal)) << r.err;
    // After each refusal the installed set stays v1 and still detects the sample.
    EXPECT_TRUE(has(config(), "rules_version=1\n")) << config();
    EXPECT_TRUE(has(testutil::run_agent({"--scan", sample.string()}, {.base = agent.str()}).out, "threats 1"));
  }
  // With the good archive back, the same v2 manifest installs.
  testutil::write_file(v2, good);
  r = check();
  EXPECT_TRUE(has(r.err, "cloud: rules updated to v2 (3 rules from 2 files)")) << r.err;
}

// The daemon installs published rules at its update check (here asked for
// by a server command that its first heartbeat brings) and its realtime
// monitor scans with them at once.
TEST_F(ServerSigning, TheDaemonInstallsPublishedRulesAndScansWithThem) {
  // The daemon's realtime monitor and the quarantine action need root.
  SKIP_UNLESS_ROOT();
  trust(keygen());
  const std::string marker = std::string("RUV-DAEMON-") + "MARKER-5e2";
  TempDir set;
  set.write("arrivals.yar", "rule Urgent { meta: action = \"quarantine\" strings: $a = \"" + marker +
                                "\" condition: $a }\n");
  ASSERT_EQ(0, admin({"publish-rules", set.str()}).status);
  testutil::run_in_sandbox([&] {
    const std::string config = testutil::read_file(agent.path() / "etc/config");  // "server_url=URL\n"
    // 11 is the length of "server_url=", so this takes the URL up to the first newline.
    daemontest::Daemon d(config.substr(11, config.find('\n') - 11), "");
    // The daemon's own base must trust the same key the rules were signed with.
    d.base().write("etc/update-keys", testutil::read_file(agent.path() / "etc/update-keys"));
    ASSERT_EQ(0, testutil::run_agent({"--register"}, {.base = d.base().str()}).status);
    // The single registered host's install_id, read once it appears in the JSON host list.
    const std::string host = nlohmann::json::parse(hosts_showing("install_id", true))[0]["install_id"];
    // Queued before the daemon starts, so the command is already waiting at its first heartbeat.
    ASSERT_EQ(0, admin({"command", "update-now", "--host", host}).status);
    d.start();
    ASSERT_NE(std::string::npos, d.agent.wait_for("cloud: rules updated to v1", daemontest::kStartMs)) << d.agent.err();
    // Waiting for the monitor before writing the file keeps the write from happening before the
    // daemon watches /tmp.
    ASSERT_TRUE(d.watching()) << d.agent.err();
    testutil::write_file("/tmp/arrived.doc", "x " + marker + " y");
    EXPECT_TRUE(daemontest::gone("/tmp/arrived.doc")) << d.agent.err();
    EXPECT_TRUE(has(d.agent.err(), "Rule.arrivals.Urgent")) << d.agent.err();
  });
}

}  // namespace
