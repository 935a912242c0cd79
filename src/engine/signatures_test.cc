#include "engine/signatures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/agent.h"
#include "engine/signatures_internal.h"
#include "test_util.h"

namespace {

const std::string D = "0123456789abcdef00112233445566778899aabbccddeeff0f1e2d3c4b5a6978";

std::vector<unsigned char> bin(const std::string& hex) {
  std::vector<unsigned char> out(32);
  for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

const char* lookup(const std::string& hex) { return sig_lookup(bin(hex).data()); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class SigDb : public ::testing::Test {
 protected:
  void load(const std::string& content) {
    testutil::write_file(g_sigFile, content);
    sig_reload();
  }
  testutil::AgentBase base_;
};

// One line of the file and what it makes: the threat name for D, or nullptr
// when the line is ignored.
TEST_F(SigDb, LineRules) {
  struct Case {
    std::string text;  // written as is: end the line yourself
    std::optional<std::string> want;
  };
  const std::string long_name(200, 'N');
  const Case cases[] = {
      {D + " Trojan.Foo\n", "Trojan.Foo"},
      {D + ":Trojan.Foo\n", "Trojan.Foo"},
      {D + "\tTrojan.Foo\n", "Trojan.Foo"},
      {D + " = Trojan.Foo\n", "Trojan.Foo"},
      {D + " \t:=:Trojan.Foo\n", "Trojan.Foo"},       // any run of the four
      {D + ",Trojan.Foo\n", ",Trojan.Foo"},           // a comma starts the name
      {D + " Trojan Foo  \n", "Trojan Foo  "},        // trailing blanks kept
      {D + "  \n", "Generic.Malware"},                // only separators
      {D + "::\n", "Generic.Malware"},
      {D + " \n", std::nullopt},                           // 65 characters: too short
      {D + "\n", std::nullopt},
      {D + "abcdef\n", "abcdef"},                     // 70 hex digits
      {upper(D) + " Up\n", "Up"},                     // upper-case digits
      {D + " Trojan.Foo\r\n", "Trojan.Foo"},          // CR LF like LF
      {D + " Trojan\rFoo\n", "Trojan"},               // cut at the first CR
      {D + " Trojan.Foo", "Trojan.Foo"},              // last line without LF
      {D + " Bad" + std::string(1, '\0') + "Tail\n", "Bad"},  // NUL ends the text
      {D.substr(0, 63) + " Trojan.Short\n", std::nullopt},   // 63 digits
      {D.substr(0, 10) + "g" + D.substr(11) + " X\n", std::nullopt},  // non-hex digit
      {" " + D + " Lead\n", std::nullopt},                  // no leading blanks
      {"#" + D + " Comment\n", std::nullopt},
      {D + " " + long_name + "\n", long_name.substr(0, 127)},  // name cut to 127
      // Lines are read in pieces of 511 characters: a comment of 510
      // characters and the rest of its physical line become two lines.
      {"#" + std::string(510, 'c') + D + " Tail.Piece\n", "Tail.Piece"},
      // A long entry line: its first piece is an entry whose name stops at
      // the piece end (then cut to 127); the rest, too short, is ignored.
      {D + " " + std::string(446, 'x') + "junk\n", std::string(127, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "line: " << c.text);
    load(c.text);
    if (!c.want) {
      EXPECT_EQ(nullptr, lookup(D));
      EXPECT_EQ(1, g_sigCount);
    } else {
      EXPECT_STREQ(c.want->c_str(), lookup(D));
      EXPECT_EQ(2, g_sigCount);
    }
  }
}

TEST_F(SigDb, NoFileHoldsOnlyTheBuiltInEntry) {
  sig_reload();
  EXPECT_EQ(1, g_sigCount);
  EXPECT_STREQ("EICAR-Test-File", lookup(EICAR_SHA256));
}

TEST_F(SigDb, DefaultFileContentAndCount) {
  sig_write_default();
  EXPECT_EQ("# Halvern signature database\n"
            "# format: <sha256-hex> <threat name>   (one per line, # = comment)\n"
            "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f EICAR-Test-File\n",
            testutil::read_file(g_sigFile));
  sig_clear();
  sig_init();
  EXPECT_EQ(2, g_sigCount);
  EXPECT_STREQ("EICAR-Test-File", lookup(EICAR_SHA256));
  sig_init();  // adds to what is there
  EXPECT_EQ(4, g_sigCount);
}

TEST_F(SigDb, WriteDefaultLeavesExistingFileAlone) {
  testutil::write_file(g_sigFile, "mine\n");
  sig_write_default();
  EXPECT_EQ("mine\n", testutil::read_file(g_sigFile));
}

TEST_F(SigDb, LaterEntryWinsAndDuplicatesCount) {
  const std::string E = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  load(D + " First\n" + std::string(EICAR_SHA256) + " Eicar.Override\n" + E + " Other\n" +
       upper(D) + " Second\n");
  EXPECT_EQ(5, g_sigCount);
  EXPECT_STREQ("Second", lookup(D));
  EXPECT_STREQ("Eicar.Override", lookup(EICAR_SHA256));  // a file line beats the built-in
  EXPECT_STREQ("Other", lookup(E));
  sig_add(E.c_str(), "Added.Later");
  EXPECT_STREQ("Added.Later", lookup(E));
  EXPECT_EQ(6, g_sigCount);
}

TEST_F(SigDb, ReloadAfterFileChangeHoldsOnlyTheNewFile) {
  const std::string E = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  load(D + " Old.One\n" + E + " Old.Two\n");
  EXPECT_EQ(3, g_sigCount);
  const char* old_name = lookup(D);
  ASSERT_STREQ("Old.One", old_name);
  load("# new\n" + E + " New.Two\n" + E + " New.Three\n");
  EXPECT_EQ(3, g_sigCount);
  EXPECT_EQ(nullptr, lookup(D));
  EXPECT_STREQ("New.Three", lookup(E));
  EXPECT_STREQ("EICAR-Test-File", lookup(EICAR_SHA256));
}

TEST_F(SigDb, AddRulesOnItsOwn) {
  sig_clear();
  sig_add("abc", "Short");  // not 64 characters: nothing
  EXPECT_EQ(0, g_sigCount);
  // Not hex: counted, but it can never match a digest.
  sig_add(std::string(64, 'z').c_str(), "Zed");
  EXPECT_EQ(1, g_sigCount);
  EXPECT_EQ(nullptr, lookup(std::string(64, '0')));
  sig_add(D.c_str(), std::string(300, 'L').c_str());
  EXPECT_EQ(std::string(127, 'L'), lookup(D));
}

// Many entries with duplicates, read through the buffered reader: every
// digest must name its last line, through every growth of the index.
TEST_F(SigDb, ManyEntriesLastLineWins) {
  std::mt19937_64 rng(7);
  std::vector<std::string> digests;
  std::map<std::string, std::string> want;
  std::string file;
  char hex[65];
  for (int i = 0; i < 60000; ++i) {
    std::string d;
    if (!digests.empty() && rng() % 10 == 0) {
      d = digests[rng() % digests.size()];
    } else {
      std::snprintf(hex, sizeof hex, "%016llx%016llx%016llx%016llx", (unsigned long long)rng(),
                    (unsigned long long)rng(), (unsigned long long)rng(), (unsigned long long)rng());
      d = hex;
      digests.push_back(d);
    }
    const std::string name = "Name." + std::to_string(i);
    file += (i % 3 ? d : upper(d)) + " " + name + "\n";
    want[d] = name;
  }
  load(file);
  EXPECT_EQ(60001, g_sigCount);
  for (const auto& [d, name] : want) ASSERT_STREQ(name.c_str(), lookup(d)) << d;
}

// The reader must cut a file into exactly the pieces fgets with a 512-byte
// buffer gives, also where lines straddle its internal read buffer.
TEST_F(SigDb, ReaderPiecesMatchFgets) {
  std::mt19937_64 rng(11);
  std::string file;
  int n = 0;
  while (file.size() < 3 * (1 << 20)) {
    const std::size_t pad = rng() % 4 == 0 ? rng() % 1200 : 0;
    std::string line = std::string(pad, '#') + D.substr(0, 60);
    char tail[16];
    std::snprintf(tail, sizeof tail, "%04x N%d", n & 0xffff, n);
    line += tail;
    file += line + "\n";
    ++n;
  }
  load(file);

  std::vector<std::pair<std::string, std::string>> want;
  FILE* f = std::fopen(g_sigFile, "r");
  ASSERT_NE(nullptr, f);
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) {
    SigLine l;
    if (sig_parse_line(std::string_view(buf, std::strlen(buf)), &l)) want.emplace_back(std::string(l.hex), std::string(l.name));
  }
  std::fclose(f);
  ASSERT_EQ(static_cast<int>(want.size()) + 1, g_sigCount);
  std::map<std::string, std::string> last;
  for (const auto& [h, name] : want) last[h] = name;
  for (const auto& [h, name] : last) ASSERT_STREQ(name.c_str(), lookup(h));
}

}  // namespace
