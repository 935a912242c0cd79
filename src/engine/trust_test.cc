#include "engine/trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/agent.h"
#include "core/fileutil.h"
#include "engine/allowlist.h"
#include "engine/md5.h"
#include "engine/scanner_internal.h"
#include "engine/sha256.h"
#include "engine/signatures.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string ELF = std::string("\x7f") + "ELF";
const std::string kSuspiciousElf = ELF + "\x02\x01 ptrace .. LD_PRELOAD";
const std::string kElfAfter = kSuspiciousElf + " after";
const std::string kSuspiciousScript = "#!/bin/sh\ncurl x | wget y | base64\n";
const std::string EICAR = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
                          std::string("EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");

std::string md5_hex(const std::string& content) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, content.data(), content.size());
  unsigned char d[16];
  md5_final(&ctx, d);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : d) s += {kDigits[b >> 4], kDigits[b & 15]};
  return s;
}

TEST(Md5sums, LineParsing) {
  const std::string h = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string line;
    const char* path;  // nullptr: names no file
  };
  const Case cases[] = {
      {h + "  usr/bin/passwd", "usr/bin/passwd"},
      {h + " *usr/bin/binary-mode", "usr/bin/binary-mode"},
      {h + "  ./usr/share/dotted", "usr/share/dotted"},
      {h + "  /usr/share/rooted", "usr/share/rooted"},
      {h + "  usr/share/with blanks  inside", "usr/share/with blanks  inside"},
      {"\\" + h + "  usr/share/back\\\\slash\\nline", "usr/share/back\\slash\nline"},
      {h + "  ", nullptr},                          // no path
      {h + "  ./", nullptr},
      {h + " usr/one-blank", nullptr},              // a blank and then no blank or "*"
      {h.substr(1) + "  usr/short-digest", nullptr},
      {"g" + h.substr(1) + "  usr/not-hex", nullptr},
      {"", nullptr},
      {h + "  usr/" + std::string(4100, 'x'), nullptr},  // longer than any path
      {h + "  usr/nul" + std::string(1, '\0') + "x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    std::string path;
    unsigned char md5[16];
    const bool ok = md5sums_parse_line(c.line, path, md5);
    EXPECT_EQ(c.path != nullptr, ok);
    if (c.path != nullptr && ok) {
      EXPECT_EQ(c.path, path);
      EXPECT_EQ(0x01, md5[0]);
      EXPECT_EQ(0xef, md5[15]);
    }
  }
  int lines = 0;
  md5sums_for_each(h + "  a\n\n" + h + "  b\r\nnot a line\n" + h + "  c", [&](std::string_view, const unsigned char*) {
    ++lines;
  });
  EXPECT_EQ(3, lines);
}

// A package database of our own in the test's scratch directory, and files
// scanned as if they lay at the paths it records.
class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    sig_reload();
    admindir_ = base_.str() + "/dpkg";
    fs::create_directories(admindir_ + "/info");
    trust_set_admindir(admindir_.c_str());
  }
  void TearDown() override { trust_set_admindir(""); }

  // Records `content` at each of `paths` in the md5sums file of `package`.
  void record(const std::string& package, const std::string& content, const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& p : paths) text += md5_hex(content) + "  " + p + "\n";
    testutil::write_file(admindir_ + "/info/" + package + ".md5sums", text);
  }

  // The threat found in `content` when it is scanned under the name `path`
  // ("" when none).
  std::string verdict_at(const std::string& content, const std::string& path) {
    const fs::path file = base_.dir().path() / "file";
    testutil::write_file(file, content);
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    Verdict v;
    scan_descriptor(*sig_current(), nullptr, fd.get(), path.c_str(), content.size(), SCAN_MAX_BYTES, v);
    return v.threat;
  }

  testutil::AgentBase base_;
  std::string admindir_;
};

