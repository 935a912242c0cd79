/*
 * Tests the outbox store's per-target lease, its retry back-off, its delivery bookkeeping and its
 * queue cap against each engine that servertest::engines() lists, and tests the retry schedule on
 * its own. Each AlertStoreTest case fills alert_outbox through queue. It then calls lease, failed,
 * waiting, delivered and enforce_cap in the order the delivery thread would, and reads the
 * target's counters back through target_states.
 */
#include "server/alert_store.h"

#include <gtest/gtest.h>

#include "server/alerts.h"
#include "server_util.h"

namespace {

using servertest::TestDb;

class AlertStoreTest : public servertest::MigratedStoreTest {
 protected:
  AlertStoreTest() : MigratedStoreTest(2) {}
  // `n` events waiting for `target`, their ids 1..n in order.
  void queue(const std::string& target, std::int64_t n) {
    DbPool::Lease db = store.pool().acquire();
    ASSERT_TRUE(db);
    // One statement adds all n rows: the recursive query counts i from 1 to $2, and each i becomes
    // a row with event id i as text, kind detection, an empty JSON body and created_at 0.
    DbResult r = db->exec(
        "INSERT INTO alert_outbox (target, event_id, kind, body, created_at) WITH RECURSIVE n(i) AS (SELECT 1 "
        "UNION ALL SELECT i + 1 FROM n WHERE i < $2) SELECT $1, CAST(i AS TEXT), 'detection', '{}', 0 FROM n",
        {target, n});
    ASSERT_TRUE(r.ok()) << r.error;
  }
  AlertTargetState state(const std::string& target) {
    std::vector<AlertTargetState> out;
    EXPECT_EQ(DbStatus::ok, alerts.target_states({target}, &out));
    // A target that has no row comes back as a default-built state, so the field checks fail
    // instead of indexing an empty vector.
    return out.empty() ? AlertTargetState{} : out[0];
  }

  AlertStore alerts{store};
};

// One owner at a time delivers a target; a failure lets it go until the
// back-off has passed; a success lets it go at once.
TEST_P(AlertStoreTest, ATargetIsLeasedToOneOwnerAtATime) {
  queue("hook:1", 3);
  bool taken = false;
  ASSERT_EQ(DbStatus::ok, alerts.lease("hook:1", "a", 100, 160, &taken));
  EXPECT_TRUE(taken);
  ASSERT_EQ(DbStatus::ok, alerts.lease("hook:1", "b", 110, 170, &taken));
  EXPECT_FALSE(taken);
  // The failure is noted at 120 with a back-off of alert_retry_seconds(1), which is 5 s. A lease
  // asked for at 121 is refused, and one asked for at 125 is granted.
  ASSERT_EQ(DbStatus::ok, alerts.failed("hook:1", "a", "HTTP status 500", 120, alert_retry_seconds(1)));
  EXPECT_EQ("retrying", std::string(state("hook:1").state()));
  ASSERT_EQ(DbStatus::ok, alerts.lease("hook:1", "b", 121, 181, &taken));
  EXPECT_FALSE(taken);  // not due yet
  ASSERT_EQ(DbStatus::ok, alerts.lease("hook:1", "b", 125, 185, &taken));
  EXPECT_TRUE(taken);
  std::vector<OutboxRow> rows;
  ASSERT_EQ(DbStatus::ok, alerts.waiting("hook:1", 2, &rows));
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("1", rows[0].event_id);
  bool held = false;
  // The earlier owner's word no longer counts.
  ASSERT_EQ(DbStatus::ok, alerts.delivered("hook:1", "a", {}, 126, &held));
  EXPECT_FALSE(held);
  // b, the current holder, marks events 1 and 2 of the three as delivered, so the state shows
  // queued 1, delivered 2 and last_success 126.
  ASSERT_EQ(DbStatus::ok, alerts.delivered("hook:1", "b", {rows[0].id, rows[1].id}, 126, &held));
  EXPECT_TRUE(held);
  const AlertTargetState s = state("hook:1");
  EXPECT_EQ("ok", std::string(s.state()));
  EXPECT_EQ(1, s.queued);
  EXPECT_EQ(2, s.delivered);
  EXPECT_EQ(126, s.last_success);
  // A success gives the lease up, so a takes it at 127 even though b's lease was asked to run
  // until 185.
  ASSERT_EQ(DbStatus::ok, alerts.lease("hook:1", "a", 127, 187, &taken));
  EXPECT_TRUE(taken);
}

TEST_P(AlertStoreTest, PastTheCapTheOldestAreDroppedAndCounted) {
  // syslog gets five events past kOutboxCap and mail gets three. enforce_cap therefore reports
  // only syslog, dropping its five oldest (events 1 to 5), so event 6 is the first one still
  // waiting.
  queue("syslog", kOutboxCap + 5);
  queue("mail", 3);
  std::vector<std::pair<std::string, std::int64_t>> dropped;
  ASSERT_EQ(DbStatus::ok, alerts.enforce_cap(&dropped));
  ASSERT_EQ(1u, dropped.size());
  EXPECT_EQ("syslog", dropped[0].first);
  EXPECT_EQ(5, dropped[0].second);
  const AlertTargetState s = state("syslog");
  EXPECT_EQ(kOutboxCap, s.queued);
  EXPECT_EQ(5, s.dropped);
  std::vector<OutboxRow> rows;
  ASSERT_EQ(DbStatus::ok, alerts.waiting("syslog", 1, &rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("6", rows[0].event_id);
  EXPECT_EQ(3, state("mail").queued);
}

// The wait is 5 s, doubled for each earlier failure. For attempts 11 that would be 5 × 1024 = 5120
// s, which is held at 3600. Doubling stops once the hour is reached, so a count of a million needs
// only about ten steps.
TEST(AlertRetry, DoublesFromFiveSecondsToAnHour) {
  EXPECT_EQ(5, alert_retry_seconds(1));
  EXPECT_EQ(10, alert_retry_seconds(2));
  EXPECT_EQ(40, alert_retry_seconds(4));
  EXPECT_EQ(3600, alert_retry_seconds(11));
  EXPECT_EQ(3600, alert_retry_seconds(1000000));
}

// Runs every AlertStoreTest case once per engine name from servertest::engines(), and that name
// becomes part of each test's name.
INSTANTIATE_TEST_SUITE_P(Engines, AlertStoreTest, ::testing::ValuesIn(servertest::engines()),
                         [](const auto& info) { return info.param; });

}  // namespace
