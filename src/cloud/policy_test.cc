#include "cloud/policy.h"

#include <gtest/gtest.h>

#include "state/config.h"
#include "test_util.h"

namespace {

TEST(Policy, ReadFromAReply) {
  struct Case {
    const char* reply;
    bool realtime;
    int hours;
  };
  const Case cases[] = {
      {R"({"ok":true})", true, 6},  // no policy members: defaults
      {R"({"ok":true,"policy_realtime":false,"policy_scan_hours":12})", false, 12},
      {R"({"ok":true,"note":"policy_realtime"})", false, 6},  // mentioned, so not defaulted
      {R"({"ok":true,"policy_scan_hours":596523})", true, 596523},
      {R"({"ok":true,"policy_scan_hours":596524})", true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ServerPolicy p = policy_from_reply(c.reply);
    EXPECT_EQ(c.realtime, p.realtime);
    EXPECT_EQ(c.hours, p.scan_hours);
  }
}

// What a server sent last is stored and read back at the next start, under
// the same bounds as the server's own values.
TEST(Policy, StoredAndReadBack) {
  testutil::AgentBase base;
  cfg_load();
  const ServerPolicy fallback{true, 6};
  ServerPolicy p = policy_stored(fallback);
  EXPECT_TRUE(p.realtime);  // nothing stored: the fallback
  EXPECT_EQ(6, p.scan_hours);

  policy_store(ServerPolicy{false, 12});
  p = policy_stored(fallback);
  EXPECT_FALSE(p.realtime);
  EXPECT_EQ(12, p.scan_hours);

  struct Case {
    const char* realtime;
    const char* hours;
    bool want_realtime;
    int want_hours;
  };
  const Case cases[] = {
      {"1", "  +3", true, 3},   // leading blanks and a sign
      {"0", "8h", false, 8},    // reading stops at the first non-digit
      {"", "0", true, 6},       // not above 0: the server's rule
      {"yes", "-5", true, 6},
      {"0", "abc", false, 6},   // no digits
      {"1", "99999999999999", true, 6},  // beyond the bound, never wrapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    cfg_set("realtime", c.realtime);
    cfg_set("scan_hours", c.hours);
    p = policy_stored(fallback);
    EXPECT_EQ(c.want_realtime, p.realtime);
    EXPECT_EQ(c.want_hours, p.scan_hours);
  }
}

}  // namespace
