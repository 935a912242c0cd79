// The --json forms of the commands, read back by Python's JSON parser
// (tests/json_check.py), with file names no text format would survive.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/sha256.h"
#include "test_util.h"
#include "core/hex.h"

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::run_agent;
using testutil::TempDir;
using testutil::write_file;

namespace {

using testutil::kEicar;

// One object of the output: member name -> "s:<hex of the bytes>", "n:<int>",
// "b:true|false" or "z:" (null), as json_check.py flattens it.
using Obj = std::map<std::string, std::string>;

std::string hex(std::string_view bytes) { return hex_encode(bytes); }

std::string s(std::string_view bytes) { return "s:" + hex(bytes); }
std::string n(long long v) { return "n:" + std::to_string(v); }
const std::string kNull = "z:";

std::string sha256_of(const std::string& content) {
  char out[65];
  sha256_buf(content.data(), content.size(), out);
  return out;
}

// Parses `out` as one document ("doc") or as JSON lines ("lines"); a parse
// failure fails the test.
std::vector<Obj> parse(const std::string& out, const char* mode) {
  TempDir dir;
  const fs::path file = dir.write("out.json", out);
  auto r = testutil::run({"/usr/bin/python3", SOURCE_DIR "/tests/json_check.py", mode, file.string()}, {});
  EXPECT_EQ(0, r.status) << r.err << "\noutput was:\n" << out;
  std::vector<Obj> objs;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t nl = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, nl - pos);
    pos = nl + 1;
    Obj o;
    std::size_t at = 0;
    while (at <= line.size() && !line.empty()) {
      std::size_t tab = line.find('\t', at);
      std::string member = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
      std::size_t eq = member.find('=');
      o[member.substr(0, eq)] = member.substr(eq + 1);
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    objs.push_back(o);
  }
  return objs;
}

void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  write_file(p, content);
}

// Names that break naive output: line breaks, terminal escapes, quotes and
// backslashes, and byte strings that are not UTF-8 (a Latin-1 byte, an
// overlong form, an encoded surrogate, a sequence cut short), beside valid
// UTF-8 of every length.
const std::vector<std::string> kHostileNames = {
    "plain.com",
    "line\nfeed\r.com",
    "esc\x1b[31m\x01\x7f\t.com",
    "quote\"back\\slash.com",
    "latin1-\xe9\xff.com",
    "overlong-\xc0\xaf.com",
    "surrogate-\xed\xa0\x80.com",
    "cut-\xe2\x82.com",
    "utf8-\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80.com",
};

// A detection line as expected, of a file that is no archive (no member).
Obj detection(const std::string& path, const std::string& threat, const char* verdict, const char* action,
              const std::string& content) {
  return {{"type", s("detection")}, {"path", s(path)},     {"member", "z:"},
          {"threat", s(threat)},    {"verdict", s(verdict)}, {"action", s(action)},
          {"sha256", s(sha256_of(content))}};
}

// `got` without the members not compared (the quarantine id).
Obj without(Obj got, const char* member) {
  got.erase(member);
  return got;
}

}  // namespace

