// Feeds arbitrary bytes to the reader of the compiled rules file's header:
// never a read past the bytes given, and a header that passes always states
// exactly the bytes behind it. Resealed bytes (sizes and checksum made
// right) reach the checks behind the checksum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/rules_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RulesFileHeader h;
  if (rules_read_header(data, size, nullptr, &h)) {
    if (h.payload_size != size - sizeof h) std::abort();
    unsigned char other[32];
    std::memcpy(other, h.key, sizeof other);
    other[0] ^= 1;
    if (rules_read_header(data, size, other, &h)) std::abort();  // another key is refused
  }
  if (size < sizeof(RulesFileHeader)) return 0;
  std::string copy(reinterpret_cast<const char*>(data), size);
  RulesFileHeader sealed;
  std::memcpy(&sealed, copy.data(), sizeof sealed);
  sealed.payload_size = size - sizeof sealed;
  rules_seal_header(&sealed);
  std::memcpy(copy.data(), &sealed, sizeof sealed);
  if (!rules_read_header(copy.data(), copy.size(), sealed.key, &h)) std::abort();
  if (std::memcmp(&h, &sealed, sizeof h) != 0) std::abort();
  return 0;
}
