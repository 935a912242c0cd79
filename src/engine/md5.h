// MD5 (RFC 1321), for one job only: comparing a file's content with the
// digests the system's package database records. Never used for anything
// that must resist a chosen collision. No state of its own, no heap.
#pragma once

#include <cstdint>

struct md5_context {
  unsigned char block[64];   // message block being filled
  std::uint32_t fill;        // bytes held in block, 0..63 between calls
  std::uint64_t byte_length; // message bytes already compressed
  std::uint32_t h[4];        // intermediate hash value
};

void md5_init(md5_context* ctx);
void md5_update(md5_context* ctx, const void* data, std::uint64_t len);
void md5_final(md5_context* ctx, unsigned char out[16]);
