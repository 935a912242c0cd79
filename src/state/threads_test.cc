// The local state from several threads at once, as the daemon's loop and
// workers use it (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "state/config.h"
#include "state/stats.h"
#include "test_util.h"

namespace {

TEST(StateThreads, ConfigLookupsAndSetsFromSeveralThreads) {
  testutil::AgentBase base;
  cfg_load();
  cfg_set("server_url", "http://server");
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      const std::string key = "token";  // one key all threads write
      for (int i = 0; i < 30; ++i) {
        // A thread's own results stay its own, whatever the others look up.
        const char* url = cfg_get("server_url");
        cfg_set(key.c_str(), ("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
        const char* token = cfg_get("token");
        EXPECT_EQ('t', token[0]);
        EXPECT_STREQ("http://server", url);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string token = cfg_get("token");
  EXPECT_EQ("-29", token.substr(token.size() - 3));
}

TEST(StateThreads, CountsAndSavesFromSeveralThreads) {
  testutil::AgentBase base;
  Statistics stats(agent_paths());
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &stats] {
      for (int i = 0; i < 1000; ++i) {
        stats.count_scanned();
        if (i % 100 == 0) {
          stats.count_detected();
          stats.set_last_quick(("2026-01-0" + std::to_string(t + 1) + "T00:00:00Z").c_str());
          stats.save();
          (void)stats.stamps();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(3000, stats.scanned());
  EXPECT_EQ(30, stats.detected());
  EXPECT_EQ(0, stats.save());
  Statistics fresh(agent_paths());  // a fresh process reads what the threads counted
  fresh.load();
  EXPECT_EQ(3000, fresh.scanned());
  EXPECT_EQ(30, fresh.detected());
}

}  // namespace
