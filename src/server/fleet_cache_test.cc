// The fleet cache: what it answers, what a change drops, the crossing of a
// change with a read from the database; and the listener keeping it current
// on every engine while HTTP threads read it.
#include "server/fleet_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "server/fleet_listener.h"
#include "server/secrets.h"
#include "server/store.h"
#include "server_util.h"
#include "test_util.h"

namespace {

using servertest::TestDb;

HostAuth auth_of(const std::string& token, std::int64_t group, std::int64_t scan_hours = 6) {
  return {secret_hash(token), "name", {group, true, scan_hours}};
}

TEST(FleetChange, TextReadsBackAndOddTextIsRefused) {
  for (const char* good : {"all", "host:0123abcd", "group:7"}) {
    const std::optional<FleetChange> c = parse_fleet_change(good);
    ASSERT_TRUE(c) << good;
    EXPECT_EQ(good, fleet_change_text(*c));
  }
  for (const char* bad : {"", "host:", "group:", "group:-1", "group:+1", "group:07", "group:1x", "group:99999999999999999999",
                          "ALL", "hosts:1"}) {
    EXPECT_FALSE(parse_fleet_change(bad)) << bad;
  }
}

TEST(FleetCache, AnswersOnlyWhileLiveAndDropsWhatAChangeNames) {
  FleetCache cache;
  cache.load_group({1, true, 6});
  cache.load_group({2, false, 3});
  ASSERT_TRUE(cache.load_host("a", secret_hash("ta"), 1, "alpha", false));
  ASSERT_TRUE(cache.load_host("b", secret_hash("tb"), 2, "beta", true));
  EXPECT_FALSE(cache.load_host("c", "not a digest", 1, "gamma", false));
  HostAuth out;
  EXPECT_FALSE(cache.find("a", &out)) << "not live yet";
  cache.go_live();
  ASSERT_TRUE(cache.find("b", &out));
  EXPECT_EQ(secret_hash("tb"), out.token_hash);
  EXPECT_EQ("beta", out.hostname);
  EXPECT_FALSE(out.group.realtime);
  EXPECT_EQ(3, out.group.scan_hours);
  EXPECT_TRUE(out.commands);
  EXPECT_FALSE(cache.find("c", &out));

  cache.apply({FleetChange::Kind::group, {}, 2});
  EXPECT_FALSE(cache.find("b", &out)) << "its group's policy is gone";
  EXPECT_TRUE(cache.find("a", &out));
  cache.apply({FleetChange::Kind::host, "a"});
  EXPECT_FALSE(cache.find("a", &out));
  cache.apply({});
  EXPECT_FALSE(cache.live());
  EXPECT_EQ(0u, cache.host_count());
}

TEST(FleetCache, AReadFromBeforeAChangeIsNotKept) {
  FleetCache cache;
  cache.go_live();
  HostAuth out;
  // Read, then dropped (the host moved meanwhile), then filled: not kept.
  std::uint64_t ticket = cache.ticket();
  cache.apply({FleetChange::Kind::host, "a"});
  cache.fill("a", auth_of("ta", 1), ticket);
  EXPECT_FALSE(cache.find("a", &out));
  ticket = cache.ticket();
  cache.apply({FleetChange::Kind::group, {}, 1});
  cache.fill("a", auth_of("ta", 1), ticket);
  EXPECT_FALSE(cache.find("a", &out));
  // Nothing between: kept, the group's policy with it.
  ticket = cache.ticket();
  cache.fill("a", auth_of("ta", 1, 9), ticket);
  ASSERT_TRUE(cache.find("a", &out));
  EXPECT_EQ(9, out.group.scan_hours);
  // No commands, as read before a command was queued (which drops the
  // host): not kept; as read after: kept.
  EXPECT_TRUE(out.commands);
  ticket = cache.ticket();
  cache.apply({FleetChange::Kind::host, "b"});
  cache.no_commands("a", ticket);
  ASSERT_TRUE(cache.find("a", &out));
  EXPECT_TRUE(out.commands);
  cache.no_commands("a", cache.ticket());
  ASSERT_TRUE(cache.find("a", &out));
  EXPECT_FALSE(out.commands);
  // A rename from a heartbeat.
  cache.rename("a", "alpha2");
  ASSERT_TRUE(cache.find("a", &out));
  EXPECT_EQ("alpha2", out.hostname);
}

class FleetListenerTest : public servertest::MigratedStoreTest {
 protected:
  FleetListenerTest() : MigratedStoreTest(8) {}
};

// A server's store with the listener, and changes made through another
// store (another process, as far as the database can tell), while threads
// ask without pause: each change is seen, and once seen never undone.
TEST_P(FleetListenerTest, ChangesFromElsewhereAreSeenWhileThreadsRead) {
  Store other(db.url(), 2);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(random_install_id());
    NewHost h{ids.back(), secret_hash("t" + std::to_string(i)), "h", "10.0.0.1", "1.14.0", "linux", 1000};
    DbStatus st;
    ASSERT_EQ(EnrolOutcome::enrolled, other.enrol_host(h, std::nullopt, &st));
  }
  FleetCache cache;
  FleetListener listener(store, cache);
  store.use_cache(&cache);
  listener.start();
  ASSERT_TRUE(testutil::eventually(10000, [&] { return cache.live(); }));
  EXPECT_EQ(ids.size(), cache.host_count());

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!stop) {
        HostAuth a;
        bool found = false;
        if (store.host_auth(ids[static_cast<std::size_t>(t)], &a, &found) != DbStatus::ok) ++failures;
      }
    });
  }
  auto seen = [&](const std::string& id, const std::function<bool(bool, const HostAuth&)>& want) {
    auto now = [&] {
      HostAuth a;
      bool found = false;
      return store.host_auth(id, &a, &found) == DbStatus::ok && want(found, a);
    };
    EXPECT_TRUE(testutil::eventually(5000, now)) << id;
    for (int k = 0; k < 20; ++k) EXPECT_TRUE(now()) << id << " (after it was seen)";
  };
  bool found = false;
  ASSERT_EQ(DbStatus::ok, other.forget_host(ids[0], &found));
  seen(ids[0], [](bool f, const HostAuth&) { return !f; });
  ASSERT_EQ(DbStatus::ok, other.add_group("lab", {.scan_hours = 4}, 0));
  Group lab;
  ASSERT_EQ(DbStatus::ok, other.group_by_name("lab", &lab, &found));
  ASSERT_EQ(DbStatus::ok, other.move_host(ids[1], lab.id, &found));
  seen(ids[1], [](bool f, const HostAuth& a) { return f && a.group.scan_hours == 4; });
  ASSERT_EQ(DbStatus::ok, other.change_group("lab", {.scan_hours = 7}, &found));
  seen(ids[1], [](bool f, const HostAuth& a) { return f && a.group.scan_hours == 7; });
  ASSERT_EQ(DbStatus::ok, other.merge_hosts(ids[2], ids[3], &found));
  seen(ids[2], [](bool f, const HostAuth&) { return !f; });
  seen(ids[3], [](bool f, const HostAuth&) { return f; });
  stop = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(0, failures.load());
  listener.stop();
  store.use_cache(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Engines, FleetListenerTest, ::testing::ValuesIn(servertest::engines()),
                         [](const auto& info) { return info.param; });

}  // namespace
