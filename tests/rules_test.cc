// Pattern rules through the built executable and through the rule set's own
// interface: a match named Rule.<namespace>.<rule> with its author, the
// external variables, the action by place and meta, what voids a rule
// verdict, the compiled file (built once, rebuilt when stale or damaged,
// never by commands that do not scan) and sources that do not compile.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cloud/json.h"
#include "core/fileutil.h"
#include "engine/rules.h"
#include "engine/rules_internal.h"
#include "engine/scan_cache.h"
#include "engine/scanner.h"
#include "engine/sha256.h"
#include "engine/signatures.h"
#include "fake_server.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::run_agent;
using testutil::TempDir;
using testutil::write_file;

namespace {

// Markers built at run time, so that this test's own binary holds none of
// them whole.
std::string marker(const char* tag) { return std::string("RUV-RULE-") + tag + "-MARKER-7f3a"; }

// Rules of two namespaces, each marker its own rule.
std::string office_rules() {
  return "rule Plain {\n"
         "  meta: author = \"A. Author\"\n"
         "  strings: $a = \"" + marker("PLAIN") + "\"\n"
         "  condition: $a\n}\n"
         "rule Urgent {\n"
         "  meta: author = \"B. Author\" action = \"quarantine\"\n"
         "  strings: $a = \"" + marker("URGENT") + "\"\n"
         "  condition: $a\n}\n";
}

std::string external_rules() {
  return "rule ByName {\n"
         "  strings: $a = \"" + marker("EXT") + "\"\n"
         "  condition: $a and filename == \"tool.dat\" and extension == \".dat\" and\n"
         "             filepath matches /\\/ext\\/tool\\.dat$/ and owner == \"root\"\n}\n";
}

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

std::string member(const std::string& body, const char* key) {
  char buf[8192] = "";
  json_get_str(body.c_str(), key, buf, sizeof buf);
  return buf;
}

std::string sha256_of(const std::string& content) {
  char out[65];
  sha256_buf(content.data(), content.size(), out);
  return out;
}

void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  write_file(p, content);
}

}  // namespace

// Place x meta: a plain rule follows the heuristics setting, a rule asking
// for quarantine is acted on everywhere; the log, the JSON line and the
// report name the rule and its author; the externals are set per file.
TEST(Rules, MatchesAreNamedReportedAndActedOnByPlaceAndMeta) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    testutil::FakeServer server;
    server.on_post("/api/detection", R"({"ok":true})");
    TempDir base;
    base.write("etc/config", "server_url=" + server.base_url() + "\ninstall_id=i\ntoken=t\n"
                             "dpkg_admindir=/srv/none\n");
    base.write("var/rules/office.yar", office_rules());
    base.write("var/rules/ext.yara", external_rules());
    base.write("var/rules/notes.txt", "not a rule file: never compiled\n");

    put("/tmp/in/plain.doc", "x " + marker("PLAIN") + " y");      // arrival place: moved
    put("/srv/keep/plain.doc", "x " + marker("PLAIN") + " z");     // elsewhere: left
    put("/srv/keep/urgent.doc", "x " + marker("URGENT") + " z");   // elsewhere, but the meta says move
    put("/srv/ext/tool.dat", "x " + marker("EXT"));                 // every external as the rule wants
    put("/srv/ext/tool.DAT.bak", "x " + marker("EXT"));             // other name and extension: clean
    put("/srv/ext/clean.txt", "nothing to see\n");

    std::map<std::string, std::string> reported;  // path -> body
    for (const char* root : {"/tmp/in", "/srv"}) {
      auto r = run_agent({"--json", "--scan", root}, {.base = base.str()});
      EXPECT_EQ(0, r.status) << r.err;
      for (const std::string& line : {std::string("[halvern:WARN] DETECTED Rule.office.Plain in ")}) {
        EXPECT_TRUE(has(r.err, line)) << r.err;
      }
      std::size_t from = 0;
      while (from < r.out.size()) {
        const std::size_t nl = r.out.find('\n', from);
        const std::string l = r.out.substr(from, nl - from);
        from = nl == std::string::npos ? r.out.size() : nl + 1;
        if (member(l, "type") != "detection") continue;
        EXPECT_EQ("rule", member(l, "verdict")) << l;
        EXPECT_EQ(member(l, "threat"), "Rule." + member(l, "rule")) << l;
      }
    }
    for (const auto& req : server.requests("/api/detection")) reported[member(req.body, "path")] = req.body;

    EXPECT_FALSE(fs::exists("/tmp/in/plain.doc"));
    EXPECT_TRUE(fs::exists("/srv/keep/plain.doc"));
    EXPECT_FALSE(fs::exists("/srv/keep/urgent.doc"));
    EXPECT_TRUE(fs::exists("/srv/ext/tool.dat"));  // a plain rule, elsewhere
    EXPECT_TRUE(fs::exists("/srv/ext/tool.DAT.bak"));
    ASSERT_EQ(4u, reported.size());
    EXPECT_EQ("Rule.office.Plain", member(reported["/tmp/in/plain.doc"], "threat"));
    EXPECT_EQ("quarantined", member(reported["/tmp/in/plain.doc"], "action"));
    EXPECT_EQ("A. Author", member(reported["/tmp/in/plain.doc"], "rule_author"));
    EXPECT_EQ("left in place", member(reported["/srv/keep/plain.doc"], "action"));
    EXPECT_EQ("Rule.office.Urgent", member(reported["/srv/keep/urgent.doc"], "threat"));
    EXPECT_EQ("quarantined", member(reported["/srv/keep/urgent.doc"], "action"));
    EXPECT_EQ("B. Author", member(reported["/srv/keep/urgent.doc"], "rule_author"));
    EXPECT_EQ("Rule.ext.ByName", member(reported["/srv/ext/tool.dat"], "threat"));
    EXPECT_EQ(std::string::npos, reported["/srv/ext/tool.dat"].find("rule_author"));  // none given
  });
}

