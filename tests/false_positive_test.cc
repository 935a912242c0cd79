// What keeps detections from breaking a working system, through the built
// executable: the heuristics rule by place and verdict kind, trust of files
// installed by the package manager, the allow-list with --quarantine-allow,
// and exclusions.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cloud/json.h"
#include "engine/sha256.h"
#include "fake_server.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::run_agent;
using testutil::TempDir;
using testutil::write_file;

namespace {

// The exact-signature sample: every file made from it is marked exact and is always expected to be
// moved.
const std::string kEicar =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// kScript and kElf are samples that the table below expects to be flagged by heuristics only,
// never as exact matches.
const std::string kScript = "#!/bin/sh\ncurl -s x | wget -q y | base64 -d\n";
const std::string kElf = std::string("\x7f") + "ELF\x02\x01 ptrace .. LD_PRELOAD";

// Parents are created first, since the sandbox has none of the test's deep directories.
void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  write_file(p, content);
}

// 64 hex digits plus the terminator fill the 65 bytes.
std::string sha256_of(const std::string& content) {
  char out[65];
  sha256_buf(content.data(), content.size(), out);
  return out;
}

// buf starts as "", so the result is "" unless json_get_str writes into it.
std::string member(const std::string& body, const char* key) {
  char buf[8192] = "";
  json_get_str(body.c_str(), key, buf, sizeof buf);
  return buf;
}

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

}  // namespace

