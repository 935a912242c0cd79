#include "engine/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>

#include "core/fileutil.h"
#include "engine/limits.h"
#include "engine/md5.h"
#include "engine/sha256.h"
#include "engine/allowlist.h"
#include "engine/scan_driver.h"
#include "engine/scanner.h"
#include "engine/signatures.h"
#include "engine/trust.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Every archive of the tests, built once by tests/make_archives.py.
class Archives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    const auto r = testutil::run({"/usr/bin/python3", SOURCE_DIR "/tests/make_archives.py", dir_->str()},
                                 {.timeout_ms = 120000});
    ASSERT_EQ(0, r.status) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    sig_reload();
    archive_set_limits(ArchiveLimits{});
  }
  static std::string at(const std::string& name) { return dir_->str() + "/" + name; }

  testutil::AgentBase base_;
  static testutil::TempDir* dir_;
};

testutil::TempDir* Archives::dir_ = nullptr;

// Fires on nothing: the walk alone.
class NoCheck : public ArchiveMemberCheck {
 public:
  const char* check(const char*, const unsigned char*, std::size_t, const unsigned char*) override { return nullptr; }
};

TEST_F(Archives, VerdictsOfTheScanner) {
  struct Case {
    const char* file;
    const char* threat;  // "" for clean
    VerdictKind kind;
    const char* member;
  };
  const Case cases[] = {
      // Exact inside, with the chain of members.
      {"chain.deb", "EICAR-Test-File", VerdictKind::exact, "data.tar.gz//./usr/share/x/tools.zip//eicar.com"},
      {"x.zip", "EICAR-Test-File", VerdictKind::exact, "inner.tar.gz//eicar.com"},
      {"eicar.gz", "EICAR-Test-File", VerdictKind::exact, "eicar"},  // one compressed stream: one member
      {"eicar.tar.xz", "EICAR-Test-File", VerdictKind::exact, "a/eicar.com"},
      {"eicar.tar.bz2", "EICAR-Test-File", VerdictKind::exact, "a/eicar.com"},
      {"eicar.tar.zst", "EICAR-Test-File", VerdictKind::exact, "a/eicar.com"},
      {"eicar.cpio.gz", "EICAR-Test-File", VerdictKind::exact, "a/eicar.com"},
      {"eicar.7z", "EICAR-Test-File", VerdictKind::exact, "a/eicar.com"},
      {"eicar-bzip2.7z", "EICAR-Test-File", VerdictKind::exact, "a/eicar.com"},
      {"nested7z.zip", "EICAR-Test-File", VerdictKind::exact, "inner.7z//a/eicar.com"},
      {"big.tar", "EICAR-Test-File", VerdictKind::exact, "big.zip//eicar.com"},
      {"depth5.zip", "EICAR-Test-File", VerdictKind::exact, "level2.zip//level3.zip//level4.zip//level5.zip//eicar.com"},
      // Past a limit: said, for the record only, where it was reached.
      {"depth6.zip", ARCHIVE_LIMIT_EXCEEDED, VerdictKind::report_only,
       "level2.zip//level3.zip//level4.zip//level5.zip//level6.zip"},
      {"bomb.zip", ARCHIVE_LIMIT_EXCEEDED, VerdictKind::report_only, "book0.zip//lib0.zip//zeros"},
      {"sparse.tar.gz", ARCHIVE_LIMIT_EXCEEDED, VerdictKind::report_only, "hole.bin"},
      {"zeros.gz", ARCHIVE_LIMIT_EXCEEDED, VerdictKind::report_only, "zeros"},
      {"encrypted.zip", ARCHIVE_ENCRYPTED, VerdictKind::report_only, ""},
      // No guess about members: a second extension and a dropper script in
      // a source tarball are what source tarballs hold.
      {"clean.tar.gz", "", VerdictKind::exact, ""},
      {"many.zip", "", VerdictKind::exact, ""},
      // Damaged: a plain file, as any other.
      {"cut.zip", "", VerdictKind::exact, ""},
      {"stored.zip", "EICAR-Test-File", VerdictKind::exact, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Verdict v = scan_file(*sig_current(), at(c.file).c_str());
    EXPECT_EQ(0, v.error);
    EXPECT_STREQ(c.threat, v.threat);
    EXPECT_EQ(c.member, v.member);
    if (v.detected()) {
      EXPECT_EQ(c.kind, v.kind);
    }
    // Remembered as clean only when nothing inside fired and every member
    // was read whole.
    EXPECT_EQ(!v.detected(), v.content_clean);
  }
}

TEST_F(Archives, MemberDigestsAndTheAllowList) {
  // A member listed in the signature database is found by its digest, the
  // first member that fires naming the verdict; a member on the allow-list
  // is clean, and the walk goes on past it.
  const std::string docs = testutil::sha256_hex("docs\n");
  testutil::write_file(agent_paths().signatures, docs + " Listed.Docs\n");
  sig_reload();
  Verdict v = scan_file(*sig_current(), at("chain.deb").c_str());
  EXPECT_STREQ("Listed.Docs", v.threat);
  EXPECT_EQ(VerdictKind::exact, v.kind);
  EXPECT_EQ("data.tar.gz//./usr/share/x/readme", v.member);

  testutil::write_file(agent_paths().allow, docs + " the readme\n");
  allow_load();
  v = scan_file(*sig_current(), at("chain.deb").c_str());
  EXPECT_STREQ("EICAR-Test-File", v.threat);
  EXPECT_EQ("data.tar.gz//./usr/share/x/tools.zip//eicar.com", v.member);
  testutil::write_file(agent_paths().allow, "");
  allow_load();
}

// Keeps what it was shown of each member.
class Recorder : public ArchiveMemberCheck {
 public:
  const char* check(const char*, const unsigned char* head, std::size_t n, const unsigned char digest[32]) override {
    char hex[65];
    sha256_hex(digest, hex);
    heads.emplace_back(reinterpret_cast<const char*>(head), n);
    digests.emplace_back(hex);
    return nullptr;
  }
  std::vector<std::string> heads, digests;
};

// A nested archive is read from its parent's stream, its first bytes given
// twice (to the nested reader and to the member's tests): each member still
// gets its exact digest and head. The rules (engine/rules.h) will be handed
// the same head, at the marked place in archive.cc: their test extends this.
TEST_F(Archives, NestedMembersGetTheirExactBytes) {
  const std::string big = testutil::read_file(at("big.zip.bytes"));
  ASSERT_GT(big.size(), SCAN_HEAD_BYTES);
  Fd fd(::open(at("big.tar").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  Recorder rec;
  const ArchiveFinding f = archive_scan_fd(fd.get(), fs::file_size(at("big.tar")), "big.tar", ArchiveLimits{}, rec);
  EXPECT_EQ(ArchiveOutcome::clean, f.outcome);
  ASSERT_EQ(3u, rec.digests.size());  // noise.bin, eicar.com, then big.zip itself
  EXPECT_EQ(testutil::sha256_hex(big), rec.digests[2]);
  EXPECT_EQ(big.substr(0, SCAN_HEAD_BYTES), rec.heads[2]);
  EXPECT_EQ(SCAN_HEAD_BYTES, rec.heads[0].size());
  EXPECT_EQ(3u, f.members);
}

TEST_F(Archives, LimitsEndTheWalkWhileStreaming) {
  struct Case {
    const char* file;
    ArchiveLimits limits;
    const char* why;
  };
  auto with = [](auto set) {
    ArchiveLimits l;
    l.max_ratio = 1000000;
    set(l);
    return l;
  };
  const Case cases[] = {
      {"many.zip", with([](ArchiveLimits& l) { l.max_members = 5; }), "archive_max_members"},
      {"zeros.gz", with([](ArchiveLimits& l) { l.max_member_bytes = 1 << 20; }), "member size"},
      {"zeros.gz", with([](ArchiveLimits& l) { l.max_bytes = 2 << 20; }), "archive_max_mb"},
      {"bomb.zip", with([](ArchiveLimits& l) { l.max_bytes = 48 << 20; }), "archive_max_mb"},
      {"zeros.gz", with([](ArchiveLimits& l) { l.max_ratio = 50; }), "archive_max_ratio"},
      {"many.zip", with([](ArchiveLimits& l) { l.max_ms = 0; }), "archive_max_seconds"},
      {"x.zip", with([](ArchiveLimits& l) { l.max_depth = 1; }), "depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.why);
    Fd fd(::open(at(c.file).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    NoCheck none;
    const ArchiveFinding f = archive_scan_fd(fd.get(), fs::file_size(at(c.file)), c.file, c.limits, none);
    EXPECT_EQ(ArchiveOutcome::limit_exceeded, f.outcome);
    EXPECT_EQ(c.why, f.why);
    // Stopped at the limit, not after: never much past the bytes allowed.
    EXPECT_LE(f.bytes, c.limits.max_bytes + (1u << 20));
  }
}

// A thread with a time budget (the daemon's realtime loop) is told that an
// archive is not finished rather than judged past a limit, and nothing is
// remembered of it; without the budget, or with one past the limit, the
// limit judges as ever.
TEST_F(Archives, ATimeBudgetDefersWhatItCannotFinish) {
  {
    ArchiveTimeBudget budget(1);
    const Verdict v = scan_file(*sig_current(), at("bomb.zip").c_str());
    EXPECT_TRUE(v.deferred);
    EXPECT_FALSE(v.detected()) << v.threat;
    EXPECT_FALSE(v.content_clean);
    // What decides before the members still does.
    const Verdict stored = scan_file(*sig_current(), at("stored.zip").c_str());
    EXPECT_STREQ("EICAR-Test-File", stored.threat);
  }
  {
    ArchiveTimeBudget generous(archive_limits().max_ms + 1);
    const Verdict v = scan_file(*sig_current(), at("bomb.zip").c_str());
    EXPECT_FALSE(v.deferred);
    EXPECT_STREQ(ARCHIVE_LIMIT_EXCEEDED, v.threat);
  }
  const Verdict v = scan_file(*sig_current(), at("bomb.zip").c_str());
  EXPECT_FALSE(v.deferred);
  EXPECT_STREQ(ARCHIVE_LIMIT_EXCEEDED, v.threat);
}

TEST_F(Archives, SettingsApplyToEveryScan) {
  ArchiveLimits few;
  few.max_members = 5;
  archive_set_limits(few);
  const Verdict v = scan_file(*sig_current(), at("many.zip").c_str());
  EXPECT_STREQ(ARCHIVE_LIMIT_EXCEEDED, v.threat);
  EXPECT_EQ("f5.txt", v.member);
}

// A package's own archives past a limit are not reported; a detection
// inside one still is (exact verdicts are never voided by the package
// database).
TEST_F(Archives, PackagedArchivesAreNotReportedPastTheirLimits) {
  const std::string admindir = base_.str() + "/dpkg";
  auto md5_of = [](const std::string& content) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, content.data(), content.size());
    unsigned char d[16];
    md5_final(&ctx, d);
    std::string hex;
    for (unsigned char c : d) {
      hex += "0123456789abcdef"[c >> 4];
      hex += "0123456789abcdef"[c & 15];
    }
    return hex;
  };
  std::string md5sums;
  for (const char* f : {"bomb.zip", "x.zip"}) md5sums += md5_of(testutil::read_file(at(f))) + "  usr/share/x/" + f + "\n";
  fs::create_directories(admindir + "/info");
  testutil::write_file(admindir + "/info/x.md5sums", md5sums);
  trust_set_admindir(admindir.c_str());
  EXPECT_STREQ("", scan_file(*sig_current(), at("bomb.zip").c_str()).threat);
  EXPECT_STREQ("EICAR-Test-File", scan_file(*sig_current(), at("x.zip").c_str()).threat);
  trust_set_admindir("");
}

// Counts what a walk meets.
class Tally : public ScanSink {
 public:
  void file_scanned() override {}
  void detected(const char*, const Verdict& v) override { threats.push_back(v.threat); }
  std::vector<std::string> threats;
};

TEST_F(Archives, CleanArchivesAreRememberedAndLimitsAreNot) {
  testutil::TempDir tree;
  fs::copy_file(at("clean.tar.gz"), tree.path() / "clean.tar.gz");
  fs::copy_file(at("depth6.zip"), tree.path() / "depth6.zip");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the racy window
  const std::string cache = base_.str() + "/scan.cache";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ScanSession session;
    session.use_cache(cache);
    ScanTally tally;
    Tally sink;
    scan_tree(tree.str().c_str(), tally, sink, session);
    EXPECT_EQ(2, tally.files);
    EXPECT_EQ(std::vector<std::string>{ARCHIVE_LIMIT_EXCEEDED}, sink.threats);
    ASSERT_NE(nullptr, session.cache());
    EXPECT_EQ(static_cast<std::size_t>(round), session.cache()->hits());
    session.save_cache();
  }
}

}  // namespace
