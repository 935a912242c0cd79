// SHA-256 (FIPS 180-4). No state of its own, no heap.
#pragma once

#include <cstdint>

struct sha256_context {
  unsigned char block[64];  // message block being filled
  std::uint32_t fill;       // bytes held in block, 0..63 between calls
  std::uint64_t bit_length; // message bits already compressed
  std::uint32_t h[8];       // intermediate hash value
};

void sha256_init(sha256_context* ctx);
void sha256_update(sha256_context* ctx, const void* data, std::uint64_t len);
void sha256_final(sha256_context* ctx, unsigned char out[32]);
// A binary digest as 64 lower-case hex characters and a NUL.
void sha256_hex(const unsigned char digest[32], char out[65]);
// Hex digest (64 lower-case characters and a NUL) of `len` bytes.
void sha256_buf(const void* data, std::uint64_t len, char out[65]);
// HMAC-SHA256 (RFC 2104) of `len` bytes under `key`, as hex (64 lower-case
// characters and a NUL).
void hmac_sha256_hex(const void* key, std::uint64_t key_len, const void* data, std::uint64_t len, char out[65]);
// Hex digest of a file's content. 0, or -1 when the file cannot be opened
// (then `out` is untouched).
int sha256_file(const char* path, char out[65]);
// Hex digest of everything in the open file `fd`, from its first byte
// (whatever its offset). `out` is always written; the result is -1 when a
// read failed part way (the digest then covers what was read), else 0.
int sha256_fd(int fd, char out[65]);