TEST(JsonOutput, StatusHoldsEveryFigureOfTheText) {
  // A fresh installation: null where the text shows a placeholder.
  auto r = run_agent({"--status", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<Obj> got = parse(r.out, "doc");
  ASSERT_EQ(1u, got.size());
  const Obj fresh = {{"version", s("1.14.0")},      {"platform", s("linux")},      {"server_url", kNull},
                     {"install_id", kNull},         {"signatures_version", s("0")}, {"signatures_loaded", n(1)},
                     {"scanned", n(0)},             {"detected", n(0)},            {"last_quick", kNull},
                     {"last_full", kNull},          {"protection", s("INACTIVE")},
                     {"protection_reason", s("daemon not running")}, {"daemon_running", "b:false"},
                     {"daemon_pid", kNull},         {"daemon_since", kNull},       {"realtime", kNull},
                     {"realtime_off", kNull},       {"last_heartbeat", kNull},     {"heartbeat_outcome", kNull},
                     {"realtime_mode", kNull},      {"reports_waiting", n(0)},     {"update_state", kNull},
                     {"allow_list_entries", n(0)},  {"exclusions", n(0)},          {"heuristics", s("arrivals")},
                     {"rule_files", n(0)},          {"heuristics_from_server", "b:false"},
                     {"fleet_policy_version", kNull}, {"fleet_allow_entries", n(0)}, {"fleet_exclusions", n(0)}};
  EXPECT_EQ(fresh, got[0]);

  // Stored state, whole (the text cuts the server URL to 511 bytes), with a
  // URL that is not UTF-8; --json before the command works as well.
  TempDir base;
  const std::string url = "https://\xff\xfe.invalid/\xc3\xa9/" + std::string(600, 'u');
  base.write("etc/config", "server_url=" + url + "\ninstall_id=id-1\nsigs_version=42\nheuristics=report\n");
  base.write("etc/exclude", "/srv/a\n/srv/b\n");
  base.write("var/allow.db", std::string(64, 'a') + " note\n");
  // The fleet policy the server sent last, whose rule takes the place of the configuration's.
  base.write("var/fleet-policy", R"({"policy_version":"3.7","policy_heuristics":"everywhere","policy_allow":[)"
                                 R"({"sha256":")" + std::string(64, 'b') + R"(","note":"n"}],)"
                                 R"("policy_exclude":[{"path":"/srv/c"}]})");
  base.write("var/stats", "scanned=12\ndetected=3\nlast_quick=2026-12-06T03:00:00Z\nlast_full=\n");
  const auto text = run_agent({"--status"}, {.base = base.str()});
  for (const auto& args : std::vector<std::vector<std::string>>{{"--status", "--json"}, {"--json", "--status"}}) {
    SCOPED_TRACE(args[0]);
    r = run_agent(args, {.base = base.str()});
    ASSERT_EQ(0, r.status) << r.err;
    got = parse(r.out, "doc");
    ASSERT_EQ(1u, got.size());
    Obj want = fresh;
    want["server_url"] = s(url);
    want["install_id"] = s("id-1");
    want["signatures_version"] = s("42");
    want["scanned"] = n(12);
    want["detected"] = n(3);
    want["last_quick"] = s("2026-12-06T03:00:00Z");
    want["allow_list_entries"] = n(1);
    want["exclusions"] = n(2);
    want["heuristics"] = s("everywhere");
    want["heuristics_from_server"] = "b:true";
    want["fleet_policy_version"] = s("3.7");
    want["fleet_allow_entries"] = n(1);
    want["fleet_exclusions"] = n(1);
    EXPECT_EQ(want, got[0]);
  }
  // The text is what it always was.
  EXPECT_NE(std::string::npos, text.out.find("Scanned:   12 files   Detected: 3 threats\nLast quick: "
                                             "2026-12-06T03:00:00Z   Last full: never\n"));
  EXPECT_NE(std::string::npos, text.out.find("Allow-list: 1 entries\nExclusions: 2 paths\n"
                                             "Heuristics: everywhere (set by the server)\n"
                                             "Fleet policy: version 3.7, 1 allowed, 1 excluded\n"));
}

TEST(JsonOutput, ScanOfHostileNamesAndTheQuarantineList) {
  TempDir base, tree;
  base.write("etc/config", "dpkg_admindir=/nonexistent\n");  // no package database to read
  for (const std::string& name : kHostileNames) put(tree.path() / name, kEicar);
  const std::string heuristic = "invoice\xfe.pdf.sh";  // a double extension, left in place here
  put(tree.path() / heuristic, "hello\n");

  auto r = run_agent({"--scan", tree.str(), "--json"}, {.base = base.str()});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<Obj> lines = parse(r.out, "lines");
  ASSERT_EQ(kHostileNames.size() + 2, lines.size()) << r.out;
  // The last line sums up; every other is one detection, in walk order.
  EXPECT_EQ((Obj{{"type", s("summary")},
                 {"scan", s("path")},
                 {"path", s(tree.str())},
                 {"files", n(kHostileNames.size() + 1)},
                 {"threats", n(kHostileNames.size() + 1)},
                 {"errors", n(0)}}),
            lines.back());
  lines.pop_back();
  std::map<std::string, Obj> by_path;  // hex of the path -> the line
  for (const Obj& o : lines) by_path[o.at("path")] = o;
  ASSERT_EQ(lines.size(), by_path.size());
  std::map<std::string, std::string> quarantine_ids;  // path bytes -> id
  for (const std::string& name : kHostileNames) {
    const std::string path = tree.str() + "/" + name;
    SCOPED_TRACE(hex(name));
    ASSERT_EQ(1u, by_path.count(s(path))) << r.out;
    const Obj& o = by_path[s(path)];
    EXPECT_EQ(detection(path, "EICAR-Test-File", "exact", "quarantined", kEicar), without(o, "quarantine_id"));
    ASSERT_EQ(0u, o.at("quarantine_id").find("s:"));
    quarantine_ids[path] = o.at("quarantine_id");
    EXPECT_FALSE(fs::exists(path));
  }
  const std::string left = tree.str() + "/" + heuristic;
  EXPECT_EQ(detection(left, "Heuristic.DoubleExtension", "heuristic", "left in place", "hello\n"),
            without(by_path[s(left)], "quarantine_id"));
  EXPECT_EQ(kNull, by_path[s(left)]["quarantine_id"]);

  // The text form of the same command is untouched.
  r = run_agent({"--scan", tree.str()}, {.base = base.str()});
  EXPECT_EQ("scanned 1, threats 1\n", r.out);

  // The list names each entry by the id the scan gave, with the exact bytes
  // of its original path, in either position of --json.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--quarantine-list", "--json"}, {"--json", "--quarantine-list"}}) {
    SCOPED_TRACE(args[0]);
    r = run_agent(args, {.base = base.str()});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<Obj> entries = parse(r.out, "doc");
    ASSERT_EQ(kHostileNames.size(), entries.size()) << r.out;
    for (const Obj& e : entries) {
      const auto it = std::find_if(quarantine_ids.begin(), quarantine_ids.end(),
                                   [&](const auto& kv) { return s(kv.first) == e.at("original_path"); });
      ASSERT_NE(quarantine_ids.end(), it) << e.at("original_path");
      EXPECT_EQ(it->second, e.at("id"));
      EXPECT_EQ(s("EICAR-Test-File"), e.at("threat"));
      EXPECT_EQ(n(kEicar.size()), e.at("size"));
      EXPECT_EQ(s(sha256_of(kEicar)), e.at("sha256"));
      EXPECT_EQ(s("2"), e.at("date").substr(0, 4));  // "2..." as hex: a date was recorded
      EXPECT_EQ(6u, e.size());
    }
  }
  EXPECT_EQ(0u, run_agent({"--quarantine-list"}, {.base = base.str()}).out.find("ID     DATE                 THREAT"));

  // A store that cannot be read lists nothing, as a JSON array still.
  TempDir broken;
  broken.write("var/quarantine", "a file where the store should be");
  r = run_agent({"--quarantine-list", "--json"}, {.base = broken.str()});
  EXPECT_EQ("[]\n", r.out);
}

TEST(JsonOutput, OnlyTheCommandsWithAJsonFormTakeIt) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_begins;
  };
  const Case cases[] = {
      {{"--json"}, 1, "Halvern 1.14.0 for Linux\n"},
      {{"--json", "--version"}, 1, "Halvern 1.14.0 for Linux\n"},
      {{"--json", "--daemon"}, 1, "Halvern 1.14.0 for Linux\n"},  // never detaches
      {{"--json", "--set-server", "x"}, 1, "Halvern 1.14.0 for Linux\n"},
      {{"--json", "--bogus"}, 1, "Halvern 1.14.0 for Linux\n"},
      {{"--version", "--json"}, 0, "Halvern 1.14.0 (linux)\n"},  // further arguments are ignored
      {{"--status", "--verbose", "--json"}, 0, "Halvern 1.14.0 (linux)\n"},  // --json right after the command only
      {{"--json", "--json", "--status"}, 1, "Halvern 1.14.0 for Linux\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto r = run_agent(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(0u, r.out.find(c.out_begins)) << r.out;
  }
}

