#include "core/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, IllFormedPartsBecomeOneReplacementEach) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, clean;
  } const cases[] = {
      {"plain \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xff\xfe", r + r},
      {"/\xc0\xaf", "/" + r + r},               // overlong "/"
      {"\xed\xa0\x80\xed\xb0\x80", r + r + r + r + r + r},  // CESU-8 surrogate pair
      {"\xe2\x82!", r + "!"},                   // cut short: one for the whole start
      {"\xf4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},  // well-formed; callers that refuse NUL do so
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clean);
    EXPECT_EQ(c.clean, utf8_clean(c.in));
    EXPECT_TRUE(utf8_valid(utf8_clean(c.in)));
    EXPECT_EQ(c.in == c.clean, utf8_valid(c.in));
  }
}

TEST(Utf8, TerminalTextEscapesControlsAndBytesOfNamesThatAreNotUtf8) {
  struct Case {
    std::string in, shown;
  } const cases[] = {
      {"web-1 caf\xc3\xa9", "web-1 caf\xc3\xa9"},
      {"a\x1b[2J\tb\x7f", "a\\x1b[2J\\x09b\\x7f"},
      {"csi\xc2\x9b" "2J next\xc2\x85", "csi\\xc2\\x9b2J next\\xc2\\x85"},  // C1 controls
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                                    // just past them
      {"bad\xff\xc3\xa9", "bad\\xff\\xc3\\xa9"},                           // not UTF-8: every high byte
  };
  for (const Case& c : cases) EXPECT_EQ(c.shown, terminal_text(c.in));
}

}  // namespace
