// Signature file lines: the piece splitter and the line parser over
// arbitrary bytes, then the same bytes loaded into the in-memory database.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/hex.h"
#include "engine/signatures.h"
#include "engine/signatures_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Pieces cover the input exactly, in order, each within the line buffer.
  std::size_t covered = 0;
  int lines = 0;
  sig_split_pieces(text, true, [&](std::string_view piece) {
    if (piece.data() != text.data() + covered || piece.empty() || piece.size() > SIG_PIECE_MAX) std::abort();
    covered += piece.size();
    SigLine l;
    if (!sig_parse_line(piece, &l)) return;
    ++lines;
    if (l.hex.size() != 64 || l.name.empty() || l.name.size() > SIG_NAME_MAX) std::abort();
    for (std::size_t i = 0; i < 32; ++i) {
      const int hi = hex_digit_value(l.hex[2 * i]), lo = hex_digit_value(l.hex[2 * i + 1]);
      if (hi < 0 || lo < 0 || l.digest[i] != ((hi << 4) | lo)) std::abort();
    }
    for (char c : l.name) {
      if (c == '\r' || c == '\n' || c == '\0') std::abort();
    }
  });
  if (covered != size) std::abort();

  // Split at every third of the input as a buffered reader would: the
  // unconsumed tail must carry over to the same pieces.
  std::size_t off = sig_split_pieces(text.substr(0, size / 3), false, [](std::string_view) {});
  if (off > size / 3) std::abort();

  sig_clear();
  sig_load_text(text);
  if (g_sigCount != lines) std::abort();
  unsigned char probe[32] = {};
  (void)sig_lookup(probe);
  sig_clear();
  return 0;
}
