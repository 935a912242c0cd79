/*
 * Checks the md5 code against the RFC 1321 vectors and against OpenSSL's MD5. Input is fed in
 * pieces of many sizes, so data buffered across md5_update calls is tested as well as
 * whole-message hashing.
 */
#include "engine/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace {

// Two lowercase digits per byte, high nibble first: 0x0c becomes "0c".
std::string hex(const unsigned char* d, int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += {kDigits[d[i] >> 4], kDigits[d[i] & 15]};
  return s;
}

// The digest of `msg` fed in pieces of `step` bytes (0: all at once).
std::string md5_of(const std::string& msg, std::size_t step = 0) {
  md5_context ctx;
  md5_init(&ctx);
  // With step msg.size()+1 the loop runs once. For an empty message it runs zero times, so only
  // init and final are exercised.
  if (step == 0) step = msg.size() + 1;
  // The last piece is clipped: ten bytes with step 4 go in as 4, 4, 2.
  for (std::size_t at = 0; at < msg.size(); at += step) md5_update(&ctx, msg.data() + at, std::min(step, msg.size() - at));
  unsigned char out[16];
  md5_final(&ctx, out);
  return hex(out, 16);
}

std::string openssl_md5(const std::string& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(1, EVP_Digest(msg.data(), msg.size(), out, &len, EVP_md5(), nullptr));
  return hex(out, static_cast<int>(len));
}

TEST(Md5, Rfc1321Vectors) {
  struct Case {
    std::string msg;
    const char* want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(c.want, md5_of(c.msg));
    // Step 1 feeds one byte per call, so every byte passes through the partial-block buffer.
    EXPECT_EQ(c.want, md5_of(c.msg, 1));
  }
}

// Every length around the block and padding boundaries, and random pieces of
// a longer message, agree with OpenSSL.
TEST(Md5, AgreesWithOpenSsl) {
  // A fixed seed gives the same bytes on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::string msg(300000, '\0');
  for (char& c : msg) c = static_cast<char>(rng());
  // Lengths 0 to 200 cross the 55/56 boundary, where padding needs a second block, and the 64, 128
  // and 192 block edges. The piece size 1 + len % 13 varies from 1 to 13.
  for (std::size_t len = 0; len <= 200; ++len) {
    SCOPED_TRACE(len);
    ASSERT_EQ(openssl_md5(msg.substr(0, len)), md5_of(msg.substr(0, len), 1 + len % 13));
  }
  // Steps 63, 64 and 65 land just before, on and just past a block edge; 65536 sends large pieces.
  for (std::size_t step : {1u, 63u, 64u, 65u, 4096u, 65536u}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(openssl_md5(msg), md5_of(msg, step));
  }
}

}  // namespace