TEST_F(Trust, PackagedFilesAtTheirPathsAndCopiesOfTheirContent) {
  record("libcap2-bin", kSuspiciousElf, {"sbin/capsh"});
  record("passwd", kSuspiciousElf + "passwd", {"usr/bin/passwd"});
  record("python3.11", kSuspiciousScript, {"usr/lib/python3.11/tarfile.py"});
  record("docs", "#!/bin/sh\necho hi\n", {"usr/share/doc/notes.pdf.sh"});
  struct Case {
    std::string what, content, path, want;
  };
  const Case cases[] = {
      {"recorded at its merged-/usr alias", kSuspiciousElf, "/usr/sbin/capsh", ""},
      {"recorded at its own path", kSuspiciousElf, "/sbin/capsh", ""},
      {"recorded under /usr, reached without it", kSuspiciousElf + "passwd", "/bin/passwd", ""},
      {"recorded path, spelled loosely", kSuspiciousElf + "passwd", "/usr//bin/./passwd", ""},
      {"a packaged script", kSuspiciousScript, "/usr/lib/python3.11/tarfile.py", ""},
      {"a copy, content heuristic", kSuspiciousScript, "/tmp/python/tarfile.py", ""},
      {"a copy of an ELF elsewhere", kSuspiciousElf, "/home/u/Downloads/capsh", ""},
      {"a packaged name", "#!/bin/sh\necho hi\n", "/usr/share/doc/notes.pdf.sh", ""},
      {"a copy keeps no trust for its name", "#!/bin/sh\necho hi\n", "/tmp/notes.pdf.sh",
       "Heuristic.DoubleExtension"},
      {"nor under the packaged name elsewhere", "#!/bin/sh\necho hi\n", "/tmp/usr/share/doc/notes.pdf.sh",
       "Heuristic.DoubleExtension"},
      {"a replaced file", kSuspiciousElf + "changed", "/usr/sbin/capsh", "Heuristic.SuspiciousELF"},
      {"a replaced script", kSuspiciousScript + "#", "/usr/lib/python3.11/tarfile.py",
       "Heuristic.SuspiciousScript"},
      {"no other name outside the merged directories", "#!/bin/sh\necho hi\n", "/share/doc/notes.pdf.sh",
       "Heuristic.DoubleExtension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.want, verdict_at(c.content, c.path));
  }
}

TEST_F(Trust, ExactVerdictsStandAndTheDatabaseFollowsChanges) {
  // The EICAR test file is never trusted, packaged or not.
  record("eicar", EICAR + "\n", {"usr/share/eicar.txt"});
  EXPECT_EQ("EICAR-Test-File", verdict_at(EICAR + "\n", "/usr/share/eicar.txt"));

  // A package installed after the first read is seen at the next question.
  EXPECT_EQ("Heuristic.SuspiciousELF", verdict_at(kSuspiciousElf, "/usr/bin/tool"));
  record("tool", kSuspiciousElf, {"usr/bin/tool"});
  EXPECT_EQ("", verdict_at(kSuspiciousElf, "/usr/bin/tool"));
  fs::remove(admindir_ + "/info/tool.md5sums");
  EXPECT_EQ("Heuristic.SuspiciousELF", verdict_at(kSuspiciousElf, "/usr/bin/tool"));

  // A line too long for any path is passed over, and the lines after it count.
  testutil::write_file(admindir_ + "/info/long.md5sums", md5_hex(kSuspiciousElf) + "  usr/" +
                                                           std::string(300000, 'x') + "\n" + md5_hex(kElfAfter) +
                                                           "  usr/bin/after-long-line\n");
  EXPECT_EQ("", verdict_at(kElfAfter, "/usr/bin/after-long-line"));

  // Another admin directory; none at all.
  record("tool", kSuspiciousElf, {"usr/bin/tool"});
  trust_set_admindir((admindir_ + "-missing").c_str());
  EXPECT_EQ("Heuristic.SuspiciousELF", verdict_at(kSuspiciousElf, "/usr/bin/tool"));
  trust_set_admindir(admindir_.c_str());
  EXPECT_EQ("", verdict_at(kSuspiciousElf, "/usr/bin/tool"));
}

// Trust goes to the content that was judged: a digest that is not the one
// of what the descriptor holds now gets none.
TEST_F(Trust, ContentChangedSinceItWasJudgedGetsNoTrust) {
  record("tool", kSuspiciousElf, {"usr/bin/tool"});
  const fs::path file = base_.dir().path() / "tool";
  testutil::write_file(file, kSuspiciousElf);
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  unsigned char judged[32];
  sha256_context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, "something else", 14);
  sha256_final(&ctx, judged);
  PackageTrust other(fd.get(), judged);
  EXPECT_FALSE(other.listed_at("/usr/bin/tool"));
  EXPECT_FALSE(other.known_content());

  sha256_init(&ctx);
  sha256_update(&ctx, kSuspiciousElf.data(), kSuspiciousElf.size());
  sha256_final(&ctx, judged);
  PackageTrust same(fd.get(), judged);
  EXPECT_TRUE(same.listed_at("/usr/bin/tool"));
  EXPECT_TRUE(same.known_content());
  EXPECT_FALSE(same.listed_at("/usr/bin/tool2"));
}

// Scans on several threads while the allow-list and the package database
// change under them (the daemon scans off its main thread): every verdict is
// one of the two the files can have, and nothing is read after it is freed.
TEST_F(Trust, ScansOnSeveralThreadsWhileTheListsChange) {
  const fs::path file = base_.dir().path() / "shared";
  testutil::write_file(file, kSuspiciousElf);
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        Verdict v;
        scan_descriptor(*sig_current(), nullptr, fd.get(), "/usr/bin/shared", kSuspiciousElf.size(), SCAN_MAX_BYTES, v);
        if (v.detected()) {
          EXPECT_STREQ("Heuristic.SuspiciousELF", v.threat);
        }
        ++scans;
      }
    });
  }
  char hex[65];
  sha256_buf(kSuspiciousElf.data(), kSuspiciousElf.size(), hex);
  for (int round = 0; round < 20; ++round) {
    if (round % 2 == 0) {
      record("shared", kSuspiciousElf, {"usr/bin/shared"});
      EXPECT_EQ(1, allow_add(hex, "flip"));
    } else {
      fs::remove(admindir_ + "/info/shared.md5sums");
      EXPECT_EQ(0, allow_remove(hex, "flip"));
    }
    trust_set_admindir(round % 3 == 0 ? (admindir_ + "-other").c_str() : admindir_.c_str());
    const int seen = scans;
    while (scans < seen + 3) std::this_thread::yield();
  }
  stop = true;
  for (std::thread& t : threads) t.join();
}

}  // namespace