// A rule that matches a member of an archive names the member chain; the
// archive is what its action takes, as its meta says.
TEST(Rules, AMatchInsideAnArchiveNamesTheMember) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    TempDir base;
    base.write("etc/config", "dpkg_admindir=/srv/none\n");
    base.write("var/rules/office.yar", office_rules());
    fs::create_directories("/srv/a");
    // A zip holding a tar.gz that holds the document.
    const std::string script =
        "import io, tarfile, zipfile, sys\n"
        "doc = sys.argv[2].encode()\n"
        "buf = io.BytesIO()\n"
        "with tarfile.open(fileobj=buf, mode='w:gz') as t:\n"
        "    i = tarfile.TarInfo('docs/urgent.doc'); i.size = len(doc); t.addfile(i, io.BytesIO(doc))\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('inner.tar.gz', buf.getvalue())\n";
    auto made = testutil::run({"/usr/bin/python3", "-c", script, "/srv/a/x.zip", "x " + marker("URGENT") + " y"}, {});
    ASSERT_EQ(0, made.status) << made.err;
    auto r = run_agent({"--json", "--scan", "/srv/a"}, {.base = base.str()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "DETECTED Rule.office.Urgent in /srv/a/x.zip//inner.tar.gz//docs/urgent.doc")) << r.err;
    EXPECT_EQ("inner.tar.gz//docs/urgent.doc", member(r.out, "member")) << r.out;
    EXPECT_EQ("rule", member(r.out, "verdict")) << r.out;
    EXPECT_FALSE(fs::exists("/srv/a/x.zip"));  // action = "quarantine", even here
  });
}

