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

// Drives the schedule with invented times and records which jobs ran.
struct Driver {
  DaemonSchedule s;
  int scan_hours = 6;
  std::vector<std::string> ran;
  int update_result = 0;
  int hours_after_heartbeat = 0;  // non-zero: the heartbeat's reply sets this interval

  explicit Driver(std::int64_t start) { schedule_start(s, start); }
  std::string turn(std::int64_t now) {
    ran.clear();
    int restart = schedule_turn(s, now, scan_hours, [this](DaemonJob j) {
      ran.push_back(job_name(j));
      if (j == JOB_HEARTBEAT && hours_after_heartbeat != 0) scan_hours = hours_after_heartbeat;
      return j == JOB_UPDATE_CHECK ? update_result : 0;
    });
    std::string out;
    for (const auto& r : ran) out += (out.empty() ? "" : " ") + r;
    return restart ? out + " restart" : out;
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

TEST(DaemonSchedule, HeartbeatChangesTheQuickIntervalInTheSameTurn) {
  Driver d(T0);
  d.hours_after_heartbeat = 1;  // the reply's policy: a quick scan every hour
  EXPECT_EQ("heartbeat quick", d.turn(T0 + 3600));
  EXPECT_EQ("heartbeat", d.turn(T0 + 3600 + 3599));
  EXPECT_EQ("quick", d.turn(T0 + 3600 + 3600));
}

TEST(DaemonSchedule, EngineUpdateStopsTheTurnForARestart) {
  Driver d(T0);
  d.update_result = 1;
  EXPECT_EQ("heartbeat quick update restart", d.turn(T0 + 21600));
  d.update_result = 0;
  EXPECT_EQ("update", d.turn(T0 + 21601));  // its stamp was not advanced
}

TEST(DaemonSchedule, ScanHoursFromStoredText) {
  struct Case {
    const char* text;
    int want;
  };
  const Case cases[] = {
      {"12", 12},
      {"  +3", 3},            // leading blanks and a sign
      {"8h", 8},              // reading stops at the first non-digit
      {"0", 6},               // not above 0: the heartbeat's rule
      {"-5", 6},
      {"abc", 6},             // no digits
      {"99999999999999", 2147483647},  // clamped, never wrapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, scan_hours_from_text(c.text));
  }
}

}  // namespace
