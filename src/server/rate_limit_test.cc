#include "server/rate_limit.h"

#include <gtest/gtest.h>

namespace {

// 60 a minute is one a second, with a burst of 2; at most two keys are
// kept apart.
TEST(RateLimiter, BurstsRefillAndABoundedTable) {
  RateLimiter r(60, 2, 2);
  EXPECT_EQ(0, r.take("a", 0));
  EXPECT_EQ(0, r.take("a", 0));
  EXPECT_EQ(1, r.take("a", 0));      // the burst is spent: a second to wait
  EXPECT_EQ(0, r.take("a", 1000));   // one came back
  EXPECT_EQ(1, r.take("a", 1500));
  EXPECT_EQ(0, r.take("b", 1500));   // another key has its own
  // The table is full: a third key shares one bucket with every other
  // newcomer, so the limit still holds for them.
  EXPECT_EQ(0, r.take("c", 1500));
  EXPECT_EQ(0, r.take("d", 1500));
  EXPECT_GE(r.take("e", 1500), 1);
  // Keys whose burst is back are forgotten to make room.
  EXPECT_EQ(0, r.take("f", 60000));
  EXPECT_EQ(0, r.take("f", 60000));
  EXPECT_GE(r.take("f", 60000), 1);

  RateLimiter off(0, 0);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(0, off.take("a", 0));
  // A slow rate says how long to wait, in whole seconds.
  RateLimiter slow(2, 1);
  EXPECT_EQ(0, slow.take("a", 0));
  EXPECT_EQ(30, slow.take("a", 0));
}

}  // namespace
