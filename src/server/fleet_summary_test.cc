// The dashboard's counts of hosts, counted off the request path: what a page
// is given, how old it may be, and that a new count follows the fleet.
#include "server/fleet_summary.h"

#include <gtest/gtest.h>

#include "server/secrets.h"
#include "server_util.h"
#include "agent_process.h"

namespace {

using servertest::TestDb;

class FleetSummaryTest : public servertest::MigratedStoreTest {
 protected:
  // A host enrolled and heard from now, on the given signatures.
  void add_host(const std::string& id, std::int64_t sigs) {
    DbStatus st;
    const std::int64_t now = now_s();
    ASSERT_EQ(EnrolOutcome::enrolled,
              store.enrol_host({id, secret_hash("tok-" + id), id, "10.0.0.1", "1.14.0", "linux", now}, std::nullopt,
                               &st));
    ASSERT_EQ(DbStatus::ok, store.write_states({HostState{.install_id = id, .address = "10.0.0.1",
                                                          .version = "1.14.0", .sigs_version = sigs,
                                                          .protection = "ACTIVE", .seen_at = now,
                                                          .order_us = now * 1000000}}));
  }

  ConsoleStore console{store};
};

// Counted for every page (no age allowed): always the fleet as it is, the
// same counts as the dashboard's query, and the published signatures it
// was asked for.
TEST_P(FleetSummaryTest, WithoutAnAgeEveryPageIsCountedAfresh) {
  FleetSummaries summaries(console, 0, 0);
  summaries.prime(0);
  FleetSummary s;
  ASSERT_EQ(DbStatus::ok, summaries.get(now_s(), 0, &s));
  EXPECT_EQ(0, s.counts.hosts);
  add_host("a", 3);
  add_host("b", 4);
  const std::int64_t now = now_s();
  ASSERT_EQ(DbStatus::ok, summaries.get(now, 4, &s));
  EXPECT_EQ(2, s.counts.hosts);
  EXPECT_EQ(2, s.counts.protected_now);
  EXPECT_EQ(1, s.counts.lagging);
  EXPECT_EQ(4, s.sigs_version);
  EXPECT_GE(s.taken_at, now);
  ASSERT_EQ(1u, s.versions.size());
  EXPECT_EQ(2, s.versions[0].hosts);
  EXPECT_EQ(2, s.reporting_days.counts.back());
  Dashboard d;
  ASSERT_EQ(DbStatus::ok, console.dashboard(s.taken_at, 4, &d));
  EXPECT_EQ(d.hosts, s.counts.hosts);
  EXPECT_EQ(d.online, s.counts.online);
  EXPECT_EQ(d.lagging, s.counts.lagging);
}

// With an age allowed, a page is given the last count at once while a new
// one is made behind it, which the pages after it then get; a count made
// against other published signatures, or past the maximum age, is never
// given.
TEST_P(FleetSummaryTest, APageGetsTheLastCountWhileANewOneIsMade) {
  add_host("a", 3);
  FleetSummaries summaries(console, 0, 3600);
  FleetSummary first;
  ASSERT_EQ(DbStatus::ok, summaries.get(now_s(), 3, &first));
  EXPECT_EQ(1, first.counts.hosts);
  add_host("b", 3);
  FleetSummary s;
  EXPECT_TRUE(testutil::eventually(10000, [&] {
    return summaries.get(now_s(), 3, &s) == DbStatus::ok && s.counts.hosts == 2;
  })) << s.counts.hosts;
  // Another signatures version: counted for it before it is given.
  ASSERT_EQ(DbStatus::ok, summaries.get(now_s(), 4, &s));
  EXPECT_EQ(4, s.sigs_version);
  EXPECT_EQ(2, s.counts.lagging);
  // Past the maximum age: counted again before it is given.
  add_host("c", 3);
  ASSERT_EQ(DbStatus::ok, summaries.get(now_s() + 7200, 4, &s));
  EXPECT_EQ(3, s.counts.hosts);
}

INSTANTIATE_TEST_SUITE_P(Engines, FleetSummaryTest, ::testing::ValuesIn(servertest::engines()),
                         [](const auto& info) { return info.param; });

}  // namespace
