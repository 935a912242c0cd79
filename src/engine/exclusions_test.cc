/*
 * Tests parsing on one text that holds every kind of line, then writes a real exclude file under a
 * temporary agent base and checks should_skip_path and scan_tree against it. It ends by removing
 * the file and checking that reloading clears the list.
 */
#include "engine/exclusions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/agent.h"
#include "engine/scan_driver.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

TEST(Exclusions, FileLines) {
  // "/" plus 4095 bytes makes 4096, one past the limit; its first 4095 bytes form an accepted
  // line.
  const std::string long_path = "/" + std::string(4095, 'x');
  // Lines: 1 comment, 2 kept, 3 empty, 4 relative, 5 kept after the CR, 6 too long, 7 kept, 8
  // leading blanks, 9 comment, 10 kept as "/srv/b".
  const std::string text = "# build trees\n"
                           "/srv/build\n"
                           "\n"
                           "relative/path\n"
                           "/opt//vendor/./tools/\r\n" +
                           long_path + "\n" + long_path.substr(0, 4095) + "\n" +
                           "  /leading-blank\n"
                           "#/not/this\n"
                           "/srv/a/../b";  // no final line feed
  const ExcludeList list = exclusions_parse(text);
  EXPECT_EQ((std::vector<std::string>{"/srv/build", "/opt/vendor/tools", long_path.substr(0, 4095), "/srv/b"}),
            list.paths);
  // Comment lines are skipped silently, so only four of the ten lines are reported.
  ASSERT_EQ(4u, list.ignored.size());
  EXPECT_EQ(3, list.ignored[0].line);
  EXPECT_STREQ("empty", list.ignored[0].why);
  EXPECT_EQ(4, list.ignored[1].line);
  EXPECT_STREQ("relative path", list.ignored[1].why);
  EXPECT_EQ(6, list.ignored[2].line);
  EXPECT_STREQ("longer than 4095 bytes", list.ignored[2].why);
  EXPECT_EQ(8, list.ignored[3].line);
  EXPECT_STREQ("relative path", list.ignored[3].why);
}

// Counts what a walk hands to the scanner.
class Collect : public ScanSink {
 public:
  // A sink that does nothing: only the tally's file count is checked.
  void file_scanned() override {}
  void detected(const char*, const Verdict&) override {}
};

TEST(Exclusions, WalksAndTheSkipTestHonourThem) {
  testutil::AgentBase base;
  const std::string root = base.str() + "/tree";
  for (const char* f : {"keep/a", "build/b", "build/deep/c", "build-2/d", "single/e", "single/f"}) {
    base.dir().write(std::string("tree/") + f, "x");
  }
  // "not/absolute" is ignored, which leaves two paths, as the count below expects.
  testutil::write_file(agent_paths().exclude, "# comment\n" + root + "/build\nnot/absolute\n" + root + "/single/e\n");
  exclusions_load();
  EXPECT_EQ(2, exclusion_count());

  // "build-2" and "single/e2" share leading characters with excluded paths but are not below them;
  // "/proc/1" is skipped even though the exclude file does not name it.
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {root + "/build", true}, {root + "/build/deep/c", true}, {root + "/build-2", false},
      {root + "/single/e", true}, {root + "/single/e2", false}, {root, false}, {"/proc/1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, should_skip_path(c.path.c_str()));
  }

  ScanTally tally;
  Collect sink;
  scan_tree(root.c_str(), tally, sink, ScanSession());
  // Six files are written; build/b, build/deep/c and single/e are excluded, so three are scanned.
  EXPECT_EQ(3, tally.files);  // keep/a, build-2/d, single/f
  // An excluded root is not walked at all.
  tally = {};
  // The root is given with a trailing slash and is still recognised as excluded.
  scan_tree((root + "/build/").c_str(), tally, sink, ScanSession());
  EXPECT_EQ(0, tally.files);

  // With the file gone, exclusions_load empties the list instead of keeping the old one.
  fs::remove(agent_paths().exclude);
  exclusions_load();
  EXPECT_EQ(0, exclusion_count());
  EXPECT_FALSE(should_skip_path((root + "/build").c_str()));
}

}  // namespace
