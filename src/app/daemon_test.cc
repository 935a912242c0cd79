#include "app/daemon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* job_name(DaemonJob j) {
  switch (j) {
    case JOB_HEARTBEAT: return "heartbeat";
    case JOB_QUICK_SCAN: return "quick";
    case JOB_FULL_SCAN: return "full";
    case JOB_UPDATE_CHECK: return "update";
    case JOB_COUNT: break;
  }
  return "?";
}

// Drives the schedule with invented times and records which jobs started.
// A job refused by its worker (`busy`) stays due.
struct Driver {
  DaemonSchedule s;
  int scan_hours = 6;
  std::vector<std::string> ran;
  bool scans_busy = false;      // the scan worker refuses jobs
  bool exchanges_busy = false;  // the cloud worker refuses jobs
  bool one_at_a_time = false;   // each worker takes one job per turn

  explicit Driver(std::int64_t start) { schedule_start(s, start); }
  std::string turn(std::int64_t now) {
    ran.clear();
    bool scan_taken = false, exchange_taken = false;
    schedule_turn(s, now, scan_hours, [&](DaemonJob j) {
      bool scan = j == JOB_QUICK_SCAN || j == JOB_FULL_SCAN;
      bool& taken = scan ? scan_taken : exchange_taken;
      if ((scan ? scans_busy : exchanges_busy) || (one_at_a_time && taken)) return false;
      taken = true;
      ran.push_back(job_name(j));
      return true;
    });
    std::string out;
    for (const auto& r : ran) out += (out.empty() ? "" : " ") + r;
    return out;
  }
};

constexpr std::int64_t T0 = 1'800'000'000;  // an arbitrary start of the loop

TEST(DaemonSchedule, JobsFallDueAtTheirIntervals) {
  struct Case {
    std::int64_t offset;  // seconds after the loop began, on a fresh schedule
    int scan_hours;
    const char* want;
  };
  const Case cases[] = {
      {0, 6, ""},                                   // nothing runs in the first turn
      {899, 6, ""},                                 // heartbeat needs a full 900 s
      {900, 6, "heartbeat"},
      {21599, 6, "heartbeat"},                      // quick scan one second short
      {21600, 6, "heartbeat quick update"},         // quick at exactly its interval; update too
      {604799, 6, "heartbeat quick update"},        // full scan one second short
      {604800, 6, "heartbeat quick full update"},   // all four, in their fixed order
      {12 * 3600 - 1, 12, "heartbeat update"},     // a stored 12 h interval
      {12 * 3600, 12, "heartbeat quick update"},
      {-3600, 6, ""},                               // clock set back: nothing is due
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " hours " << c.scan_hours);
    Driver d(T0);
    d.scan_hours = c.scan_hours;
    EXPECT_EQ(c.want, d.turn(T0 + c.offset));
  }
}

TEST(DaemonSchedule, StampsFollowTheWallClock) {
  Driver d(T0);
  EXPECT_EQ("heartbeat", d.turn(T0 + 950));
  EXPECT_EQ("", d.turn(T0 + 950 + 899));  // counted from the turn it ran in
  EXPECT_EQ("heartbeat", d.turn(T0 + 1850));
  // Clock set back an hour: 900 real seconds later it reads an hour less,
  // and the heartbeat waits that hour longer.
  EXPECT_EQ("", d.turn(T0 + 1850 + 900 - 3600));
  EXPECT_EQ("", d.turn(T0 + 1850 + 899));
  EXPECT_EQ("heartbeat", d.turn(T0 + 1850 + 900));
  // Clock set forward by a week: every overdue job runs in the next turn, once.
  EXPECT_EQ("heartbeat quick full update", d.turn(T0 + 8 * 86400));
  EXPECT_EQ("", d.turn(T0 + 8 * 86400 + 1));
}

TEST(DaemonSchedule, ABusyWorkerLeavesItsJobsDueUntilItIsFree) {
  Driver d(T0);
  d.one_at_a_time = true;
  // Seven days on: the quick scan starts first; the full scan waits for the
  // scan worker, the update check for the heartbeat.
  EXPECT_EQ("heartbeat quick", d.turn(T0 + 604800));
  EXPECT_EQ("full update", d.turn(T0 + 604801));
  EXPECT_EQ("", d.turn(T0 + 604802));
  // A scan that outlasts its interval: the next one starts once the worker
  // is free, not at every turn meanwhile, and its interval counts from then.
  d.one_at_a_time = false;
  d.exchanges_busy = true;  // keeps the exchanges out of the picture
  d.scans_busy = true;
  EXPECT_EQ("", d.turn(T0 + 604801 + 21600));
  EXPECT_EQ("", d.turn(T0 + 604801 + 30000));
  d.scans_busy = false;
  EXPECT_EQ("quick", d.turn(T0 + 604801 + 30001));
  EXPECT_EQ("", d.turn(T0 + 604801 + 30001 + 21599));
  EXPECT_EQ("quick", d.turn(T0 + 604801 + 30001 + 21600));
}

}  // namespace
