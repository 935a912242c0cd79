/*
 * Tests FeedReader by passing lists of lines through one reader per list, so header state carries
 * from line to line as in a real feed. expect_lines checks each verdict. It compares signature
 * lines exactly and parses them back with sig_parse_line to confirm that the name survives the
 * round trip. For refusals it looks for a fragment of the reason. The cases cover hsb lines, a CSV
 * whose header stands in a comment, and CSV rows refused before any header.
 */
#include "server/feeds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/signatures_internal.h"

namespace {

// A lowercase 64-hex-digit digest, the accepted digest in every case.
constexpr char kEicar[] = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

struct Case {
  const char* line;
  FeedReader::Line want;
  const char* out_or_why;  // the signature line, or a part of the reason
};

void expect_lines(FeedFormat format, const std::vector<Case>& cases) {
  // A single reader for the whole list, so in csv the header case must come before the rows.
  FeedReader reader(format);
  for (const Case& c : cases) {
    std::string out, why;
    const FeedReader::Line got = reader.read(c.line, &out, &why);
    EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(got)) << c.line << ": " << why;
    if (got == FeedReader::Line::signature) {
      EXPECT_EQ(c.out_or_why, out) << c.line;
      // What comes out is what the agent reads back.
      SigLine parsed;
      ASSERT_TRUE(sig_parse_line(out, &parsed)) << out;
      // Offset 65 skips the 64 digits and the space, leaving just the name.
      EXPECT_EQ(std::string_view(out).substr(65), parsed.name);
    } else if (got == FeedReader::Line::refused) {
      // The reason only has to contain the fragment.
      EXPECT_NE(std::string::npos, why.find(c.out_or_why)) << c.line << ": " << why;
    }
  }
}

TEST(Feeds, HsbLines) {
  // The same digits in capitals; the reader lowers them in its output.
  const std::string upper = "275A021BBFB6489E54D471899F7DB9D1663FC695EC2FE2A2C4538AABF651FD0F";
  // The capital line also checks that "*" is a valid size, that a fourth field is ignored and that
  // the trailing CR is dropped. The 32- and 40-digit digests are refused by length, "big" is not a
  // size, an empty third field has no name, and a digest alone has too few fields.
  expect_lines(FeedFormat::hsb,
               {
                   {"# a comment", FeedReader::Line::skipped, ""},
                   {"", FeedReader::Line::skipped, ""},
                   {"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f:68:Eicar-Test-Signature",
                    FeedReader::Line::signature, "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f Eicar-Test-Signature"},
                   {(upper + ":*:Win.Trojan.Agent-1:73\r").c_str(), FeedReader::Line::signature,
                    "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f Win.Trojan.Agent-1"},
                   {"44d88612fea8a8f36de82e1278abb02f:68:Eicar", FeedReader::Line::refused, "MD5"},
                   {"3395856ce81f2b7382dee72602f798b642f14140:68:Eicar", FeedReader::Line::refused, "SHA-1"},
                   {"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f:big:Eicar",
                    FeedReader::Line::refused, "size"},
                   {"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f:68:", FeedReader::Line::refused,
                    "no name"},
                   {"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f", FeedReader::Line::refused,
                    "HASH:SIZE:NAME"},
               });
}

TEST(Feeds, CsvWithItsHeaderInAComment) {
  const std::string eicar(kEicar);
  // Three quoted fields and a trailing ", ", so the value appended becomes the fourth field, which
  // the header below names "signature". The digest sits in column 1, as the header says.
  const std::string row = "\"2024-05-01 10:00:00\", \"" + eicar + "\", \"44d88612fea8a8f36de82e1278abb02f\", ";
  // Longer than the 127 kept, so the output is its first 127 characters.
  const std::string long_name(300, 'x');
  // The header in the third comment sets the columns. Then "n/a" becomes the default name, doubled
  // quotes become one quote and the tab becomes '_'. An open quote, "zz" in the digest column and
  // a one-field row are refused, and a later comment is skipped.
  expect_lines(FeedFormat::csv,
               {
                   {"################################", FeedReader::Line::skipped, ""},
                   {"# Samples (CSV), \"terms\" apply", FeedReader::Line::skipped, ""},
                   {"# \"first_seen_utc\",\"sha256_hash\",\"md5_hash\",\"signature\"", FeedReader::Line::skipped, ""},
                   {(row + "\"AgentTesla\"").c_str(), FeedReader::Line::signature, (eicar + " AgentTesla").c_str()},
                   {(row + "\"n/a\"").c_str(), FeedReader::Line::signature, (eicar + " Generic.Malware").c_str()},
                   {(row + "\"Say \"\"hi\"\"\tnow\"").c_str(), FeedReader::Line::signature,
                    (eicar + " Say \"hi\"_now").c_str()},
                   {(row + "\"" + long_name + "\"").c_str(), FeedReader::Line::signature,
                    (eicar + " " + long_name.substr(0, 127)).c_str()},
                   {(row + "\"open").c_str(), FeedReader::Line::refused, "quote"},
                   {"\"2024-05-01\", \"zz\", \"x\", \"y\"", FeedReader::Line::refused, "SHA-256"},
                   {"\"2024-05-01\"", FeedReader::Line::refused, "fewer columns"},
                   {"# \"a comment after the header\"", FeedReader::Line::skipped, ""},
               });
}

TEST(Feeds, CsvNeedsItsHeaderFirst) {
  FeedReader reader(FeedFormat::csv);
  std::string out, why;
  // Without a header the first row is refused, and finish reports the missing header too.
  EXPECT_EQ(FeedReader::Line::refused, reader.read(std::string(kEicar) + ",Eicar", &out, &why));
  EXPECT_NE(std::string::npos, why.find("sha256_hash")) << why;
  EXPECT_FALSE(reader.finish(&why));

  // A plain header (not in a comment), and the name column found by its
  // other names.
  FeedReader plain(FeedFormat::csv);
  // A plain header: the digest is found under "sha256" at column 0 and the name under "threat" at
  // column 1.
  EXPECT_EQ(FeedReader::Line::skipped, plain.read("sha256,threat", &out, &why));
  EXPECT_EQ(FeedReader::Line::signature, plain.read(std::string(kEicar) + ",Eicar", &out, &why)) << why;
  EXPECT_EQ(std::string(kEicar) + " Eicar", out);
  EXPECT_TRUE(plain.finish(&why));
}

}  // namespace
