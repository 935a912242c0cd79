#include "state/stats.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/agent.h"
#include "test_util.h"

using testutil::AgentBase;
using testutil::read_file;
using testutil::write_file;

namespace {

// A fresh process's statistics, with the file `text` loaded.
std::unique_ptr<Statistics> load_from(const std::string& text) {
  auto stats = std::make_unique<Statistics>(agent_paths());
  write_file(agent_paths().stats, text);
  stats->load();
  return stats;
}

}  // namespace

TEST(StatsLoad, LinesUpdateOnlyWhatTheyConvert) {
  struct Case {
    std::string file;
    std::int64_t scanned, detected;
    std::string quick, full;
  };
  // Every case starts from scanned=1 detected=2 quick=Q full=F.
  const Case cases[] = {
      {"detected=7\n", 1, 7, "Q", "F"},
      {"detected=1\ndetected=2\n", 1, 2, "Q", "F"},                 // the later line wins
      {"last_quick=\n", 1, 2, "Q", "F"},                             // empty stamp: unchanged
      {"last_quick=2026-01-01 12:00\n", 1, 2, "2026-01-01", "F"},    // cut at the blank
      {" scanned=5\nscanned = 5\n", 1, 2, "Q", "F"},                 // no match
      {"scanned=  -5\n", -5, 2, "Q", "F"},                           // blanks and a sign
      {"scanned=x\n", 1, 2, "Q", "F"},
      {"scanned=99999999999999999999999\n", INT64_MAX, 2, "Q", "F"},
      {"last_full=" + std::string(100, 'z') + "\n", 1, 2, "Q", std::string(63, 'z')},
      {"scanned=5210\ndetected=1\nlast_quick=2026-12-06T03:00:00Z\nlast_full=\n", 5210, 1,
       "2026-12-06T03:00:00Z", "F"},
  };
  AgentBase base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 40));
    auto stats = load_from("scanned=1\ndetected=2\nlast_quick=Q\nlast_full=F\n");
    write_file(agent_paths().stats, c.file);
    stats->load();
    EXPECT_EQ(c.scanned, stats->scanned());
    EXPECT_EQ(c.detected, stats->detected());
    EXPECT_EQ(c.quick, stats->stamps().last_quick);
    EXPECT_EQ(c.full, stats->stamps().last_full);
  }
}

TEST(StatsLoad, LongLineIsReadInPieces) {
  // A 255-character piece ends the first "line"; the rest starts a new one.
  AgentBase base;
  EXPECT_EQ(9, load_from(std::string(255, '#') + "detected=9\n")->detected());
}

TEST(StatsLoad, MissingFileChangesNothing) {
  AgentBase base;
  Statistics stats(agent_paths());
  stats.count_scanned(4);
  stats.set_last_full("b");
  stats.load();
  EXPECT_EQ(4, stats.scanned());
  EXPECT_EQ("b", stats.stamps().last_full);
}

