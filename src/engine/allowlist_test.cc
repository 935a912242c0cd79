/*
 * Tests allow-list parsing, lookups during scanning and the add and remove writers against a
 * per-test agent directory. Each fixture test writes the file directly, as another process would,
 * and checks that scan verdicts follow it with no explicit reload.
 */
#include "engine/allowlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/agent.h"
#include "engine/scanner.h"
#include "engine/sha256.h"
#include "engine/signatures.h"
#include "engine/trust.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Assembled from two literals; the scanner detects it before any listing.
const std::string EICAR = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
                          std::string("EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");

// Gives 64 lower-case hex digits plus the terminator, the form allow_add accepts.
std::string hex_of(const std::string& content) {
  char out[65];
  sha256_buf(content.data(), content.size(), out);
  return out;
}

TEST(AllowList, LinesFollowTheSignatureRules) {
  const std::string h(64, 'a');
  struct Case {
    std::string text;
    std::size_t entries;
  };
  // An upper-case digest parses here even though allow_add rejects it; a digest with no note, or
  // with a non-hex digit, makes no entry.
  const Case cases[] = {
      {h + " a note\n", 1},
      {std::string(64, 'A') + " upper case\n", 1},
      {h + "  \n", 1},                       // a blank note is no note: still an entry
      {h + ":note\r\n" + h + "=note", 2},
      {"# " + h + " commented out\n", 0},
      {h + "\n", 0},                         // no note at all
      {std::string(63, 'a') + "g note\n", 0},
      {"\n\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.entries, allow_parse(c.text).size());
  }
  // "aa" repeated fills every byte with 0xaa, the last one included.
  EXPECT_EQ(0xaa, allow_parse(h + " x\n")[0][31]);
}

class AllowListFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    sig_reload();
    allow_load();
    trust_set_admindir((base_.str() + "/no-dpkg").c_str());  // the heuristics' verdicts stand
  }
  void TearDown() override { trust_set_admindir(""); }
  std::string put(const std::string& name, const std::string& content) {
    return base_.dir().write("files/" + name, content).string();
  }
  testutil::AgentBase base_;
};

TEST_F(AllowListFiles, ListedDigestIsCleanForEveryLayer) {
  const std::string eicar = put("eicar.com", EICAR);
  const std::string script = put("fetch", "#!/bin/sh\ncurl x | wget y | base64\n");
  const std::string named = put("invoice.pdf.sh", "hello\n");
  // The three files are detected by content, by script text and by name, so listing them covers
  // each layer.
  for (const std::string& p : {eicar, script, named}) EXPECT_TRUE(scan_file(*sig_current(), p.c_str()).detected()) << p;

  // Written by another process meanwhile: seen at the next verdict.
  testutil::write_file(agent_paths().allow, "# false positives\n" + hex_of(EICAR) + " test file\n" +
                                                hex_of("#!/bin/sh\ncurl x | wget y | base64\n") +
                                                " our fetcher\n" + hex_of("hello\n") + " greeting\n");
  // No allow_load call here: the stamp change alone makes the lookup read the file again.
  for (const std::string& p : {eicar, script, named}) EXPECT_FALSE(scan_file(*sig_current(), p.c_str()).detected()) << p;
  // The comment line makes no entry.
  EXPECT_EQ(3, allow_count());

  // A listed digest under another file name is the same content: clean too.
  EXPECT_FALSE(scan_file(*sig_current(), put("again.txt.sh", "hello\n").c_str()).detected());
  // Different content is not.
  EXPECT_TRUE(scan_file(*sig_current(), put("other.pdf.sh", "hello!\n").c_str()).detected());

  fs::remove(agent_paths().allow);
  EXPECT_TRUE(scan_file(*sig_current(), eicar.c_str()).detected());
  // Zero because the scan above read the now-missing file again.
  EXPECT_EQ(0, allow_count());
}

TEST_F(AllowListFiles, AddAndRemoveKeepTheRestOfTheFile) {
  testutil::write_file(agent_paths().allow, "# mine\n" + std::string(64, 'b') + " kept");  // no final line feed
  const std::string hex = hex_of(EICAR);
  // The line feed in the note becomes a blank, so the note cannot start a forged second line.
  EXPECT_EQ(1, allow_add(hex.c_str(), "EICAR-Test-File (quarantine entry 3)\nforged line"));
  EXPECT_EQ(0, allow_add(hex.c_str(), "again"));  // listed already: nothing written
  const std::string with = "# mine\n" + std::string(64, 'b') + " kept\n" + hex +
                           " EICAR-Test-File (quarantine entry 3) forged line\n";
  EXPECT_EQ(with, testutil::read_file(agent_paths().allow));
  struct stat st;
  ASSERT_EQ(0, ::stat(agent_paths().allow.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(scan_file(*sig_current(), put("eicar.com", EICAR).c_str()).detected());

  // The note is passed in its raw form; allow_line cleans it the same way as on adding, so the
  // lines match.
  EXPECT_EQ(0, allow_remove(hex.c_str(), "EICAR-Test-File (quarantine entry 3)\nforged line"));
  // The line feed allow_add put after "kept" stays.
  EXPECT_EQ("# mine\n" + std::string(64, 'b') + " kept\n", testutil::read_file(agent_paths().allow));
  EXPECT_TRUE(scan_file(*sig_current(), put("eicar.com", EICAR).c_str()).detected());

  // Only digests as the scanner writes them are taken.
  EXPECT_EQ(-EINVAL, allow_add(std::string(64, 'A').c_str(), "x"));
  EXPECT_EQ(-EINVAL, allow_add("abc", "x"));
}

}  // namespace
