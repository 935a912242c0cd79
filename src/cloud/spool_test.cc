#include "cloud/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

std::string report(int i) { return R"("threat":"T","path":"/p)" + std::to_string(i) + "\""; }

// Takes every report out, oldest first.
std::vector<std::string> drain(ReportSpool& s) {
  std::vector<std::string> out;
  while (auto rec = s.oldest()) {
    out.push_back(rec->members);
    s.remove(rec->seq);
  }
  return out;
}

TEST(ReportSpool, KeepsReportsInOrderOnDisk) {
  testutil::TempDir dir;
  const std::string at = dir.str() + "/reports";
  ReportSpool s(at);
  EXPECT_FALSE(s.oldest().has_value());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, s.append(report(i)));
  struct stat st;
  ASSERT_EQ(0, ::stat(at.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // Another spool over the same directory (another process) sees the same.
  ReportSpool again(at);
  EXPECT_EQ(3u, again.size());
  EXPECT_EQ((std::vector<std::string>{report(0), report(1), report(2)}), drain(again));
  EXPECT_EQ(0u, s.size());
  ASSERT_EQ(0, s.append(report(3)));
  EXPECT_EQ(report(3), s.oldest()->members);
}

TEST(ReportSpool, AFullSpoolDropsTheOldestAndCountsThem) {
  testutil::TempDir dir;
  ReportSpool s(dir.str() + "/reports", 3);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, s.append(report(i)));
  EXPECT_EQ(3u, s.size());
  EXPECT_EQ(2, s.dropped());
  ASSERT_EQ(0, s.append(report(5)));
  EXPECT_EQ(3, s.dropped());
  s.forget_dropped(2);
  EXPECT_EQ(1, s.dropped());
  s.forget_dropped(5);  // never below 0
  EXPECT_EQ(0, s.dropped());
  EXPECT_EQ((std::vector<std::string>{report(3), report(4), report(5)}), drain(s));
}

// What a killed append leaves (its unfinished file), and files the agent
// never writes, are not sent.
TEST(ReportSpool, OnlyWholeReportsOfTheAgentAreSent) {
  testutil::TempDir dir;
  const std::string at = dir.str() + "/reports";
  ReportSpool s(at);
  ASSERT_EQ(0, s.append(report(1)));
  testutil::write_file(at + "/.new", R"("threat":"T","pa)");                  // cut short by a kill
  testutil::write_file(at + "/00000000000000000000", report(0));            // number 0 is never used
  testutil::write_file(at + "/00000000000000000002", "");                   // empty
  testutil::write_file(at + "/00000000000000000003", "\"a\"\n\"b\"");      // a line break
  testutil::write_file(at + "/00000000000000000004", std::string(SPOOL_RECORD_MAX + 1, 'x'));
  fs::create_directory(at + "/00000000000000000005");
  testutil::write_file(at + "/0000000000000000006", report(6));             // 19 digits
  ASSERT_EQ(0, ::symlink((at + "/00000000000000000001").c_str(), (at + "/00000000000000000007").c_str()));
  ASSERT_EQ(0, s.append(report(8)));
  std::vector<std::string> got;
  while (auto rec = s.oldest()) {
    got.push_back(rec->members);
    s.remove(rec->seq);
    if (got.size() > 10) break;
  }
  // The directory under number 5 cannot be removed and stands in the way
  // of nothing: the report after it still goes.
  EXPECT_EQ((std::vector<std::string>{report(1), report(8)}), got);
}

TEST(ReportSpool, OneSenderAtATime) {
  testutil::TempDir dir;
  ReportSpool a(dir.str() + "/reports"), b(dir.str() + "/reports");
  Fd first = a.try_lock_sending();
  ASSERT_TRUE(first);
  EXPECT_FALSE(b.try_lock_sending());
  EXPECT_FALSE(a.try_lock_sending());  // not even from the same process
  first.reset();
  EXPECT_TRUE(b.try_lock_sending());
}

// Threads (of one process, as processes do) append while another takes
// reports out: every report is kept exactly once and each writer's reports
// stay in their order.
TEST(ReportSpool, ConcurrentAppendsAndRemovals) {
  testutil::TempDir dir;
  const std::string at = dir.str() + "/reports";
  constexpr int kWriters = 3, kEach = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      ReportSpool s(at);
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(0, s.append(report(w * 1000 + i)));
    });
  }
  std::vector<std::string> got;
  std::thread reader([&] {
    ReportSpool s(at);
    Fd lock = s.try_lock_sending();
    ASSERT_TRUE(lock);
    while (got.size() < kWriters * kEach) {
      if (auto rec = s.oldest()) {
        got.push_back(rec->members);
        s.remove(rec->seq);
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (auto& t : writers) t.join();
  reader.join();
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(got.size(), unique.size());
  EXPECT_EQ(static_cast<std::size_t>(kWriters * kEach), got.size());
  for (int w = 0; w < kWriters; ++w) {
    int last = -1;
    for (const std::string& r : got) {
      int n = std::stoi(r.substr(r.find("/p") + 2));
      if (n / 1000 != w) continue;
      EXPECT_GT(n, last);
      last = n;
    }
  }
}

}  // namespace
