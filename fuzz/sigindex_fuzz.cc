// The signature index reader over arbitrary bytes: an index that fails a
// check is refused, and look-ups in one that passes them never read outside
// it. The first byte of the input chooses whether the header's size and
// checksum are made to fit first, so that the checks beyond them are
// reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/signatures.h"
#include "engine/signatures_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool reseal = (data[0] & 1) != 0;
  ++data;
  --size;
  // An exact-size heap copy, so that the sanitizer sees every byte read past it.
  auto image = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[size == 0 ? 1 : size]);
  std::memcpy(image.get(), data, size);
  if (reseal) sig_index_reseal(image.get(), size);
  const auto db = sig_from_index_image(image, image.get(), size, nullptr);
  if (db == nullptr) return 0;

  // Digests found anywhere in the input (those of the entries among them),
  // and one that is nowhere.
  for (std::size_t off = 0; off + 32 <= size; off += 4) {
    if (const char* name = db->lookup(image.get() + off)) {
      if (std::strlen(name) > SIG_NAME_MAX) std::abort();
    }
  }
  const unsigned char zero[32] = {};
  (void)db->lookup(zero);
  return 0;
}