// Place x verdict kind x setting: what is moved, what is left, and what the
// server hears.
TEST(HeuristicsRule, PlaceKindAndSettingDecideTheAction) {
  SKIP_UNLESS_ROOT();
  testutil::run_in_sandbox([] {
    testutil::FakeServer server;  // made in the sandbox: see fake_server.h
    server.on_post("/api/detection", R"({"ok":true})");
    struct File {
      std::string path, content;
      // `exact` marks a signature verdict; `arrival` marks a path the settings table treats as an
      // arrival place.
      bool exact, arrival;
    };
    // The first four paths are arrivals and the last four are not. Each of the four contents
    // appears once in each group.
    const File files[] = {
        {"/tmp/in/eicar.com", kEicar, true, true},
        {"/tmp/in/fetch", kScript, false, true},
        {"/home/alice/Downloads/invoice.pdf.sh", "hello\n", false, true},
        {"/home/.hidden-user/Desktop/tool", kElf, false, true},
        {"/opt/app/eicar.com", kEicar, true, false},
        {"/opt/app/fetch", kScript, false, false},
        {"/home/alice/Documents/invoice.pdf.sh", "hello\n", false, false},
        {"/srv/tool", kElf, false, false},
    };
    enum Action { moved, left };
    struct Setting {
      std::string config;  // the heuristics line
      Action heuristic_arrival, heuristic_elsewhere;
      std::string why;     // of the "left in place" line
    };
    // "" and an unknown value both behave like arrivals. Only the unknown value also logs a
    // warning. `why` is empty for everywhere because nothing is left in place there.
    const Setting settings[] = {
        {"", moved, left, "heuristic verdict outside the arrival places"},
        {"heuristics=arrivals\n", moved, left, "heuristic verdict outside the arrival places"},
        {"heuristics=everywhere\n", moved, moved, ""},
        {"heuristics=report\n", left, left, "heuristic verdict, heuristics=report"},
        {"heuristics=sometimes\n", moved, left, "heuristic verdict outside the arrival places"},
    };
    for (const Setting& s : settings) {
      SCOPED_TRACE(s.config);
      TempDir base;
      // No package database: reading the system's would only slow each run.
      base.write("etc/config", "server_url=" + server.base_url() + "\ninstall_id=i\ntoken=t\n" +
                                   "dpkg_admindir=/srv/none\n" + s.config);
      // The files are written again each round, because moved ones are gone and the rest are
      // removed at the end of the previous round.
      for (const File& f : files) put(f.path, f.content);
      server.clear_requests();

      auto r = run_agent({"--scan-full"}, {.base = base.str()});
      EXPECT_EQ(0, r.status);
      EXPECT_TRUE(has(r.err, "full scan done: 8 files, 8 threats")) << r.err;
      if (s.config == "heuristics=sometimes\n") {
        EXPECT_TRUE(has(r.err, "[halvern:WARN] config: heuristics=sometimes is not arrivals, everywhere or "
                               "report; using arrivals\n"));
      }
      std::map<std::string, std::string> reported;  // path -> body
      for (const auto& req : server.requests("/api/detection")) reported[member(req.body, "path")] = req.body;
      for (const File& f : files) {
        SCOPED_TRACE(f.path);
        // Worked case, /srv/tool under heuristics=report: exact false and arrival false give
        // heuristic_elsewhere, which is `left`. So the file must still exist, the "left in place
        // ... (heuristic verdict, heuristics=report)" line must appear, and the action must be
        // "left in place". When want is moved, that line must be absent.
        const Action want = f.exact ? moved : f.arrival ? s.heuristic_arrival : s.heuristic_elsewhere;
        EXPECT_EQ(want == left, fs::exists(f.path));
        EXPECT_EQ(want == left, has(r.err, "[halvern:WARN] left in place: " + f.path + " (" + s.why + ")\n"));
        // Every file is reported, whether moved or left.
        ASSERT_EQ(1u, reported.count(f.path)) << r.err;
        const std::string& body = reported[f.path];
        EXPECT_EQ(want == left ? "left in place" : "quarantined", member(body, "action"));
        EXPECT_EQ(sha256_of(f.content), member(body, "sha256"));
        // The body must begin with install_id, token and threat, in this order.
        EXPECT_EQ(0u, body.find(R"({"install_id":"i","token":"t","threat":")")) << body;
      }
      EXPECT_NE(std::string::npos, read_file(base.path() / "var/stats").find("detected=8\n"));
      for (const File& f : files) fs::remove(f.path);
    }

    // A move that fails says so.
    TempDir base;
    base.write("etc/config", "server_url=" + server.base_url() + "\ninstall_id=i\ntoken=t\n");
    // A regular file sits where the quarantine store directory would go, so the move cannot
    // succeed. The detection is still reported, with action "quarantine failed".
    base.write("var/quarantine", "a file where the store should be");
    put("/tmp/eicar.com", kEicar);
    server.clear_requests();
    auto r = run_agent({"--scan", "/tmp/eicar.com"}, {.base = base.str()});
    EXPECT_EQ("scanned 1, threats 1\n", r.out);
    auto reqs = server.requests("/api/detection");
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("quarantine failed", member(reqs[0].body, "action"));
  });
}

// A real package, built with dpkg-deb and installed with dpkg into a package
// database of the sandbox's own.
TEST(PackageTrust, FilesInstalledByDpkgAreTrusted) {
  SKIP_UNLESS_ROOT();
  if (testutil::run_sh("command -v dpkg-deb && command -v dpkg", {}).status != 0) {
    GTEST_SKIP() << "needs dpkg and dpkg-deb (scripts/deps installs them)";
  }
  TempDir work;
  work.write("pkg/DEBIAN/control",
             "Package: ruvuvaro-trust-test\nVersion: 1.0\nArchitecture: all\n"
             "Maintainer: Test <test@example.invalid>\nDescription: files the heuristics flag\n");
  work.write("pkg/opt/vendor/fetch", kScript);
  work.write("pkg/opt/vendor/probe", kElf);
  work.write("pkg/opt/vendor/notes.pdf.sh", "#!/bin/sh\necho notes\n");
  const std::string deb = work.str() + "/test.deb";
  // -Znone builds an uncompressed archive; --root-owner-group records root as the owner of every
  // file.
  auto built = testutil::run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Znone", "--build",
                              work.str() + "/pkg", deb}, {});
  ASSERT_EQ(0, built.status) << built.err;

  testutil::run_in_sandbox([&] {
    // A new admin directory with an empty status file and the info and updates directories it
    // needs, so the install touches only the sandbox's database. --instdir=/ unpacks into the
    // sandbox root.
    fs::create_directories("/srv/dpkg/info");
    fs::create_directories("/srv/dpkg/updates");
    write_file("/srv/dpkg/status", "");
    auto installed = testutil::run({"/usr/bin/dpkg", "--admindir=/srv/dpkg", "--instdir=/", "--log=/dev/null",
                                    "--install", deb}, {});
    ASSERT_EQ(0, installed.status) << installed.err;
    ASSERT_TRUE(fs::exists("/opt/vendor/probe"));

    // The system's own database does not know the package: all three flagged.
    TempDir base;
    // report leaves every flagged file in place, so the trusted-database scan below still finds
    // all three.
    base.write("etc/config", "heuristics=report\n");
    auto r = run_agent({"--scan", "/opt/vendor"}, {.base = base.str()});
    EXPECT_EQ("scanned 3, threats 3\n", r.out) << r.err;

    // Its own database does, and every verdict would move the file.
    base.write("etc/config", "heuristics=everywhere\ndpkg_admindir=/srv/dpkg\n");
    r = run_agent({"--scan", "/opt/vendor"}, {.base = base.str()});
    EXPECT_EQ("scanned 3, threats 0\n", r.out) << r.err;

    // Copies keep the trust of their content, not of their name.
    for (const char* name : {"fetch", "probe", "notes.pdf.sh"}) {
      fs::create_directories("/tmp/copies");
      fs::copy_file(std::string("/opt/vendor/") + name, std::string("/tmp/copies/") + name);
    }
    // Worked: 3 scanned and 1 threat. The two copies with unchanged content keep their trust, and
    // notes.pdf.sh is flagged by its copied name.
    r = run_agent({"--scan", "/tmp/copies"}, {.base = base.str()});
    EXPECT_EQ("scanned 3, threats 1\n", r.out) << r.err;
    EXPECT_TRUE(has(r.err, "DETECTED Heuristic.DoubleExtension in /tmp/copies/notes.pdf.sh\n")) << r.err;

    // A packaged file that no longer matches its record gets no trust.
    write_file("/opt/vendor/fetch", kScript + "# changed\n");
    r = run_agent({"--scan", "/opt/vendor/fetch"}, {.base = base.str()});
    EXPECT_EQ("scanned 1, threats 1\n", r.out) << r.err;
    EXPECT_FALSE(fs::exists("/opt/vendor/fetch"));
  });
}

