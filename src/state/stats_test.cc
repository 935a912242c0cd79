#include "state/stats.h"

#include <sys/stat.h>

#include <string>

#include "core/agent.h"
#include "test_util.h"

using testutil::AgentBase;
using testutil::read_file;
using testutil::write_file;

namespace {
void set_stats(std::int64_t scanned, std::int64_t detected, const char* quick, const char* full) {
  g_scanned = scanned;
  g_detected = detected;
  stats_set_last_quick(quick);
  stats_set_last_full(full);
}
std::string last_quick() { return stats_stamps().last_quick; }
std::string last_full() { return stats_stamps().last_full; }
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
    write_file(g_statsFile, c.file);
    set_stats(1, 2, "Q", "F");
    stats_load();
    EXPECT_EQ(c.scanned, g_scanned.load());
    EXPECT_EQ(c.detected, g_detected.load());
    EXPECT_EQ(c.quick, last_quick());
    EXPECT_EQ(c.full, last_full());
  }
}

TEST(StatsLoad, LongLineIsReadInPieces) {
  // A 255-character piece ends the first "line"; the rest starts a new one.
  AgentBase base;
  write_file(g_statsFile, std::string(255, '#') + "detected=9\n");
  set_stats(0, 0, "", "");
  stats_load();
  EXPECT_EQ(9, g_detected.load());
}

TEST(StatsLoad, MissingFileChangesNothing) {
  AgentBase base;
  set_stats(4, 5, "a", "b");
  stats_load();
  EXPECT_EQ(4, g_scanned.load());
  EXPECT_EQ("b", last_full());
}

TEST(StatsSave, WritesFourLinesAndLoadsBack) {
  AgentBase base;
  ::umask(022);
  set_stats(0, 0, "", "");
  stats_save();
  EXPECT_EQ("scanned=0\ndetected=0\nlast_quick=\nlast_full=\n", read_file(g_statsFile));
  struct stat st;
  ASSERT_EQ(0, ::stat(g_statsFile, &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);  // the process default, umask applied

  set_stats(-3, INT64_MAX, "2026-12-06T03:00:00Z", "2026-12-01T00:00:00Z");
  stats_save();
  EXPECT_EQ("scanned=-3\ndetected=9223372036854775807\nlast_quick=2026-12-06T03:00:00Z\n"
            "last_full=2026-12-01T00:00:00Z\n",
            read_file(g_statsFile));
  set_stats(0, 0, "", "");
  stats_load();
  EXPECT_EQ(-3, g_scanned.load());
  EXPECT_EQ(INT64_MAX, g_detected.load());
  EXPECT_EQ("2026-12-06T03:00:00Z", last_quick());
  EXPECT_EQ("2026-12-01T00:00:00Z", last_full());
}

TEST(StatsSave, ReplacesTheFileAtomically) {
  // The old file is replaced by a rename, never truncated in place: a reader
  // holding it open still sees the old content whole, and a planted link at
  // the path is replaced, not followed.
  AgentBase base;
  testutil::TempDir elsewhere;
  auto victim = elsewhere.write("victim", "keep me\n");
  ASSERT_EQ(0, ::symlink(victim.c_str(), g_statsFile));
  set_stats(1, 1, "", "");
  stats_save();
  EXPECT_EQ("keep me\n", read_file(victim));
  EXPECT_EQ("scanned=1\ndetected=1\nlast_quick=\nlast_full=\n", read_file(g_statsFile));
}

TEST(StatsLoad, EveryTruncationLoads) {
  const std::string full = "scanned=120\ndetected=3\nlast_quick=2026-12-06T03:00:00Z\nlast_full=\n";
  AgentBase base;
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    write_file(g_statsFile, full.substr(0, n));
    set_stats(0, 0, "", "");
    stats_load();
    EXPECT_TRUE(g_scanned == 0 || g_scanned == 1 || g_scanned == 12 || g_scanned == 120);
    EXPECT_TRUE(std::string_view("2026-12-06T03:00:00Z").starts_with(last_quick()));
  }
}