TEST(JsonOutput, QuickAndFullScans) {
  SKIP_UNLESS_ROOT();
  TempDir base;
  base.write("etc/config", "dpkg_admindir=/nonexistent\n");
  testutil::run_in_sandbox([&] {
    const std::string arrival = "/tmp/in/a\nb\xff.com";
    const std::string elsewhere = "/opt/tools/report\x1b.pdf.sh";
    put(arrival, kEicar);
    put(elsewhere, "hello\n");

    auto r = run_agent({"--scan-quick", "--json"}, {.base = base.str()});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<Obj> lines = parse(r.out, "lines");
    ASSERT_EQ(2u, lines.size()) << r.out;
    EXPECT_EQ(detection(arrival, "EICAR-Test-File", "exact", "quarantined", kEicar), without(lines[0], "quarantine_id"));
    EXPECT_EQ((Obj{{"type", s("summary")}, {"scan", s("quick")}, {"files", n(1)}, {"threats", n(1)}, {"errors", n(0)}}), lines[1]);
    EXPECT_NE(std::string::npos, r.err.find("[halvern:INF] quick scan done: 1 files, 1 threats\n")) << r.err;

    r = run_agent({"--json", "--scan-full"}, {.base = base.str()});
    ASSERT_EQ(0, r.status) << r.err;
    lines = parse(r.out, "lines");
    ASSERT_EQ(2u, lines.size()) << r.out;
    EXPECT_EQ(detection(elsewhere, "Heuristic.DoubleExtension", "heuristic", "left in place", "hello\n"),
              without(lines[0], "quarantine_id"));
    EXPECT_EQ((Obj{{"type", s("summary")}, {"scan", s("full")}, {"files", n(1)}, {"threats", n(1)}, {"errors", n(0)}}), lines[1]);

    // Without --json these print nothing, as before.
    EXPECT_EQ("", run_agent({"--scan-full"}, {.base = base.str()}).out);
  });
}