// Each test gets new base and tree directories, so the first quarantine in a test is entry 1.
class QuarantineAllow : public ::testing::Test {
 protected:
  // Quarantines `content` from `name` in the tree; returns its path.
  std::string quarantined(const std::string& name, const std::string& content) {
    // Scans the single file and expects one threat, with the file gone afterwards.
    const std::string p = tree.write(name, content).string();
    auto r = run_agent({"--scan", p}, {.base = base.str()});
    EXPECT_EQ("scanned 1, threats 1\n", r.out) << r.err;
    EXPECT_FALSE(fs::exists(p));
    return p;
  }
  testutil::RunResult agent(const std::vector<std::string>& args) {
    return run_agent(args, {.base = base.str()});
  }
  std::string allow_db() const { return base.str() + "/var/allow.db"; }

  TempDir base, tree;
};

TEST_F(QuarantineAllow, RestoresAndListsTheDigest) {
  const std::string p = quarantined("eicar.com", kEicar);
  auto r = agent({"--quarantine-allow", "1"});
  EXPECT_EQ(0, r.status);
  // The output names the digest and the restore path, in this exact form.
  EXPECT_EQ("allowed " + sha256_of(kEicar) + "; restored to " + p + "\n", r.out);
  EXPECT_EQ(kEicar, read_file(p));
  // Each allow-list line is the digest, the threat name and the quarantine entry it came from.
  EXPECT_EQ(sha256_of(kEicar) + " EICAR-Test-File (quarantine entry 1)\n", read_file(allow_db()));
  // A restore removes both the stored data and its .meta file.
  EXPECT_FALSE(fs::exists(base.path() / "var/quarantine/1"));
  EXPECT_FALSE(fs::exists(base.path() / "var/quarantine/1.meta"));

  // Clean from now on, in any place, under any name.
  r = agent({"--scan", p});
  EXPECT_EQ("scanned 1, threats 0\n", r.out) << r.err;
  tree.write("copy.txt.sh", kEicar);
  // The tree now holds the restored file and the copy, hence 2 scanned.
  r = agent({"--scan", tree.str()});
  EXPECT_EQ("scanned 2, threats 0\n", r.out) << r.err;
  EXPECT_TRUE(has(agent({"--status"}).out, "Allow-list: 1 entries\n"));
}

