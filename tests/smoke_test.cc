/*
 * Checks that the agent's --version run exits zero with this exact banner.
 */
#include "test_util.h"
TEST(Smoke, Version) {
  auto r = testutil::run_agent({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Halvern 1.14.0 (linux)\n", r.out);
}
