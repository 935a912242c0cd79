// Archives scanned through the built executable: the member named in the
// log, the JSON output and the report; the action on the archive file; the
// limits read from the configuration.
#include <filesystem>
#include <string>

#include "daemon_util.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::run_agent;
using testutil::TempDir;

namespace {

// The archives of tests/make_archives.py, built once.
const TempDir& fixtures() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    const auto r = testutil::run({"/usr/bin/python3", SOURCE_DIR "/tests/make_archives.py", d->str()},
                                 {.timeout_ms = 120000});
    EXPECT_EQ(0, r.status) << r.err;
    return d;
  }();
  return *dir;
}

// Every detection report in the spool of the agent under `base`, one after
// the other.
std::string spooled_reports(const TempDir& base) {
  std::string all;
  const fs::path dir = base.path() / "var/reports";
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::directory_iterator(dir)) all += read_file(e.path()) + "\n";
  return all;
}

}  // namespace

TEST(ArchiveScan, MemberNamedEverywhereAndTheArchiveActedOn) {
  TempDir base, tree;
  for (const char* f : {"chain.deb", "bomb.zip", "encrypted.zip", "clean.tar.gz", "latin1.tar.gz"}) {
    fs::copy_file(fixtures().path() / f, tree.path() / f);
  }
  auto r = run_agent({"--scan", tree.str(), "--json"}, {.base = base.str(), .timeout_ms = 60000});
  EXPECT_EQ(0, r.status) << r.err;
  const std::string chain = "data.tar.gz//./usr/share/x/tools.zip//eicar.com";
  // The log (the text form's detection line) names the member below the archive.
  EXPECT_NE(std::string::npos, r.err.find("DETECTED EICAR-Test-File in " + tree.str() + "/chain.deb//" + chain + "\n"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("DETECTED Archive.LimitExceeded in " + tree.str() + "/bomb.zip//"))
      << r.err;
  // JSON: the archive's path, the member apart.
  EXPECT_NE(std::string::npos, r.out.find("\"path\":\"" + tree.str() + "/chain.deb\",\"member\":\"" + chain +
                                          "\",\"threat\":\"EICAR-Test-File\",\"verdict\":\"exact\","
                                          "\"action\":\"quarantined\""))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"threat\":\"Archive.LimitExceeded\",\"verdict\":\"report_only\","
                                          "\"action\":\"left in place\""))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"path\":\"" + tree.str() + "/encrypted.zip\",\"member\":null,"
                                          "\"threat\":\"Archive.Encrypted\",\"verdict\":\"report_only\""))
      << r.out;
  // A member name that is not UTF-8: its exact bytes beside the text.
  EXPECT_NE(std::string::npos, r.out.find("\"member_b64\":\"Y2Fm6S9laWNhci5jb20=\"")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"files\":5,\"threats\":4,")) << r.out;
  // The archive is what the action applies to; report-only verdicts leave
  // theirs where they are.
  EXPECT_FALSE(fs::exists(tree.path() / "chain.deb"));
  EXPECT_TRUE(fs::exists(tree.path() / "bomb.zip"));
  EXPECT_TRUE(fs::exists(tree.path() / "encrypted.zip"));
  // The report for the server carries the member too.
  const std::string reports = spooled_reports(base);
  EXPECT_NE(std::string::npos, reports.find("\"action\":\"quarantined\",\"member\":\"" + chain + "\"")) << reports;
  EXPECT_NE(std::string::npos, reports.find("\"member_b64\":\"Y2Fm6S9laWNhci5jb20=\"")) << reports;
}

TEST(ArchiveScan, LimitsComeFromTheConfiguration) {
  TempDir base, tree;
  fs::copy_file(fixtures().path() / "many.zip", tree.path() / "many.zip");
  fs::create_directories(base.path() / "etc");
  testutil::write_file(base.path() / "etc/config", "archive_max_members=5\narchive_max_mb=lots\n");
  auto r = run_agent({"--scan", (tree.path() / "many.zip").string()}, {.base = base.str()});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("DETECTED Archive.LimitExceeded in " + tree.str() + "/many.zip//f5.txt\n"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("config: archive_max_mb=lots is not a positive whole number; using 400"))
      << r.err;
  EXPECT_TRUE(fs::exists(tree.path() / "many.zip"));
}

// Realtime comes first: an archive the daemon's loop cannot finish within
// its budget is left to the scan worker, and files arriving meanwhile are
// dealt with at once (here the archive alone would hold the loop for 30 s).
TEST(ArchiveScan, ASlowArchiveDoesNotHoldRealtime) {
  SKIP_UNLESS_ROOT();
  const std::string bomb = (fixtures().path() / "bomb.zip").string();
  testutil::run_in_sandbox([&] {
    daemontest::Daemon d("http://127.0.0.1:" + std::to_string(testutil::unused_port()),
                         "install_id=i\ntoken=t\narchive_max_mb=100000\narchive_max_ratio=100000000\n"
                         "archive_max_seconds=30\n");
    d.start();
    ASSERT_TRUE(d.watching()) << d.agent.err();
    fs::copy_file(bomb, "/tmp/bomb.zip");
    ASSERT_NE(std::string::npos,
              d.agent.wait_for("archive /tmp/bomb.zip: read on the scan worker", daemontest::kEventMs))
        << d.agent.err();
    daemontest::write_eicar("/tmp/eicar.com");
    EXPECT_TRUE(daemontest::gone("/tmp/eicar.com", daemontest::kEventMs)) << d.agent.err();
    EXPECT_TRUE(fs::exists("/tmp/bomb.zip"));
  });
}
