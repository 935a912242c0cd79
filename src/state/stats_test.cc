#include "state/stats.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/agent.h"
#include "test_util.h"

using testutil::AgentBase;
using testutil::read_file;
using testutil::write_file;

namespace {

// A fresh process's state, then the file `text` loaded.
void load_from(const std::string& text) {
  stats_reset();
  write_file(agent_paths().stats, text);
  stats_load();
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
    load_from("scanned=1\ndetected=2\nlast_quick=Q\nlast_full=F\n");
    write_file(agent_paths().stats, c.file);
    stats_load();
    EXPECT_EQ(c.scanned, g_scanned.load());
    EXPECT_EQ(c.detected, g_detected.load());
    EXPECT_EQ(c.quick, stats_stamps().last_quick);
    EXPECT_EQ(c.full, stats_stamps().last_full);
  }
}

TEST(StatsLoad, LongLineIsReadInPieces) {
  // A 255-character piece ends the first "line"; the rest starts a new one.
  AgentBase base;
  load_from(std::string(255, '#') + "detected=9\n");
  EXPECT_EQ(9, g_detected.load());
}

TEST(StatsLoad, MissingFileChangesNothing) {
  AgentBase base;
  stats_reset();
  g_scanned = 4;
  stats_set_last_full("b");
  stats_load();
  EXPECT_EQ(4, g_scanned.load());
  EXPECT_EQ("b", stats_stamps().last_full);
}

TEST(StatsSave, WritesFourLinesAndLoadsBack) {
  AgentBase base;
  ::umask(022);
  stats_reset();
  ASSERT_EQ(0, stats_save());
  EXPECT_EQ("scanned=0\ndetected=0\nlast_quick=\nlast_full=\n", read_file(agent_paths().stats));
  struct stat st;
  ASSERT_EQ(0, ::stat(agent_paths().stats.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);  // the process default, umask applied

  ::unlink(agent_paths().stats.c_str());
  stats_reset();
  g_scanned = -3;
  g_detected = INT64_MAX;
  stats_set_last_quick("2026-12-06T03:00:00Z");
  stats_set_last_full("2026-12-01T00:00:00Z");
  ASSERT_EQ(0, stats_save());
  EXPECT_EQ("scanned=-3\ndetected=9223372036854775807\nlast_quick=2026-12-06T03:00:00Z\n"
            "last_full=2026-12-01T00:00:00Z\n",
            read_file(agent_paths().stats));
  stats_reset();
  stats_load();
  EXPECT_EQ(-3, g_scanned.load());
  EXPECT_EQ(INT64_MAX, g_detected.load());
  EXPECT_EQ("2026-12-06T03:00:00Z", stats_stamps().last_quick);
  EXPECT_EQ("2026-12-01T00:00:00Z", stats_stamps().last_full);
}

TEST(StatsSave, ReplacesTheFileAtomically) {
  // The old file is replaced by a rename, never truncated in place: a reader
  // holding it open still sees the old content whole, and a planted link at
  // the path is replaced, not followed.
  AgentBase base;
  testutil::TempDir elsewhere;
  auto victim = elsewhere.write("victim", "scanned=500\nkeep me\n");
  ASSERT_EQ(0, ::symlink(victim.c_str(), agent_paths().stats.c_str()));
  stats_reset();
  g_scanned = 1;
  g_detected = 1;
  ASSERT_EQ(0, stats_save());
  EXPECT_EQ("scanned=500\nkeep me\n", read_file(victim));
  EXPECT_EQ("scanned=1\ndetected=1\nlast_quick=\nlast_full=\n", read_file(agent_paths().stats));
}

TEST(StatsLoad, EveryTruncationLoads) {
  const std::string full = "scanned=120\ndetected=3\nlast_quick=2026-12-06T03:00:00Z\nlast_full=\n";
  AgentBase base;
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    load_from(full.substr(0, n));
    EXPECT_TRUE(g_scanned == 0 || g_scanned == 1 || g_scanned == 12 || g_scanned == 120);
    EXPECT_TRUE(std::string_view("2026-12-06T03:00:00Z").starts_with(stats_stamps().last_quick));
  }
}

TEST(StatsSave, EachProcessAddsItsOwnCounts) {
  // A long-running process (the daemon) and a short one (a command-line
  // scan) both loaded the file at their start; neither save undoes the other.
  AgentBase base;
  load_from("scanned=100\ndetected=1\nlast_quick=OLD\nlast_full=F\n");
  g_scanned += 5;  // the daemon's own files, not saved yet
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    stats_reset();
    stats_load();
    g_scanned += 30;
    g_detected += 2;
    stats_set_last_quick("NEW");
    std::_Exit(stats_save() == 0 && g_scanned == 130 ? 0 : 1);
  }
  int st;
  ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
  ASSERT_EQ(0, WEXITSTATUS(st));
  ASSERT_EQ(0, stats_save());
  EXPECT_EQ("scanned=135\ndetected=3\nlast_quick=NEW\nlast_full=F\n", read_file(agent_paths().stats));
  EXPECT_EQ(135, g_scanned.load());
  EXPECT_EQ("NEW", stats_stamps().last_quick);  // the other process's newer stamp stands

  // Many processes saving at once: every count arrives.
  constexpr int kProcs = 6, kRounds = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t k = ::fork();
    ASSERT_GE(k, 0);
    if (k == 0) {
      stats_reset();
      stats_load();
      for (int i = 0; i < kRounds; ++i) {
        g_scanned += 3;
        ++g_detected;
        if (stats_save() != 0) std::_Exit(1);
      }
      std::_Exit(0);
    }
    kids.push_back(k);
  }
  for (pid_t k : kids) {
    ASSERT_EQ(k, ::waitpid(k, &st, 0));
    EXPECT_EQ(0, WEXITSTATUS(st));
  }
  stats_load();
  EXPECT_EQ(135 + kProcs * kRounds * 3, g_scanned.load());
  EXPECT_EQ(3 + kProcs * kRounds, g_detected.load());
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
    stats_reset();
    g_scanned = 1;
    std::_Exit(stats_save() == -EACCES && g_scanned == 1 ? 0 : 1);
  }
  int st;
  ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
  EXPECT_EQ(0, WEXITSTATUS(st));
  ::chmod(agent_paths().stats.c_str(), 0644);
  EXPECT_EQ("scanned=9\n", read_file(agent_paths().stats));
  ::chown(agent_paths().data.c_str(), 0, 0);
}
