// Tree walks with scan threads: the same verdicts, in the same order, as
// with the walk's thread alone, with and without the scan cache and with
// pattern rules (each scan thread its own libyara scanner).
#include "engine/scan_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/rules.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

class RecordingSink : public ScanSink {
 public:
  void file_scanned() override {}
  void detected(const char* path, const Verdict& v) override {
    events.push_back(std::string("D ") + path + " " + v.threat);
  }
  void file_done(const char* path, const Verdict& v) override {
    events.push_back(std::string("F ") + path + (v.content_clean ? " clean" : ""));
  }
  std::vector<std::string> events;
};

}  // namespace

TEST(ScanTree, ScanThreadsReportWhatOneThreadReportsInItsOrder) {
  testutil::AgentBase base;
  testutil::TempDir tree, rules;
  const std::string eicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  const std::string mark = std::string("walk-rule-") + "marker";
  rules.write("walk.yar", "rule Marked { strings: $a = \"" + mark + "\" condition: $a }\n");
  for (int i = 0; i < 300; ++i) {
    const std::string name = "d" + std::to_string(i % 5) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i);
    tree.write(name, i % 17 == 0 ? eicar : i % 11 == 0 ? "x " + mark : "file " + std::to_string(i) + "\n");
  }
  const std::shared_ptr<const RuleSet> set = rules_open(rules.str().c_str());
  ASSERT_TRUE(set);

  auto walk = [&](int threads, bool cache) {
    ScanSession session;
    session.rules = set;
    session.threads = threads;
    if (cache) session.use_cache(base.str() + "/var/walk.cache");
    RecordingSink sink;
    ScanTally tally;
    scan_tree(tree.str().c_str(), tally, sink, session);
    session.save_cache();
    EXPECT_EQ(300, tally.files);
    EXPECT_EQ(44, tally.threats);  // 18 multiples of 17 below 300, 28 of 11, 2 of both
    return sink.events;
  };
  const std::vector<std::string> one = walk(1, false);
  EXPECT_EQ(one, walk(4, false));
  EXPECT_EQ(one, walk(4, true));  // fills the cache (the files are too fresh to be kept: all read)
  EXPECT_EQ(one, walk(3, true));
}
