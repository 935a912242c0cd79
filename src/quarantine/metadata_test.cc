#include "quarantine/metadata.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The metadata text: escaping and parsing (pure).

TEST(QuarantineMeta, EscapeAndDecode) {
  struct Case {
    std::string raw, written;
  };
  const Case cases[] = {
      {"/tmp/plain name.exe", "/tmp/plain name.exe"},      // unchanged without control bytes
      {"x\noriginal_path=/etc/cron.d/job", "x\\x0aoriginal_path=/etc/cron.d/job"},
      {"a\rb\tc\x7f", "a\\x0db\\x09c\\x7f"},
      {"back\\slash", "back\\x5cslash"},                 // so a written \x0a stays literal
      {"caf\xc3\xa9", "caf\xc3\xa9"},                    // UTF-8 stays as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(c.written, quarantine_meta_escape(c.raw));
    EXPECT_EQ(c.raw, quarantine_meta_decode(c.written));
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string written = quarantine_meta_escape(all);
  EXPECT_EQ(std::string::npos, written.find_first_of("\r\n"));
  EXPECT_EQ(all, quarantine_meta_decode(written));
  // Malformed escapes from a hand-edited file stay as they stand.
  EXPECT_EQ("\\x4", quarantine_meta_decode("\\x4"));
  EXPECT_EQ("\\xzz", quarantine_meta_decode("\\xzz"));
  EXPECT_EQ("A", quarantine_meta_decode("\\x41"));
}

TEST(QuarantineMeta, Parse) {
  QuarantineMeta m = quarantine_meta_parse(
      "original_path=/a\ndate=D1\nnoise=1\noriginal_path=/b\r\nthreat=T\rjunk\ndate=D2\nsize=12\nsha256=ab\n"
      "mode=0755\nuid=1\ngid=2\natime=3.000000004\nmtime=5.000000006");
  EXPECT_EQ("/b", m.original_path.value_or("-"));  // last wins, CR ends the value
  EXPECT_EQ("D2", m.date.value_or("-"));           // no final newline needed
  EXPECT_EQ("T", m.threat.value_or("-"));
  EXPECT_EQ("12", m.size.value_or("-"));
  EXPECT_EQ("ab", m.sha256.value_or("-"));
  EXPECT_EQ("0755", m.mode.value_or("-"));
  EXPECT_EQ("1", m.uid.value_or("-"));
  EXPECT_EQ("2", m.gid.value_or("-"));
  EXPECT_EQ("3.000000004", m.atime.value_or("-"));
  EXPECT_EQ("5.000000006", m.mtime.value_or("-"));
  QuarantineMeta none = quarantine_meta_parse(" original_path=/x\nDATE=x\n");
  EXPECT_FALSE(none.original_path || none.date || none.threat || none.size);
  EXPECT_EQ("", quarantine_meta_parse("original_path=\n").original_path.value_or("-"));
}

}  // namespace