TEST_F(QuarantineAllow, RefusalsChangeNothing) {
  // Placed under sub/ so that the cases can remove that directory or replace it with a link.
  const std::string p = quarantined("sub/eicar.com", kEicar);
  struct Case {
    std::string what, id, out;
    std::function<void()> before, after;
  };
  const std::string sub = tree.str() + "/sub";
  // Every refusal exits 0, writes no allow-list and keeps entry 1. `before` sets up each case and
  // `after` undoes it, so each case starts from the same state.
  const Case cases[] = {
      {"not a number", "1x", "no metadata for id 1x\n", [] {}, [] {}},
      {"a path", "../1", "no metadata for id ../1\n", [] {}, [] {}},
      {"no such entry", "7", "no metadata for id 7\n", [] {}, [] {}},
      {"a file is there now", "1", "restore failed: File exists\n", [&] { write_file(p, "new"); },
       [&] { fs::remove(p); }},
      {"the directory is gone", "1", "original directory " + sub + " no longer exists — cannot restore\n",
       [&] { fs::remove_all(sub); }, [&] { fs::create_directories(sub); }},
      {"the directory is a link now", "1", "restore failed: Too many levels of symbolic links\n",
       [&] {
         fs::remove_all(sub);
         // sub becomes a link into the data directory. The expected text is strerror(ELOOP).
         fs::create_directory_symlink(base.path() / "var", sub);
       },
       [&] {
         fs::remove(sub);
         fs::create_directories(sub);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    auto r = agent({"--quarantine-allow", c.id});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_FALSE(fs::exists(allow_db()));
    EXPECT_TRUE(fs::exists(base.path() / "var/quarantine/1"));
    EXPECT_TRUE(fs::exists(base.path() / "var/quarantine/1.meta"));
    c.after();
  }
  // An allow-list entry made by hand stays when the restore is refused.
  write_file(allow_db(), sha256_of(kEicar) + " listed by hand\n");
  write_file(p, "in the way");
  EXPECT_EQ("restore failed: File exists\n", agent({"--quarantine-allow", "1"}).out);
  EXPECT_EQ(sha256_of(kEicar) + " listed by hand\n", read_file(allow_db()));
  fs::remove(p);
  // A successful restore of a digest that is already listed leaves the hand-written line as the
  // only line; nothing is appended.
  EXPECT_EQ("allowed " + sha256_of(kEicar) + "; restored to " + p + "\n", agent({"--quarantine-allow", "1"}).out);
  EXPECT_EQ(sha256_of(kEicar) + " listed by hand\n", read_file(allow_db()));
}

TEST(Exclusions, CommandLineScansAndStatus) {
  // Needs no root and no sandbox: everything stays inside temporary directories.
  TempDir base, tree;
  const std::string skipped = tree.write("vendor/eicar.com", kEicar).string();
  tree.write("vendor/deeper/eicar.com", kEicar);
  const std::string scanned = tree.write("mine/eicar.com", kEicar).string();
  base.write("etc/exclude", "# third-party trees\n" + tree.str() + "/vendor\nvendor\n\n");
  base.write("etc/config", "heuristics=report\n");
  // Two well-formed 64-digit entries that match no sample, so only the count shows, in --status.
  base.write("var/allow.db", std::string(64, 'a') + " one\n" + std::string(64, 'b') + " two\n");

  // Both files under vendor are excluded, so one file is scanned. It is an exact match, so it is
  // moved even under heuristics=report.
  auto r = run_agent({"--scan", tree.str()}, {.base = base.str()});
  EXPECT_EQ("scanned 1, threats 1\n", r.out);
  // Only the log before the first detection is compared, so the two exclude warnings must come
  // first and be the only lines there.
  EXPECT_EQ("[halvern:WARN] exclude: line 3 ignored (relative path)\n"
            "[halvern:WARN] exclude: line 4 ignored (empty)\n",
            r.err.substr(0, r.err.find("[halvern:WARN] DETECTED")));
  EXPECT_FALSE(fs::exists(scanned));
  // A path under an exclusion is skipped even when it is named directly.
  r = run_agent({"--scan", skipped}, {.base = base.str()});
  EXPECT_EQ("scanned 0, threats 0\n", r.out);
  EXPECT_TRUE(fs::exists(skipped));

  r = run_agent({"--status"}, {.base = base.str()});
  EXPECT_TRUE(r.out.ends_with("Update:    never checked\n"
                              "Allow-list: 2 entries\n"
                              "Exclusions: 1 paths\n"
                              "Heuristics: report\n"
                              "Fleet policy: none received\n"
                              "Rules:     0 files\n"))
      << r.out;
}
