#include "cloud/update.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/update_install.h"
#include "cloud/update_manifest.h"
#include "state/config.h"
#include "test_util.h"

TEST(UpdateVersion, AgainstOwnVersion) {
  struct Case {
    const char* version;
    int want;  // sign of the comparison with "1.14.0"
  };
  const Case cases[] = {
      {"1.14", 0},          // missing parts are 0
      {"1.14.0.0", 0},      // four parts, all equal
      {"1.14.0", 0},
      {"1.14.0.1", 1},      // the fourth part decides
      {"1.15.0-beta", 1},   // reading stops at "-beta": 1.15.0.0
      {"2", 1},
      {"1.9.9", -1},        // numbers, not text: 9 < 14
      {"v2.0", -1},         // a leading letter reads as 0.0.0.0
      {"", -1},
      {"1.14.0.-1", -1},    // a sign is part of a number
      {"1..15", -1},        // stops at the empty part: 1.0.0.0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    int got = update_version_cmp(c.version, "1.14.0");
    EXPECT_EQ(c.want, (got > 0) - (got < 0));
  }
}

TEST(UpdateVersion, ParsesLikeFourIntegers) {
  struct Case {
    const char* text;
    EngineVersion want;
  };
  const Case cases[] = {
      {"1.15.0-beta", {{1, 15, 0, 0}}},
      {"1.2.3.4.5", {{1, 2, 3, 4}}},          // a fifth part is ignored
      {" 1. 2", {{1, 2, 0, 0}}},               // a number may follow white space...
      {"1 .2", {{1, 0, 0, 0}}},                // ...but the dot must follow the number
      {"+3.-4", {{3, -4, 0, 0}}},
      {"2147483647.-2147483648", {{INT_MAX, INT_MIN, 0, 0}}},
      {"99999999999.1", {{INT_MAX, 1, 0, 0}, false}},  // saturates instead of wrapping, and says so
      {"-99999999999", {{INT_MIN, 0, 0, 0}, false}},
      {"1.2.3.2147483648", {{1, 2, 3, INT_MAX}, false}},
      {"1.x.3", {{1, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EngineVersion v = update_parse_version(c.text);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.want.part[i], v.part[i]) << "part " << i;
    EXPECT_EQ(c.want.in_range, v.in_range);
  }
}

TEST(UpdateManifest, MembersAndTheirLimits) {
  std::string long_url(600, 'u');
  std::string text = R"({"sigs_version": 42, "sigs_url":"/s.db", "sigs_sha256":"AB",)"
                     R"( "version":"1.15.0-some-very-long-suffix-text", "exe_url":")" +
                     long_url + R"(", "exe_sha256":"cd"})";
  UpdateManifest m = update_read_manifest(text.c_str());
  EXPECT_EQ(42, m.sigs_version);
  EXPECT_STREQ("/s.db", m.sigs_url);
  EXPECT_STREQ("AB", m.sigs_sha256);
  EXPECT_STREQ("1.15.0-some-very-long-suffix-te", m.version);  // 31 bytes kept
  EXPECT_EQ(long_url.substr(0, 511), m.exe_url);
  EXPECT_STREQ("cd", m.exe_sha256);

  // Absent members are empty; a quoted version number is no number.
  m = update_read_manifest(R"({"sigs_version":"7","sigs_url":3})");
  EXPECT_EQ(0, m.sigs_version);
  EXPECT_STREQ("", m.sigs_url);
  EXPECT_STREQ("", m.version);
  m = update_read_manifest("<html>404 Not Found</html>");
  EXPECT_EQ(0, m.sigs_version);
  EXPECT_STREQ("", m.exe_sha256);

  // The rules' members, first in the text, leave the others read as an
  // agent that knows none of them reads them ("rules_version" is not
  // "version").
  text = R"({"rules_version":3,"rules_url":"/updates/rules-3.tar.gz","rules_sha256":"ef","rules_size":10,)"
         R"("sigs_version":2,"sigs_url":"/s.db","sigs_sha256":"AB","version":"1.15.0","exe_url":"/e",)"
         R"("exe_sha256":"cd","sigs_size":5,"exe_size":6,"serial":1,"expires":2,"platform":"linux"})";
  m = update_read_manifest(text.c_str());
  EXPECT_EQ(nullptr, m.invalid);
  EXPECT_EQ(3, m.rules_version);
  EXPECT_STREQ("/updates/rules-3.tar.gz", m.rules_url);
  EXPECT_STREQ("ef", m.rules_sha256);
  EXPECT_EQ(2, m.sigs_version);
  EXPECT_STREQ("1.15.0", m.version);
  EXPECT_STREQ("/e", m.exe_url);
  const SignedMembers sm = update_read_signed(text.c_str(), m);
  EXPECT_EQ(nullptr, sm.fault);
  EXPECT_EQ(10, sm.rules_size);
  EXPECT_EQ(5, sm.sigs_size);
  text = R"({"rules_url":"/r","serial":1,"expires":2,"platform":"linux"})";
  EXPECT_STREQ("rules_size missing", update_read_signed(text.c_str(), update_read_manifest(text.c_str())).fault);
}

