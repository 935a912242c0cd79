#include "cloud/json.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// One row per reading rule; `str` is the expected json_get_str result
// (nullptr: not found), `b` and `l` those of json_get_bool and json_get_long.
struct ReadCase {
  const char* text;
  const char* key;
  const char* str;
  int b;
  std::int64_t l;
};

const ReadCase kReadCases[] = {
    // The first occurrence is a value followed by a comma, not a colon.
    {R"({"note":"ok","ok":true})", "ok", nullptr, 1, 0},
    // Nesting is ignored: the first candidate wins.
    {R"({"policy":{"ok":false},"ok":true})", "ok", nullptr, 0, 0},
    // The quotes are part of the pattern: okay is not ok.
    {R"({"okay":true})", "ok", nullptr, 0, 0},
    // Spaces and tabs around the colon are blanks ...
    {"{\"ok\" :\ttrue}", "ok", nullptr, 1, 0},
    {"{\"n\" \t: \t 42}", "n", nullptr, 1, 42},
    // ... line breaks are not, so the key counts as absent.
    {"{\"ok\"\n: true}", "ok", nullptr, 0, 0},
    {"{\"ok\"\r: true}", "ok", nullptr, 0, 0},
    // json_get_str passes over non-string values; the others take the first.
    {R"({"a":{"version":3},"version":"1.2"})", "version", "1.2", 1, 3},
    // Quoted values: numbers for bool, nothing for long.
    {R"({"n":"12"})", "n", "12", 1, 0},
    {R"({"ok":"1"})", "ok", "1", 1, 0},
    {R"({"ok":"0"})", "ok", "0", 0, 0},
    {R"({"ok":"true"})", "ok", "true", 0, 0},
    {R"({"ok":"yes"})", "ok", "yes", 0, 0},
    {R"({"ok":""})", "ok", "", 0, 0},
    {R"({"ok":" 7"})", "ok", " 7", 1, 0},
    // Bare literals and numbers.
    {R"({"ok":true})", "ok", nullptr, 1, 0},
    {R"({"ok":trueish})", "ok", nullptr, 1, 0},
    {R"({"ok":false})", "ok", nullptr, 0, 0},
    {R"({"ok":null})", "ok", nullptr, 0, 0},
    {R"({"ok":2})", "ok", nullptr, 1, 2},
    {R"({"ok":-1})", "ok", nullptr, 1, -1},
    {R"({"ok":0})", "ok", nullptr, 0, 0},
    {R"({"x":1})", "ok", nullptr, 0, 0},
    {"", "ok", nullptr, 0, 0},
    // Integer conversion: stops at the first non-digit, one sign, saturates.
    {R"({"h":6.5})", "h", nullptr, 1, 6},
    {R"({"h":0x10})", "h", nullptr, 0, 0},
    {R"({"h":+12})", "h", nullptr, 1, 12},
    {"{\"h\":\n 9}", "h", nullptr, 1, 9},  // leading white space after the blanks
    {R"({"h":99999999999999999999})", "h", nullptr, 1, INT64_MAX},
    {R"({"h":-99999999999999999999})", "h", nullptr, 1, INT64_MIN},
    {R"({"h":--1})", "h", nullptr, 0, 0},
    // String decoding: the escape table, no \u decoding, stop at the quote.
    {R"({"s":"a\"b"})", "s", "a\"b", 0, 0},
    {R"({"s":"a\\b"})", "s", "a\\b", 0, 0},
    {R"({"s":"a\/b\bc"})", "s", "a/bbc", 0, 0},
    {R"({"s":"a\u00e9"})", "s", "au00e9", 0, 0},
    {R"({"s":"l1\nl2\r\t"})", "s", "l1\nl2\r\t", 0, 0},
    {R"({"s":"ab)", "s", "ab", 0, 0},                 // unterminated: up to the end
    {"{\"s\":\"ab\\", "s", "ab\\", 0, 0},            // a final backslash is kept
    {"{\"s\":\"\xc3\xa9\xff\"}", "s", "\xc3\xa9\xff", 0, 0},  // bytes pass unchanged
    {R"({"s":"1","s":"2"})", "s", "1", 1, 0},
    // A key shows up inside a value first; the value after it has no colon.
    {R"({"m":"\"id\" is","id":"x"})", "id", "x", 0, 0},
    {R"({"id" : "x"})", "id", "x", 0, 0},
    // Empty key.
    {R"({"":"e"})", "", "e", 0, 0},
};

TEST(JsonRead, ReadersTable) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(testing::Message() << "text=" << c.text << " key=" << c.key);
    char dst[64];
    std::memset(dst, 'Z', sizeof dst);
    dst[sizeof dst - 1] = '\0';
    int found = json_get_str(c.text, c.key, dst, sizeof dst);
    if (c.str == nullptr) {
      EXPECT_EQ(0, found);
      EXPECT_EQ(std::string(63, 'Z'), dst) << "left untouched";
    } else {
      EXPECT_EQ(1, found);
      EXPECT_EQ(std::string(c.str), dst);
    }
    EXPECT_EQ(c.b, json_get_bool(c.text, c.key));
    EXPECT_EQ(c.l, json_get_long(c.text, c.key));
  }
}