// The allow-list and the package database void a rule verdict; rules
// installed after a scan find what that scan found clean.
TEST(Rules, AllowListTrustAndCacheChanges) {
  TempDir base, tree;
  base.write("etc/config", "heuristics=report\ndpkg_admindir=/nonexistent\n");
  const std::string content = "x " + marker("PLAIN") + " y";
  tree.write("a/plain.doc", content);
  tree.write("a/other.doc", "nothing yet\n");

  // No rules: clean, and remembered as clean.
  auto r = run_agent({"--scan", tree.str()}, {.base = base.str()});
  EXPECT_EQ("scanned 2, threats 0\n", r.out) << r.err;
  base.write("var/rules/office.yar", office_rules());
  r = run_agent({"--scan", tree.str()}, {.base = base.str()});
  EXPECT_EQ("scanned 2, threats 1\n", r.out) << r.err;
  EXPECT_TRUE(has(r.err, "DETECTED Rule.office.Plain in " + tree.str() + "/a/plain.doc\n")) << r.err;

  base.write("var/allow.db", sha256_of(content) + " a known false positive\n");
  r = run_agent({"--scan", tree.str()}, {.base = base.str()});
  EXPECT_EQ("scanned 2, threats 0\n", r.out) << r.err;
  fs::remove(base.path() / "var/allow.db");

  // A package database that records the content (its MD5) anywhere.
  const std::string md5 = testutil::run_sh("printf %s '" + content + "' | md5sum | cut -c1-32", {}).out;
  ASSERT_EQ(33u, md5.size());
  base.write("dpkg/info/vendor.md5sums", md5.substr(0, 32) + "  opt/vendor/plain.doc\n");
  base.write("dpkg/status", "");
  base.write("etc/config", "heuristics=report\ndpkg_admindir=" + base.str() + "/dpkg\n");
  r = run_agent({"--scan", tree.str() + "/a/plain.doc"}, {.base = base.str()});
  EXPECT_EQ("scanned 1, threats 0\n", r.out) << r.err;
}

// The compiled file: built by the first process that scans, used as it is
// afterwards, rebuilt when damaged or stale; --status and --version never
// compile; a source that does not compile is logged with file:line and left
// out, the others kept.
TEST(Rules, CompiledFileLifeAndSourcesThatFail) {
  TempDir base, tree;
  base.write("var/rules/office.yar", office_rules());
  base.write("var/rules/broken.yar", "rule Fine { condition: true and\n  false }\nrule Bad {\n  condition: nosuch\n}\n");
  tree.write("plain.doc", "x " + marker("PLAIN") + " y");
  const fs::path compiled = base.path() / "var/rules" / RULES_COMPILED_NAME;

  for (const char* cmd : {"--status", "--version"}) {
    auto r = run_agent({cmd}, {.base = base.str()});
    EXPECT_EQ(0, r.status);
    EXPECT_FALSE(fs::exists(compiled)) << cmd;
    if (std::strcmp(cmd, "--status") == 0) {
      EXPECT_TRUE(has(r.out, "Rules:     2 files\n")) << r.out;
    }
  }

  auto r = run_agent({"--scan", tree.str() + "/plain.doc"}, {.base = base.str()});
  EXPECT_EQ("scanned 1, threats 1\n", r.out) << r.err;
  EXPECT_TRUE(has(r.err, "[halvern:WARN] rules: broken.yar:4: undefined identifier \"nosuch\" (file left out)\n"))
      << r.err;
  EXPECT_TRUE(has(r.err, "rules: 2 rules compiled from 1 files (1 left out)\n")) << r.err;
  ASSERT_TRUE(fs::exists(compiled));

  // In process from here: which file the rules came from.
  const std::string dir = base.str() + "/var/rules";
  auto set = rules_open(dir.c_str());
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->from_compiled_file());
  EXPECT_EQ(2, set->rule_count());
  EXPECT_EQ(1, set->failed_count());
  const std::string good = read_file(compiled);
  // A clean verdict remembered under no rules, or under other rules, is not
  // one under these.
  EXPECT_NE(scan_rules(*sig_current()).value(), scan_rules(*sig_current(), set.get()).value());

  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  const Damage damages[] = {
      {"a payload byte", [&] { std::string b = good; b[b.size() / 2] ^= 0x20; write_file(compiled, b); }},
      {"a header byte", [&] { std::string b = good; b[20] ^= 1; write_file(compiled, b); }},
      {"cut short", [&] { write_file(compiled, good.substr(0, good.size() - 1)); }},
      {"empty", [&] { write_file(compiled, ""); }},
      {"a source changed", [&] { write_file(dir + "/office.yar", office_rules() + "\n"); }},
      {"a source renamed", [&] { fs::rename(dir + "/office.yar", dir + "/office2.yar"); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    d.apply();
    set = rules_open(dir.c_str());
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->from_compiled_file());
    auto again = rules_open(dir.c_str());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->from_compiled_file());
    EXPECT_EQ(0, std::memcmp(set->digest(), again->digest(), 32));
    EXPECT_EQ(scan_rules(*sig_current(), set.get()).value(), scan_rules(*sig_current(), again.get()).value());
    RuleMatch m;
    const std::string data = "x " + marker("URGENT");
    EXPECT_TRUE(rules_scan_mem(*again, reinterpret_cast<const unsigned char*>(data.data()), data.size(), {}, &m));
    EXPECT_TRUE(std::string(m.threat).ends_with(".Urgent")) << m.threat;
    EXPECT_TRUE(m.quarantine);
  }
}

