#include "engine/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/sha256_internal.h"
#include "test_util.h"

namespace {

std::string hex_of(const std::string& msg) {
  char out[65];
  sha256_buf(msg.data(), msg.size(), out);
  return out;
}

std::string hex_of_digest(const unsigned char d[32]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s += {kDigits[d[i] >> 4], kDigits[d[i] & 15]};
  return s;
}

std::string pattern(std::size_t len) {
  std::string s(len, '\0');
  for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i * 131 + (i >> 8));
  return s;
}

// Runs the test body once on each compression path this CPU offers.
class Sha256Paths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam() && !sha256_hw_available()) GTEST_SKIP() << "CPU lacks the SHA extensions";
    sha256_force_portable(GetParam());
    ASSERT_EQ(!GetParam(), sha256_using_hw());
  }
  void TearDown() override { sha256_force_portable(false); }
};

TEST_P(Sha256Paths, FipsVectors) {
  struct Case {
    std::string msg;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Block-boundary lengths: 55 fits the final block, 56..63 need a second
      // one, 64 compresses a whole block before the final one.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.size());
    EXPECT_EQ(c.want, hex_of(c.msg));
  }
}

// Padding changes shape at 55/56 and 63/64 bytes; every split of those
// lengths, and of messages of a few blocks, must give the one-shot digest.
TEST_P(Sha256Paths, EverySplitEqualsOneShot) {
  for (std::size_t len : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 200}) {
    const std::string msg = pattern(len);
    const std::string whole = hex_of(msg);
    for (std::size_t split = 0; split <= len; ++split) {
      SCOPED_TRACE(testing::Message() << "len=" << len << " split=" << split);
      sha256_context c;
      sha256_init(&c);
      sha256_update(&c, msg.data(), split);
      sha256_update(&c, nullptr, 0);  // an empty piece is nothing, whatever its pointer
      sha256_update(&c, msg.data() + split, len - split);
      unsigned char d[32];
      sha256_final(&c, d);
      ASSERT_EQ(whole, hex_of_digest(d));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, Sha256Paths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Hardware"; });

// The two paths must agree on random lengths fed in random pieces.
TEST(Sha256, HardwareAndPortableAgreeOnRandomPieces) {
  if (!sha256_hw_available()) GTEST_SKIP() << "CPU lacks the SHA extensions";
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    const std::size_t len = rng() % 5000;
    std::string msg(len, '\0');
    for (char& ch : msg) ch = static_cast<char>(rng());
    unsigned char got[2][32];
    for (int portable = 0; portable < 2; ++portable) {
      sha256_force_portable(portable != 0);
      std::mt19937_64 cuts(round);  // the same pieces on both paths
      sha256_context c;
      sha256_init(&c);
      for (std::size_t off = 0; off < len;) {
        const std::size_t piece = std::min<std::size_t>(len - off, cuts() % 300);
        sha256_update(&c, msg.data() + off, piece);
        off += piece;
      }
      sha256_final(&c, got[portable]);
    }
    sha256_force_portable(false);
    SCOPED_TRACE(testing::Message() << "len=" << len);
    ASSERT_EQ(0, std::memcmp(got[0], got[1], 32));
  }
}

TEST(Sha256, HexIsLowerCaseAndTerminated) {
  char out[66];
  std::memset(out, 'Z', sizeof out);
  sha256_buf("abc", 3, out);
  EXPECT_EQ(64u, std::strlen(out));
  EXPECT_EQ('Z', out[65]);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(std::strchr("0123456789abcdef", out[i])) << i;
}

TEST(Sha256File, MatchesBufferAcrossChunksAndEmpty) {
  testutil::TempDir dir;
  // 3 chunks of 64 KiB and a partial fourth, not a multiple of the block size.
  const std::string big = pattern(3 * 65536 + 1001);
  for (const std::string& content : {big, std::string()}) {
    SCOPED_TRACE(content.size());
    const auto p = dir.write("f", content);
    char out[65];
    ASSERT_EQ(0, sha256_file(p.c_str(), out));
    EXPECT_EQ(hex_of(content), out);
  }
}

TEST(Sha256File, MissingFileLeavesOutputAlone) {
  testutil::TempDir dir;
  char out[65];
  std::memset(out, 'q', sizeof out);
  EXPECT_EQ(-1, sha256_file((dir.str() + "/absent").c_str(), out));
  EXPECT_EQ(std::string(65, 'q'), std::string(out, 65));
}

}  // namespace

// RFC 4231: a short key, a key shorter than a block with data longer than
// one, and a key longer than a block (hashed first).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data, hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    char hex[65];
    hmac_sha256_hex(c.key.data(), c.key.size(), c.data.data(), c.data.size(), hex);
    EXPECT_EQ(c.hex, hex) << c.data;
  }
}
