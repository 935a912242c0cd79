// The progress line of the command-line scans: on a terminal it is drawn,
// at most ten times a second, and erased; anywhere else nothing of it is
// written.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace fs = std::filesystem;
using testutil::run_agent;
using testutil::TempDir;

namespace {

using testutil::kEicar;
const std::string kErase = "\r\x1b[K";

// What a terminal was sent, cut at each erase: the texts drawn in between.
std::vector<std::string> split_at_erase(const std::string& tty) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = tty.find(kErase, pos);
    parts.push_back(tty.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) break;
    pos = at + kErase.size();
  }
  return parts;
}

std::size_t columns(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) == 0x80 ? 0 : 1;
  return n;
}

}  // namespace

TEST(ScanProgress, DrawnOnATerminalOnlyAndErasedAtTheEnd) {
  TempDir base, tree;
  // Enough files to take a while, in a directory deep enough to be cut.
  const std::string deep = "a-rather-long-directory-name/and-another-one-below-it";
  for (int i = 0; i < 3000; ++i) tree.write(deep + "/f" + std::to_string(i), std::string(1000, 'x'));
  tree.write("z/eicar\x1b[2J.com", kEicar);
  base.write("etc/config", "dpkg_admindir=/nonexistent\n");

  constexpr int kColumns = 100;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_agent({"--scan", tree.str()}, {.base = base.str(), .stderr_pty_columns = kColumns});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("scanned 3001, threats 1\n", r.out);  // standard output is untouched

  // Every drawing begins with an erase; the last thing sent is an erase.
  std::vector<std::string> parts = split_at_erase(r.err);
  ASSERT_GE(parts.size(), 3u) << r.err;
  EXPECT_EQ("", parts.front());
  EXPECT_EQ("", parts.back());
  int drawings = 0;
  bool saw_dir = false, saw_log = false;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (p.rfind("[halvern:", 0) == 0) {
      // A log line, on a line of its own: it came right after an erase.
      EXPECT_EQ('\n', p.back()) << p;
      EXPECT_EQ(std::string::npos, p.find('\x1b')) << p;  // the name's escape is shown, not sent
      saw_log = saw_log || p.find("DETECTED EICAR-Test-File in " + tree.str() + "/z/eicar\\x1b[2J.com") != std::string::npos;
      continue;
    }
    ++drawings;
    EXPECT_EQ(0u, p.find("scanning: ")) << p;
    EXPECT_LT(columns(p), static_cast<std::size_t>(kColumns)) << p;
    EXPECT_EQ(std::string::npos, p.find('\n')) << p;
    saw_dir = saw_dir || (p.find("...") != std::string::npos && p.find("/and-another-one-below-it") != std::string::npos);
  }
  EXPECT_TRUE(saw_log) << r.err;
  EXPECT_TRUE(saw_dir) << r.err;
  EXPECT_GE(drawings, 1);
  // At most ten a second (and the first one at once).
  EXPECT_LE(drawings, 1 + static_cast<int>(seconds * 10)) << seconds << " s";

  // A pipe, and a terminal with --json: not a byte of it.
  r = run_agent({"--scan", tree.str()}, {.base = base.str()});
  EXPECT_EQ(std::string::npos, r.err.find("scanning:")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find('\r')) << r.err;
  r = run_agent({"--scan", tree.str(), "--json"}, {.base = base.str(), .stderr_pty_columns = kColumns});
  EXPECT_EQ(std::string::npos, r.err.find("scanning:")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find('\r')) << r.err;
}

TEST(ScanProgress, ScheduledScansFromTheCommandLine) {
  SKIP_UNLESS_ROOT();
  TempDir base;
  testutil::run_in_sandbox([&] {
    testutil::write_file("/tmp/one", "x");
    for (const char* cmd : {"--scan-quick", "--scan-full"}) {
      SCOPED_TRACE(cmd);
      auto r = run_agent({cmd}, {.base = base.str(), .stderr_pty_columns = 80});
      EXPECT_EQ(0, r.status);
      EXPECT_NE(std::string::npos, r.err.find(kErase + "scanning: 1 files, 1 B, ")) << r.err;
      EXPECT_EQ(kErase, r.err.substr(r.err.size() - kErase.size()));
      // The closing log line erased the progress line first.
      EXPECT_NE(std::string::npos, r.err.find(kErase + "[halvern:INF] ")) << r.err;
    }
  });
}
