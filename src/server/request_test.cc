/*
 * Checks the request parsers against what the agent really sends and against bodies that must be
 * refused. Each test builds a JSON body, passes it to parse_heartbeat, parse_register or
 * parse_detection, and checks the decoded record or the refusal reason in `why`. Together they pin
 * down the rules the parsers share: escapes are decoded, bytes that are not UTF-8 become U+FFFD,
 * counters are capped, and unsent texts stay unset. Unknown scalar members are gathered into
 * `extra`, and anything malformed or oversized is refused with a reason.
 */
#include "server/request.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/cloud.h"
#include "cloud/json.h"

namespace {

// What the agent sends, byte for byte (cloud/cloud.cc).
constexpr char kHeartbeat[] =
    R"({"install_id":"abc","token":"tok","hostname":"web-1","version":"1.14.0","platform":"linux",)"
    R"("sigs_version":0,"rules_version":3,"scanned":12,"detected":1,"last_quick":"2026-01-02T03:04:05Z",)"
    R"("last_full":"","reports_dropped":2,"protection":"ACTIVE","protection_reason":"","policy_version":"",)"
    R"("realtime_mode":"block","blocked":4,"allowed_on_timeout":1,"cached_decisions":250})";

TEST(ServerRequest, AgentBodiesAreRead) {
  std::string why;
  // The body comes from kHeartbeat, which holds the agent's bytes exactly, so a change to the
  // agent's heartbeat format that the parser does not follow fails here.
  auto hb = parse_heartbeat(kHeartbeat, &why);
  ASSERT_TRUE(hb) << why;
  EXPECT_EQ("abc", hb->id.install_id);
  EXPECT_EQ("tok", hb->id.token);
  EXPECT_EQ("web-1", hb->state.hostname);
  EXPECT_EQ(12, hb->state.scanned);
  EXPECT_EQ(1, hb->state.detected);
  EXPECT_EQ(2, hb->state.reports_dropped);
  EXPECT_EQ(3, hb->state.rules_version);
  EXPECT_EQ("2026-01-02T03:04:05Z", hb->state.last_quick);
  EXPECT_EQ("ACTIVE", hb->state.protection);
  EXPECT_EQ("block", hb->state.realtime_mode);
  EXPECT_EQ(4, hb->state.blocked);
  EXPECT_EQ(1, hb->state.allowed_on_timeout);
  EXPECT_EQ(250, hb->state.cached_decisions);
  // Every member of kHeartbeat is one the heartbeat parser knows, so nothing is left over for
  // `extra`.
  EXPECT_EQ("", hb->state.extra);

  // The raw string holds JSON escapes for a quote, a backslash and a newline, and the C++ literal
  // below holds the decoded bytes.
  auto reg = parse_register(R"({"hostname":"h\"q\\b\n","version":"1.14.0","platform":"linux"})", &why);
  ASSERT_TRUE(reg) << why;
  EXPECT_EQ("h\"q\\b\n", reg->hostname);

  // Escapes are decoded; bytes that are not UTF-8 become U+FFFD.
  auto det = parse_detection(
      "{\"install_id\":\"abc\",\"token\":\"tok\",\"threat\":\"EICAR-Test-File\",\"path\":\"/tmp/\xff\xfe\\u00e9\\t\","
      "\"sha256\":\"275A021BBFB6489E54D471899F7DB9D1663FC695EC2FE2A2C4538AABF651FD0F\",\"action\":\"quarantined\"}",
      &why);
  ASSERT_TRUE(det) << why;
  EXPECT_EQ("/tmp/\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9\t", det->detection.path);
  EXPECT_EQ("quarantined", det->detection.action);
}

// The agent's own report of the longest file name that is not UTF-8 is
// taken whole: its text with U+FFFD, and its exact bytes in "path_b64".
TEST(ServerRequest, AgentReportOfANameThatIsNotUtf8IsTakenWithItsBytes) {
  // The path is "/" plus 4094 bytes of 0xFF, 4095 bytes in all, and none of them forms valid
  // UTF-8.
  const std::string path = "/" + std::string(4094, '\xFF');
  const std::string body = cloud_detection_body("abc", "tok", "EICAR-Test-File", path.c_str(), nullptr, "quarantined");
  std::string why;
  auto det = parse_detection(body, &why);
  ASSERT_TRUE(det) << why;
  EXPECT_TRUE(utf8_valid(det->detection.path));
  // The text kept in `path` has lost the original bytes, so only the base64 copy in `extra`
  // preserves them.
  EXPECT_NE(std::string::npos, det->detection.extra.find("\"path_b64\":\"" + base64_encode(path) + "\""));
}

