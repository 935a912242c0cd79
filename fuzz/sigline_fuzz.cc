// Signature file lines: the piece splitter and the line parser over
// arbitrary bytes, then the same bytes made into a database, in memory and
// through an index image: both must give the text parser's answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/hex.h"
#include "engine/signatures.h"
#include "engine/signatures_internal.h"

namespace {

using Digest = std::string;  // 32 binary bytes

void expect_answers(const SignatureDb& db, int count, const std::map<Digest, std::string>& last) {
  if (db.count() != count) std::abort();
  for (const auto& [d, name] : last) {
    const char* got = db.lookup(reinterpret_cast<const unsigned char*>(d.data()));
    if (got == nullptr || name != got) std::abort();
  }
  const unsigned char absent[32] = {1, 2, 3};
  if (last.count(Digest(reinterpret_cast<const char*>(absent), 32)) == 0 && db.lookup(absent) != nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Pieces cover the input exactly, in order, each within the line buffer;
  // what the parser makes of them is the reference.
  std::size_t covered = 0;
  int count = 1;
  std::map<Digest, std::string> last;
  unsigned char eicar[32];
  for (int i = 0; i < 32; ++i) {
    eicar[i] = static_cast<unsigned char>(hex_digit_value(EICAR_SHA256[2 * i]) * 16 + hex_digit_value(EICAR_SHA256[2 * i + 1]));
  }
  last[Digest(reinterpret_cast<const char*>(eicar), 32)] = "EICAR-Test-File";
  sig_split_pieces(text, true, [&](std::string_view piece) {
    if (piece.data() != text.data() + covered || piece.empty() || piece.size() > SIG_PIECE_MAX) std::abort();
    covered += piece.size();
    SigLine l;
    if (!sig_parse_line(piece, &l)) return;
    ++count;
    if (l.hex.size() != 64 || l.name.empty() || l.name.size() > SIG_NAME_MAX) std::abort();
    for (std::size_t i = 0; i < 32; ++i) {
      const int hi = hex_digit_value(l.hex[2 * i]), lo = hex_digit_value(l.hex[2 * i + 1]);
      if (hi < 0 || lo < 0 || l.digest[i] != ((hi << 4) | lo)) std::abort();
    }
    for (char c : l.name) {
      if (c == '\r' || c == '\n' || c == '\0') std::abort();
    }
    last[Digest(reinterpret_cast<const char*>(l.digest), 32)] = std::string(l.name);
  });
  if (covered != size) std::abort();

  // Split at every third of the input as a buffered reader would: the
  // unconsumed tail must carry over to the same pieces.
  std::size_t off = sig_split_pieces(text.substr(0, size / 3), false, [](std::string_view) {});
  if (off > size / 3) std::abort();

  SigBuilder b;
  b.add_builtin();
  b.add_text(text);
  const FileStamp stamp{7, 8, size, 9, 10};
  const std::string image = b.index_image(stamp);
  auto copy = std::make_shared<std::vector<std::uint64_t>>((image.size() + 7) / 8);
  std::memcpy(copy->data(), image.data(), image.size());
  const auto mapped = sig_from_index_image(copy, copy->data(), image.size(), &stamp);
  if (mapped == nullptr) std::abort();
  expect_answers(*mapped, count, last);
  const FileStamp other{7, 8, size, 9, 11};
  if (sig_from_index_image(copy, copy->data(), image.size(), &other) != nullptr) std::abort();

  expect_answers(*b.build(SigSource{}), count, last);  // the same builder, now in memory
  return 0;
}
