#include "server/ops.h"

#include <gtest/gtest.h>

#include "cloud/policy.h"

namespace {

// Every front end reads numbers and durations through one parser: these
// are the answers the commands, the console's forms and the API all get.
TEST(Ops, NumbersAndDurationsHaveOneSyntax) {
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"never", 0},
      {"7d", 7 * 86400},
      {"12h", 12 * 3600},
      {"30m", 1800},
      {"45s", 45},
      {"3600", 3600},  // plain seconds
      {"36500d", kMaxDurationSeconds},
      {"36501d", std::nullopt},  // past a century
      {"876001h", std::nullopt},
      {"106751991167300d", std::nullopt},  // would overflow a time
      {"9999999999999999", std::nullopt},  // too many digits
      {"0d", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"d", std::nullopt},
      {"-1d", std::nullopt},
      {"+1d", std::nullopt},
      {"1w", std::nullopt},
      {"1.5h", std::nullopt},
      {" 1d", std::nullopt},
      {"Never", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.seconds, duration_seconds(c.text)) << '"' << c.text << '"';

  // Counts, ids and limits: digits only, 15 at most.
  EXPECT_EQ(0, whole_number("0"));
  EXPECT_EQ(7, whole_number("007"));
  EXPECT_EQ(999999999999999, whole_number("999999999999999"));
  for (const char* bad : {"", "1000000000000000", "-1", "+1", "1 ", "0x10", "1e3"})
    EXPECT_EQ(std::nullopt, whole_number(bad)) << '"' << bad << '"';
}

// A group's numbers are bounded once; the quick-scan interval as the agent
// bounds what it is sent, so a policy the server takes is one the agent
// applies as it is.
TEST(Ops, PolicyLimitsBoundEachNumberOnce) {
  const struct {
    const char* name;
    std::int64_t value;
    bool taken;
  } cases[] = {
      {"scan_hours", 0, false},
      {"scan_hours", 1, true},
      {"scan_hours", POLICY_MAX_SCAN_HOURS, true},
      {"scan_hours", POLICY_MAX_SCAN_HOURS + 1, false},
      {"missing_days", -1, false},
      {"missing_days", 0, true},
      {"missing_days", kMaxPolicyDays, true},
      {"expire_days", kMaxPolicyDays + 1, false},
      {"expire_days", 0, true},
  };
  for (const auto& c : cases) {
    const PolicyLimit* l = policy_limit(c.name);
    ASSERT_NE(nullptr, l) << c.name;
    GroupChange g;
    EXPECT_EQ(c.taken, set_policy_number(*l, c.value, &g)) << c.name << " " << c.value;
    EXPECT_EQ(c.taken, (g.*l->member).has_value()) << c.name;
    if (c.taken) {
      EXPECT_EQ(c.value, *(g.*l->member));
      // What it sets is what the agent keeps.
      if (std::string(c.name) == "scan_hours") {
        EXPECT_EQ(c.value, policy_scan_hours(c.value));
      }
    }
  }
  EXPECT_EQ(nullptr, policy_limit("realtime"));
  EXPECT_EQ(nullptr, policy_limit(""));
  EXPECT_EQ("wants a number from 1 to 596523", policy_range_text(*policy_limit("scan_hours")));
  EXPECT_EQ("wants a number from 0 to 36500", policy_range_text(*policy_limit("expire_days")));
}

TEST(Ops, EnrolmentStateAndCounts) {
  const std::int64_t now = 1000;
  Enrolment e;
  EXPECT_STREQ("active", enrolment_state(e, now));
  e.expires_at = now + 1;
  EXPECT_STREQ("active", enrolment_state(e, now));
  e.max_uses = 2;
  e.uses = 2;
  EXPECT_STREQ("used up", enrolment_state(e, now));
  e.expires_at = now;
  EXPECT_STREQ("expired", enrolment_state(e, now));
  e.revoked = true;
  EXPECT_STREQ("revoked", enrolment_state(e, now));

  EXPECT_EQ("0", count_text(0));
  EXPECT_EQ("999", count_text(999));
  EXPECT_EQ("1,000", count_text(1000));
  EXPECT_EQ("-1,234,567", count_text(-1234567));
}

}  // namespace