// Whatever bytes an agent puts in a text, the record holds UTF-8 text:
// each ill-formed part (a stray byte, an overlong form, a CESU-8
// surrogate, a cut sequence) is one U+FFFD, in every member of every
// request, names of unknown members included.
TEST(ServerRequest, TextThatIsNotUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Bad {
    std::string bytes, text;
  } const bad[] = {
      {"\xff\xfe", fffd + fffd},
      {"a\xc0\xaf" "b", "a" + fffd + fffd + "b"},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\xe2\x82", fffd},
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  const std::string id = R"("install_id":"a","token":"t")";
  for (const Bad& b : bad) {
    // The bytes are traced as base64, so a failure message prints readable text instead of
    // ill-formed bytes.
    SCOPED_TRACE(base64_encode(b.bytes));
    std::string why;
    const std::string q = "\"" + b.bytes + "\"";
    // The unknown member "x" plus the bad bytes tests that member names, not only values, are
    // repaired before they reach `extra`.
    auto hb = parse_heartbeat("{" + id + ",\"hostname\":" + q + ",\"version\":" + q + ",\"platform\":" + q +
                                  ",\"last_quick\":" + q + ",\"last_full\":" + q + ",\"update_state\":" + q +
                                  ",\"x" + b.bytes + "\":" + q + "}",
                              &why);
    ASSERT_TRUE(hb) << why;
    const HostState& s = hb->state;
    // These fields are dereferenced without a check because the body above sends all three of
    // them.
    for (const std::string* t : {&*s.hostname, &*s.version, &*s.platform, &s.last_quick, &s.last_full,
                                 &s.update_state})
      EXPECT_EQ(b.text, *t);
    // Both the repaired name and the repaired value appear in the JSON object kept in `extra`.
    EXPECT_EQ("{\"x" + b.text + "\":\"" + b.text + "\"}", s.extra);

    auto reg = parse_register("{\"hostname\":" + q + ",\"version\":" + q + ",\"platform\":" + q + "}", &why);
    ASSERT_TRUE(reg) << why;
    for (const std::string* t : {&reg->hostname, &reg->version, &reg->platform}) EXPECT_EQ(b.text, *t);

    auto det = parse_detection("{" + id + ",\"threat\":" + q + ",\"path\":" + q + ",\"action\":" + q + "}", &why);
    ASSERT_TRUE(det) << why;
    for (const std::string* t : {&det->detection.threat, &det->detection.path, &det->detection.action})
      EXPECT_EQ(b.text, *t);
  }
}

// Counters are capped, never refused for their size nor wrapped; a
// heartbeat that does not send its name, version or platform leaves them
// unsaid (the stored ones stay).
TEST(ServerRequest, CountersAreCappedAndUnsentTextsStayUnsaid) {
  std::string why;
  auto hb = parse_heartbeat(
      R"({"install_id":"a","token":"t","scanned":99999999999999999999,"detected":9007199254740992,)"
      R"("reports_dropped":9223372036854775807,"sigs_version":12,"platform":null})",
      &why);
  ASSERT_TRUE(hb) << why;
  EXPECT_EQ(kMaxCounter, hb->state.scanned);
  EXPECT_EQ(kMaxCounter, hb->state.detected);
  EXPECT_EQ(kMaxCounter, hb->state.reports_dropped);
  EXPECT_EQ(12, hb->state.sigs_version);
  // An explicit null for platform counts as unsaid, just like the absent hostname and version.
  EXPECT_FALSE(hb->state.hostname);
  EXPECT_FALSE(hb->state.version);
  EXPECT_FALSE(hb->state.platform);
  // An empty hostname differs from an absent one: it is kept as "", and value_or shows that the
  // optional holds a value.
  hb = parse_heartbeat(R"({"install_id":"a","token":"t","hostname":""})", &why);
  ASSERT_TRUE(hb) << why;
  EXPECT_EQ("", hb->state.hostname.value_or("unsaid"));
}

// The realtime mode is one of the two the agent has; anything else (a
// later agent's mode, a made-up text) is kept as not said, never shown. The
// blocking counts are capped like every counter.
TEST(ServerRequest, RealtimeModeIsBlockNotifyOrUnsaid) {
  const struct {
    const char* sent;
    const char* kept;
  } cases[] = {
      {R"("block")", "block"},   {R"("notify")", "notify"}, {R"("BLOCK")", ""},   {R"("block ")", ""},
      {R"("<script>")", ""},     {R"("")", ""},             {"null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::string why;
    auto hb = parse_heartbeat(std::string(R"({"install_id":"a","token":"t","realtime_mode":)") + c.sent +
                                  R"(,"blocked":99999999999999999999,"cached_decisions":9007199254740993})",
                              &why);
    ASSERT_TRUE(hb) << why;
    EXPECT_EQ(c.kept, hb->state.realtime_mode);
    EXPECT_EQ(kMaxCounter, hb->state.blocked);
    // allowed_on_timeout is not sent, so it stays 0.
    EXPECT_EQ(0, hb->state.allowed_on_timeout);
    EXPECT_EQ(kMaxCounter, hb->state.cached_decisions);
    // realtime_mode, blocked and cached_decisions are all known members, so nothing is added to
    // `extra`.
    EXPECT_EQ("", hb->state.extra);
  }
}

TEST(ServerRequest, UnknownScalarMembersAreKept) {
  std::string why;
  auto hb = parse_heartbeat(
      R"({"install_id":"a","token":"t","update_state":"expired","feed":"beta","n":7,"on":true,"f":1.5,"list":[1,{"x":2}],)"
      R"("nothing":null})",
      &why);
  ASSERT_TRUE(hb) << why;
  EXPECT_EQ("expired", hb->state.update_state);
  // "f" is dropped although it is a scalar, while the integer "n" and the boolean "on" are kept.
  // The nested "list" and the null "nothing" are dropped too, and the known "update_state" goes to
  // its own field.
  EXPECT_EQ(R"({"feed":"beta","n":7,"on":true})", hb->state.extra);
}

TEST(ServerRequest, RefusedBodies) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::string id = R"("install_id":"a","token":"t")";
  // Every case below must fail and must also give a non-empty reason. The host name case is 766
  // bytes, the mode case is 65 bytes and the token case is 128 bytes. The string inside the "body
  // too large" case is kMaxBodyBytes long by itself, so the whole body is larger than the limit.
  const Case cases[] = {
      {"empty", ""},
      {"not an object", "[1,2]"},
      {"truncated", "{\"install_id\":\"a\",\"tok"},
      {"trailing text", "{" + id + "} x"},
      {"duplicate member", "{" + id + R"(,"token":"u"})"},
      {"missing token", R"({"install_id":"a"})"},
      {"empty install id", R"({"install_id":"","token":"t"})"},
      {"number as text", "{" + id + R"(,"scanned":"12"})"},
      {"negative counter", "{" + id + R"(,"scanned":-1})"},
      {"negative blocking count", "{" + id + R"(,"allowed_on_timeout":-3})"},
      {"mode not a text", "{" + id + R"(,"realtime_mode":1})"},
      {"over-long mode", "{" + id + R"(,"realtime_mode":")" + std::string(65, 'b') + "\"}"},
      {"fraction counter", "{" + id + R"(,"scanned":1.5})"},
      {"over-long host name", "{" + id + R"(,"hostname":")" + std::string(3 * 255 + 1, 'h') + "\"}"},
      {"over-long token", R"({"install_id":"a","token":")" + std::string(128, 't') + "\"}"},
      {"raw control byte", "{" + id + ",\"hostname\":\"a\x01\"}"},
      {"escaped NUL", "{" + id + R"(,"hostname":"a\u0000"})"},
      {"lone surrogate", "{" + id + R"(,"hostname":"\udc00"})"},
      {"bad escape", "{" + id + R"(,"hostname":"\q"})"},
      {"leading zero", "{" + id + R"(,"scanned":012})"},
      {"nesting too deep", "{" + id + R"(,"x":[[[[[[[[[[1]]]]]]]]]]})"},
      {"body too large", "{" + id + ",\"x\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(parse_heartbeat(c.body, &why));
    EXPECT_FALSE(why.empty());
  }
  std::string why;
  // The detection is refused because "xyz" is not accepted as a sha256. The next call is refused
  // because path is missing.
  EXPECT_FALSE(parse_detection("{" + id + R"(,"threat":"T","path":"/p","sha256":"xyz"})", &why));
  EXPECT_FALSE(parse_detection("{" + id + R"(,"threat":"T"})", &why));
  EXPECT_FALSE(parse_register(R"({"version":"1.14.0"})", &why));
  // Only this refusal's reason text is checked word for word.
  EXPECT_EQ("hostname is missing", why);
}

}  // namespace
