// allow.db over arbitrary bytes: every entry comes from a line of the text
// that holds its digest in hex, as the signature lines do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/hex.h"
#include "engine/allowlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<Sha256Digest> entries = allow_parse(text);
  if (entries.size() * 66 > size) std::abort();
  for (const Sha256Digest& d : entries) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The digest stands in the text in hex, in one case or the other.
    std::string lower, upper;
    for (unsigned char b : d) {
      lower += {kDigits[b >> 4], kDigits[b & 15]};
    }
    upper = lower;
    for (char& c : upper) c = static_cast<char>(hex_digit_value(c) >= 10 ? c - 'a' + 'A' : c);
    bool found = false;
    for (std::size_t at = 0; !found && at + 64 <= size; ++at) {
      bool same = true;
      for (std::size_t i = 0; same && i < 64; ++i) {
        const char c = text[at + i];
        same = c == lower[i] || c == upper[i];
      }
      found = same;
    }
    if (!found) std::abort();
  }
  return 0;
}