TEST(StatsSave, WritesFourLinesAndLoadsBack) {
  AgentBase base;
  ::umask(022);
  ASSERT_EQ(0, Statistics(agent_paths()).save());
  EXPECT_EQ("scanned=0\ndetected=0\nlast_quick=\nlast_full=\n", read_file(agent_paths().stats));
  struct stat st;
  ASSERT_EQ(0, ::stat(agent_paths().stats.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);  // the process default, umask applied

  ::unlink(agent_paths().stats.c_str());
  Statistics stats(agent_paths());
  stats.count_scanned(-3);
  stats.count_detected(INT64_MAX);
  stats.set_last_quick("2026-12-06T03:00:00Z");
  stats.set_last_full("2026-12-01T00:00:00Z");
  ASSERT_EQ(0, stats.save());
  EXPECT_EQ("scanned=-3\ndetected=9223372036854775807\nlast_quick=2026-12-06T03:00:00Z\n"
            "last_full=2026-12-01T00:00:00Z\n",
            read_file(agent_paths().stats));
  Statistics fresh(agent_paths());
  fresh.load();
  EXPECT_EQ(-3, fresh.scanned());
  EXPECT_EQ(INT64_MAX, fresh.detected());
  EXPECT_EQ("2026-12-06T03:00:00Z", fresh.stamps().last_quick);
  EXPECT_EQ("2026-12-01T00:00:00Z", fresh.stamps().last_full);
}

TEST(StatsSave, ReplacesTheFileAtomically) {
  // The old file is replaced by a rename, never truncated in place: a reader
  // holding it open still sees the old content whole, and a planted link at
  // the path is replaced, not followed.
  AgentBase base;
  testutil::TempDir elsewhere;
  auto victim = elsewhere.write("victim", "scanned=500\nkeep me\n");
  ASSERT_EQ(0, ::symlink(victim.c_str(), agent_paths().stats.c_str()));
  Statistics stats(agent_paths());
  stats.count_scanned();
  stats.count_detected();
  ASSERT_EQ(0, stats.save());
  EXPECT_EQ("scanned=500\nkeep me\n", read_file(victim));
  EXPECT_EQ("scanned=1\ndetected=1\nlast_quick=\nlast_full=\n", read_file(agent_paths().stats));
}

TEST(StatsLoad, EveryTruncationLoads) {
  const std::string full = "scanned=120\ndetected=3\nlast_quick=2026-12-06T03:00:00Z\nlast_full=\n";
  AgentBase base;
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    auto stats = load_from(full.substr(0, n));
    const std::int64_t scanned = stats->scanned();
    EXPECT_TRUE(scanned == 0 || scanned == 1 || scanned == 12 || scanned == 120);
    EXPECT_TRUE(std::string_view("2026-12-06T03:00:00Z").starts_with(stats->stamps().last_quick));
  }
}

TEST(StatsSave, EachProcessAddsItsOwnCounts) {
  // A long-running process (the daemon) and a short one (a command-line
  // scan) both loaded the file at their start; neither save undoes the other.
  AgentBase base;
  auto daemon = load_from("scanned=100\ndetected=1\nlast_quick=OLD\nlast_full=F\n");
  daemon->count_scanned(5);  // the daemon's own files, not saved yet
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Statistics scan(agent_paths());
    scan.load();
    scan.count_scanned(30);
    scan.count_detected(2);
    scan.set_last_quick("NEW");
    std::_Exit(scan.save() == 0 && scan.scanned() == 130 ? 0 : 1);
  }
  int st;
  ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
  ASSERT_EQ(0, WEXITSTATUS(st));
  ASSERT_EQ(0, daemon->save());
  EXPECT_EQ("scanned=135\ndetected=3\nlast_quick=NEW\nlast_full=F\n", read_file(agent_paths().stats));
  EXPECT_EQ(135, daemon->scanned());
  EXPECT_EQ("NEW", daemon->stamps().last_quick);  // the other process's newer stamp stands

  // Many processes saving at once: every count arrives.
  constexpr int kProcs = 6, kRounds = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t k = ::fork();
    ASSERT_GE(k, 0);
    if (k == 0) {
      Statistics scan(agent_paths());
      scan.load();
      for (int i = 0; i < kRounds; ++i) {
        scan.count_scanned(3);
        scan.count_detected();
        if (scan.save() != 0) std::_Exit(1);
      }
      std::_Exit(0);
    }
    kids.push_back(k);
  }
  for (pid_t k : kids) {
    ASSERT_EQ(k, ::waitpid(k, &st, 0));
    EXPECT_EQ(0, WEXITSTATUS(st));
  }
  daemon->load();
  EXPECT_EQ(135 + kProcs * kRounds * 3, daemon->scanned());
  EXPECT_EQ(3 + kProcs * kRounds, daemon->detected());
}

TEST(StatsSave, UnreadableFileIsNotReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  AgentBase base;
  write_file(agent_paths().stats, "scanned=9\n");
  ::chmod(agent_paths().stats.c_str(), 0);
  ASSERT_EQ(0, ::chown(agent_paths().data.c_str(), 65534, 0));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) std::_Exit(2);
    Statistics stats(agent_paths());
    stats.count_scanned();
    std::_Exit(stats.save() == -EACCES && stats.scanned() == 1 ? 0 : 1);
  }
  int st;
  ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
  EXPECT_EQ(0, WEXITSTATUS(st));
  ::chmod(agent_paths().stats.c_str(), 0644);
  EXPECT_EQ("scanned=9\n", read_file(agent_paths().stats));
  ::chown(agent_paths().data.c_str(), 0, 0);
}