TEST(JsonRead, StringIsCutToBuffer) {
  std::string text = "{\"s\":\"" + std::string(100, 'v') + "\"}";
  char dst[64];
  EXPECT_EQ(1, json_get_str(text.c_str(), "s", dst, sizeof dst));
  EXPECT_EQ(std::string(63, 'v'), dst);
  // An escape straddling the cut still yields one byte, never two halves.
  char two[2];
  EXPECT_EQ(1, json_get_str(R"({"s":"\nx"})", "s", two, sizeof two));
  EXPECT_STREQ("\n", two);
  // A quoted flag longer than its 31-byte scratch reads only its head.
  std::string flag = "{\"ok\":\"" + std::string(31, '0') + "1\"}";
  EXPECT_EQ(0, json_get_bool(flag.c_str(), "ok"));
}

TEST(JsonRead, OverlongKeyIsCutAndLosesClosingQuote) {
  std::string key(200, 'k');
  // The pattern holds a quote and 158 key bytes, and no closing quote.
  std::string cut = "{\"" + std::string(158, 'k') + ":5}";
  EXPECT_EQ(5, json_get_long(cut.c_str(), key.c_str()));
  std::string whole = "{\"" + key + "\":5}";
  EXPECT_EQ(0, json_get_long(whole.c_str(), key.c_str()));
}

struct EscapeCase {
  std::string src;
  std::size_t size;
  std::string want;
};

TEST(JsonEscape, EscapeTable) {
  const EscapeCase cases[] = {
      {"", 256, ""},
      {"\ta\"", 256, "\\ta\\\""},
      {"\x01", 256, "\\u0001"},
      {"\x1b\x1f", 256, "\\u001b\\u001f"},
      {"a\\b\nc\rd", 256, "a\\\\b\\nc\\rd"},
      {"/\x7f\x80\xff", 256, "/\x7f\x80\xff"},  // not escaped
      {std::string(300, 'p'), 256, std::string(250, 'p')},  // 250 + 6 is not < 256
      {std::string(10, 'p'), 7, "p"},
      {"\x01\x01", 12, "\\u0001"},          // the second escape would not fit
      {"\x01\x01", 13, "\\u0001\\u0001"},
      {"ab\"", 9, "ab\\\""},
      {std::string(5, '"'), 11, "\\\"\\\"\\\""},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "src=" << c.src << " size=" << c.size);
    std::string dst(c.size + 8, 'Z');
    json_escape(c.src.c_str(), dst.data(), c.size);
    EXPECT_EQ(c.want, dst.c_str());
    EXPECT_EQ(std::string(8, 'Z'), dst.substr(c.size)) << "wrote past size";
  }
}

TEST(JsonEscape, EscapedTextReadsBackAsTheOriginal) {
  // Every byte that has a two-byte escape or none (\u is not decoded).
  std::string all = "\t\n\r";
  for (int c = 0x20; c < 256; ++c) all.push_back(static_cast<char>(c));
  char esc[2048];
  json_escape(all.c_str(), esc, sizeof esc);
  std::string text = std::string("{\"v\":\"") + esc + "\"}";
  char back[512];
  ASSERT_EQ(1, json_get_str(text.c_str(), "v", back, sizeof back));
  EXPECT_EQ(all, back);
}

TEST(JsonWriter, Utf8ValidityAndQuoting) {
  struct Case {
    std::string in;
    bool valid;
    std::string quoted;  // json_quote's result
  };
  const Case cases[] = {
      {"", true, "\"\""},
      {"plain/path.com", true, "\"plain/path.com\""},
      {"q\"b\\", true, R"("q\"b\\")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), true, R"("\u0000\u0001\u001b\u001f\u007f")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xf4\x8f\xbf\xbf", true, "\"\xf4\x8f\xbf\xbf\""},   // U+10FFFF, the last
      {"\xed\x9f\xbf", true, "\"\xed\x9f\xbf\""},           // U+D7FF, just below the surrogates
      // Not UTF-8: each ill-formed part becomes one U+FFFD: a sequence cut
      // short as a whole, anything else byte by byte.
      {"a\xff", false, "\"a\xef\xbf\xbd\""},
      {"\xc0\xaf", false, "\"\xef\xbf\xbd\xef\xbf\xbd\""},   // overlong "/"
      {"\xe0\x80\xaf", false, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", false, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xf4\x90\x80\x80", false, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
      {"\xe2\x82", false, "\"\xef\xbf\xbd\""},   // cut short
      {"\xe2\x82\n", false, "\"\xef\xbf\xbd\\n\""},
      {"\xf0\x9f\x98", false, "\"\xef\xbf\xbd\""},
      {"\xf0\x9f\x98!", false, "\"\xef\xbf\xbd!\""},
      {"\x80", false, "\"\xef\xbf\xbd\""},                   // a lone continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(c.valid, utf8_valid(c.in));
    EXPECT_EQ(c.quoted, json_quote(c.in));
  }
}