// A rule slow enough to meet the per-file limit gives an answer, not a
// hang: no match, the scan marked incomplete (so the file is never
// remembered as clean), and the same thread's scanner serves the next file.
TEST(Rules, ASlowRuleMeetsTheTimeLimitAndTheScanGoesOn) {
  std::vector<RuleSource> sources = {
      {"slow.yar",
       "rule Quadratic { condition: for any i in (0..filesize - 1) : "
       "(for any j in (0..filesize - 1) : (uint8(i) == 0xFF and uint8(j) == 0xFE)) }\n"
       "rule Quick { strings: $a = \"" + marker("QUICK") + "\" condition: $a }\n",
       "", true}};
  std::vector<std::string> errors;
  auto set = rules_compile(sources, &errors);
  ASSERT_TRUE(set) << (errors.empty() ? "" : errors.front());
  rules_set_timeout(1);
  TempDir dir;
  const fs::path slow = dir.write("zeros.bin", std::string(1 << 16, '\0'));
  Fd fd(::open(slow.c_str(), O_RDONLY | O_CLOEXEC));
  const Verdict v = scan_fd(*sig_current(), set.get(), fd.get(), slow.c_str());
  rules_set_timeout(RULES_TIMEOUT_SECONDS);
  EXPECT_FALSE(v.detected()) << v.threat;
  EXPECT_TRUE(v.digest_taken);
  EXPECT_FALSE(v.content_clean);

  const std::string quick = "x " + marker("QUICK");
  RuleMatch m;
  ASSERT_TRUE(rules_scan_mem(*set, reinterpret_cast<const unsigned char*>(quick.data()), quick.size(), {}, &m));
  EXPECT_STREQ("Rule.slow.Quick", m.threat);
}

// Processes that start together build the compiled file once, under its
// lock, and leave one good file and no temporary one.
TEST(Rules, ProcessesStartingTogetherLeaveOneGoodCompiledFile) {
  TempDir base, tree;
  std::string many;
  for (int i = 0; i < 300; ++i) {
    many += "rule R" + std::to_string(i) + " { strings: $a = \"" + marker("MANY") + std::to_string(i) +
            "\" condition: $a }\n";
  }
  base.write("var/rules/many.yar", many);
  base.write("var/rules/office.yar", office_rules());
  tree.write("plain.doc", "x " + marker("PLAIN") + " y");
  std::vector<testutil::RunResult> results(4);
  std::vector<std::thread> threads;
  for (auto& res : results) {
    threads.emplace_back([&] { res = run_agent({"--scan", tree.str() + "/plain.doc"}, {.base = base.str()}); });
  }
  for (auto& t : threads) t.join();
  int compiled_by = 0;
  for (const auto& res : results) {
    EXPECT_EQ("scanned 1, threats 1\n", res.out) << res.err;
    if (has(res.err, "rules compiled")) ++compiled_by;
  }
  EXPECT_EQ(1, compiled_by);
  const std::vector<std::string> want = {RULES_COMPILED_NAME, std::string(RULES_COMPILED_NAME) + ".lock",
                                         "many.yar", "office.yar"};
  EXPECT_EQ(want, testutil::listing(base.path() / "var/rules"));
  auto set = rules_open((base.str() + "/var/rules").c_str());
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->from_compiled_file());
  EXPECT_EQ(302, set->rule_count());
}
