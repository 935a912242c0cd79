// Internals of the rule sets, for their tests and fuzz target: the compiled
// file's header and its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/rules.h"

// The compiled file: this header, then libyara's saved rules (payload_size
// bytes). Numbers in the host's byte order, which the header states.
inline constexpr char RULES_FILE_MAGIC[8] = {'R', 'U', 'V', 'Y', 'A', 'R', 'C', '1'};
inline constexpr std::uint32_t RULES_FILE_FORMAT = 1;
inline constexpr std::uint32_t RULES_FILE_BYTE_ORDER = 0x01020304;

struct RulesFileHeader {
  char magic[8];
  std::uint32_t format;
  std::uint32_t byte_order;
  std::uint32_t header_size;
  std::uint32_t rule_count;
  std::uint32_t source_count;
  std::uint32_t failed_count;
  unsigned char key[32];          // rules_key() of the sources it was built from
  std::uint64_t payload_size;
  unsigned char payload_sha[32];  // SHA-256 of the payload
  unsigned char checksum[32];     // SHA-256 of every byte above
};
static_assert(sizeof(RulesFileHeader) == 136, "no padding: every byte is checksummed");

// Reads the header at the start of `len` bytes at `data`. True when the
// magic, format, byte order, header checksum and stated payload size (the
// bytes behind the header, exactly) all agree, and, when `key` is given,
// the key is that one. The payload's own digest is checked by the caller.
bool rules_read_header(const void* data, std::size_t len, const unsigned char* key, RulesFileHeader* out);

// Seals `h` (its fixed fields and checksum) for a payload described in it.
void rules_seal_header(RulesFileHeader* h);