TEST(JsonWriter, Base64AndObjects) {
  // The test vectors of RFC 4648.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, want] : vectors) EXPECT_EQ(want, base64_encode(in));
  EXPECT_EQ("/+8=", base64_encode("\xff\xef"));

  EXPECT_EQ("{}", JsonObject().str());
  EXPECT_EQ(R"({"a":"x","b":-7,"c":true,"d":null,"e":null,"f":[1],"g":"y"})",
            JsonObject()
                .text("a", "x")
                .number("b", -7)
                .boolean("c", true)
                .null("d")
                .text_or_null("e", "")
                .raw("f", "[1]")
                .text_or_null("g", "y")
                .str());
  // Bytes that are not UTF-8 come with their exact form beside them.
  EXPECT_EQ("{\"path\":\"/t/\xef\xbf\xbd\",\"path_b64\":\"L3Qv/w==\"}", JsonObject().text("path", "/t/\xff").str());
}

}  // namespace

TEST(JsonRead, IntegerOutOfRangeIsSaidSo) {
  struct Case {
    const char* text;
    int found;
    std::int64_t value;
  };
  const Case cases[] = {
      {R"({"n": 42})", 1, 42},
      {R"({"n":-9223372036854775808})", 1, INT64_MIN},
      {R"({"n":9223372036854775807})", 1, INT64_MAX},
      {R"({"n":9223372036854775808})", -1, 0},
      {R"({"n":-99999999999999999999})", -1, 0},
      {R"({"n":"7"})", 0, 0},
      {R"({"m":7})", 0, 0},
      {R"({"n":x})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t v = 5;
    EXPECT_EQ(c.found, json_get_int(c.text, "n", &v));
    EXPECT_EQ(c.value, v);
  }
}

// The reader of an array of flat objects (the commands of a heartbeat
// reply): what it takes, and every shape it refuses whole.
TEST(JsonObjects, ReadsFlatObjectsAndRefusesAnythingElse) {
  const char* good =
      R"({"ok":true,"commands":[{"id":7,"type":"scan","args":"/tmp/a \"b\"\\c\u00e9\ud83d\ude00","expires_at":9},)"
      R"( {"id":8,"type":"status","args":"","x":null,"y":false} ]})";
  auto objects = json_get_objects(good, "commands", 16);
  ASSERT_TRUE(objects);
  ASSERT_EQ(2u, objects->size());
  const JsonFlatMember* args = json_member((*objects)[0], "args");
  ASSERT_NE(nullptr, args);
  EXPECT_TRUE(args->is_string);
  EXPECT_EQ("/tmp/a \"b\"\\c\xc3\xa9\xf0\x9f\x98\x80", args->value);
  EXPECT_EQ("7", json_member((*objects)[0], "id")->value);
  EXPECT_FALSE(json_member((*objects)[0], "id")->is_string);
  EXPECT_EQ("false", json_member((*objects)[1], "y")->value);
  EXPECT_EQ(nullptr, json_member((*objects)[1], "expires_at"));
  EXPECT_TRUE(json_get_objects(R"({"commands":[]})", "commands", 16)->empty());

  const std::string many_members = [] {
    std::string o = "{";
    for (int i = 0; i < 17; ++i) o += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return R"({"commands":[)" + o + "}]}";
  }();
  const std::string long_text = R"({"commands":[{"a":")" + std::string(9000, 'x') + R"("}]})";
  const std::string refused[] = {
      R"({"ok":true})",                                  // absent
      R"({"commands":{"id":1}})",                        // not an array
      R"({"commands":[{"id":{"n":1}}]})",                // nested object
      R"({"commands":[{"id":[1]}]})",                    // nested array
      R"({"commands":[1,2]})",                           // not objects
      R"({"commands":[{"id":1},{"id":2},{"id":3}]})",    // more than the 2 asked for
      R"({"commands":[{"a":"\x"}]})",                    // unknown escape
      R"({"commands":[{"a":"\u0000"}]})",                // escaped NUL
      R"({"commands":[{"a":"\ud800"}]})",                // lone surrogate
      R"({"commands":[{"a":"cut)",                        // cut short
      R"({"commands":[{"a":1})",                          // array never closed
      "{\"commands\":[{\"a\":\"line\nbreak\"}]}",        // raw control byte
      R"({"commands":[{"a":tru}]})",                     // no value
      many_members,
      long_text,
  };
  for (const std::string& text : refused) EXPECT_FALSE(json_get_objects(text.c_str(), "commands", 2)) << text;
}