// A number the agent cannot compare makes the manifest invalid rather than
// being read as the largest value (which would stop later updates for good).
TEST(UpdateManifest, NumbersBeyondRangeMakeItInvalid) {
  struct Case {
    const char* text;
    const char* invalid;  // nullptr: valid
  };
  const Case cases[] = {
      {R"({"sigs_version":9223372036854775807,"version":"2147483647.1"})", nullptr},
      {R"({"sigs_version":-9223372036854775808})", nullptr},
      {R"({"sigs_version":99999999999999999999})", "sigs_version"},
      {R"({"sigs_version":9223372036854775808})", "sigs_version"},
      {R"({"sigs_version":-9223372036854775809})", "sigs_version"},
      {R"({"version":"1.14.99999999999"})", "version"},
      {R"({"version":"-2147483649"})", "version"},
      {R"({"sigs_version":99999999999999999999,"version":"1.99999999999"})", "sigs_version"},
      {R"({"rules_version":9223372036854775808})", "rules_version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UpdateManifest m = update_read_manifest(c.text);
    if (c.invalid == nullptr) EXPECT_EQ(nullptr, m.invalid);
    else EXPECT_STREQ(c.invalid, m.invalid);
  }
}

TEST(UpdateUnpackLimit, SettingOrFourTimesThePackage) {
  testutil::AgentBase base;
  struct Case {
    const char* setting;
    std::uint64_t package, want;
  };
  const std::uint64_t MiB = std::uint64_t{1} << 20;
  const Case cases[] = {
      {"", 10 * MiB, 40 * MiB},
      {"", 1000, MiB},                          // a floor for tiny packages (tar pads to 10 KiB)
      {"", 300 * MiB, 1024 * MiB},              // at most 1 GiB
      {"", std::uint64_t{1} << 62, 1024 * MiB}, // no overflow
      {"2048", 10 * MiB, 2048 * MiB},           // the administrator's choice
      {"0", 10 * MiB, 40 * MiB},
      {"-5", 10 * MiB, 40 * MiB},
      {"12x", 10 * MiB, 40 * MiB},
      {"99999999999999999999", 10 * MiB, 40 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_EQ(0, cfg_set("update_unpack_max_mb", c.setting));
    EXPECT_EQ(c.want, update_unpack_limit(c.package));
  }
}

// The trusted keys: a root-owned file nobody else may write, two keys at
// most; anything doubtful refuses the file whole.
TEST(UpdateKeys, FileRules) {
  testutil::AgentBase base;
  const std::string path = base.str() + "/etc/update-keys";
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    std::optional<SignPrivateKey> key = sign_generate_key();
    ASSERT_TRUE(key);
    std::optional<SignPublicKey> pub = sign_public_key(*key);
    ASSERT_TRUE(pub);
    lines.push_back(sign_format_key_line(*pub));
  }
  struct Case {
    const char* name;
    std::string text;  // "" with `link`: a symbolic link
    mode_t mode;
    int want;          // keys read, or -1 for refused
    std::string why = "";
    bool link = false;
  };
  const std::vector<Case> cases = {
      {"current and next, with comments", "# current\n" + lines[0] + "\n\n# next\n" + lines[1] + "\r\n", 0644, 2},
      {"one, no final line feed", lines[0], 0600, 1},
      {"only comments", "# none yet\n", 0644, 0},
      {"three keys", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", 0644, -1, "more than 2 keys"},
      {"a bad line", lines[0] + "\n" + lines[1].substr(0, 30) + "\n", 0644, -1, "line 2: malformed key"},
      {"a blank before a key", " " + lines[0] + "\n", 0644, -1, "line 1: not an ed25519 key"},
      {"writable by the group", lines[0] + "\n", 0664, -1, "writable by others"},
      {"writable by anyone", lines[0] + "\n", 0646, -1, "writable by others"},
      {"a link", lines[0] + "\n", 0644, -1, "a symbolic link", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".target");
    testutil::write_file(c.link ? path + ".target" : path, c.text);
    ::chmod((c.link ? path + ".target" : path).c_str(), c.mode);
    if (c.link) {
      ASSERT_EQ(0, ::symlink((path + ".target").c_str(), path.c_str()));
    }
    std::vector<SignPublicKey> keys;
    std::string why;
    EXPECT_EQ(c.want < 0 ? -1 : 0, update_load_keys(&keys, &why));
    EXPECT_EQ(c.want < 0 ? 0u : static_cast<std::size_t>(c.want), keys.size());
    EXPECT_EQ(c.why, why);
  }
  std::filesystem::remove(path);
  std::vector<SignPublicKey> keys;
  std::string why;
  EXPECT_EQ(0, update_load_keys(&keys, &why));  // no file: no keys, updates unsigned
  EXPECT_TRUE(keys.empty());

  if (::geteuid() == 0) {  // someone else's file
    testutil::write_file(path, lines[0] + "\n");
    ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
    EXPECT_EQ(-1, update_load_keys(&keys, &why));
    EXPECT_EQ("not owned by root", why);
  }
}

TEST(UpdateDownloadUrl, PathJoinsBaseOtherwiseWholeUrl) {
  struct Case {
    const char* base;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"https://m.example/agent", "/files/sigs.db", "https://m.example/agent/files/sigs.db"},
      {"https://m.example/agent", "https://cdn.example/sigs.db", "https://cdn.example/sigs.db"},
      {"https://m.example", "files/sigs.db", "files/sigs.db"},  // no slash: a whole URL
      {"https://m.example", "//cdn.example/x", "https://m.example//cdn.example/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    char out[1024];
    update_download_url(c.base, c.value, out, sizeof out);
    EXPECT_STREQ(c.want, out);
  }
  std::string base(1000, 'b'), path = "/" + std::string(100, 'p');
  char out[1024];
  update_download_url(base.c_str(), path.c_str(), out, sizeof out);
  EXPECT_EQ((base + path).substr(0, 1023), out);  // cut, never overrun
}

TEST(UpdateDigest, LetterCaseOnlyIsIgnored) {
  const char* hex = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
  EXPECT_TRUE(update_digest_matches(hex, hex));
  EXPECT_TRUE(update_digest_matches(hex, "275A021BBFB6489E54D471899F7DB9D1663FC695EC2FE2A2C4538AABF651FD0F"));
  EXPECT_FALSE(update_digest_matches(hex, (std::string(hex) + " ").c_str()));   // trailing blank
  EXPECT_FALSE(update_digest_matches(hex, std::string(hex, 63).c_str()));      // one digit short
  EXPECT_FALSE(update_digest_matches(hex, ""));
}
