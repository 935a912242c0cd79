/*
 * Makes random install ids and unpadded base64url secrets from OpenSSL's generator, and keeps
 * secrets only as SHA-256 hex digests, compared in constant time.
 */
#include "server/secrets.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

#include "engine/sha256.h"
#include "core/hex.h"

std::string random_install_id() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  return hex_encode(raw, sizeof raw);
}

std::string random_secret(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // "" stands for failure, so a request for zero bytes also gives "".
  if (bytes == 0 || RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) return "";
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0, acc = 0;
  for (unsigned char c : raw) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  // Leftover bits are shifted up to fill one last character: 32 bytes are 256 bits, 42 full
  // characters plus 4 bits, so 43.
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string secret_hash(std::string_view text) {
  char hex[65];
  sha256_buf(text.data(), text.size(), hex);
  return hex;
}

bool secret_matches(std::string_view presented, std::string_view stored_hash) {
  const std::string mine = secret_hash(presented);
  // Genuine hashes always have 64 digits, so a length mismatch reveals nothing worth hiding.
  if (stored_hash.size() != mine.size()) return false;
  return CRYPTO_memcmp(mine.data(), stored_hash.data(), mine.size()) == 0;
}
