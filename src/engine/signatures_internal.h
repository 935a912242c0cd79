// Internals of the signature database, for its tests, fuzz target and
// benchmark. The parsing here is pure: bytes in, results out, no I/O.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// Lines are read into a 512-byte buffer: a longer physical line arrives in
// pieces of at most this many bytes, each handled as a line of its own.
inline constexpr std::size_t SIG_PIECE_MAX = 511;
inline constexpr std::size_t SIG_NAME_MAX = 127;  // longer names are cut
inline constexpr char SIG_DEFAULT_NAME[] = "Generic.Malware";

// One signature line that yields an entry: its 64 hex digits (either case)
// and its threat name (at most SIG_NAME_MAX characters).
struct SigLine {
  std::string_view hex;
  std::string_view name;
  unsigned char digest[32];  // the digits in binary
};

// Parses one piece as read from the file. True when it makes an entry; the
// views point into `piece` (or at SIG_DEFAULT_NAME).
bool sig_parse_line(std::string_view piece, SigLine* out);

// Cuts `data` into the pieces the line reader hands out, calling fn(piece)
// for each, and returns the number of bytes consumed. Unless `at_eof`, a
// trailing piece that could still grow (no line feed, shorter than
// SIG_PIECE_MAX) is left unconsumed for the next call.
template <typename Fn>
std::size_t sig_split_pieces(std::string_view data, bool at_eof, Fn&& fn) {
  std::size_t off = 0;
  while (off < data.size()) {
    const std::size_t room = data.size() - off < SIG_PIECE_MAX ? data.size() - off : SIG_PIECE_MAX;
    const void* nl = std::memchr(data.data() + off, '\n', room);
    std::size_t len;
    if (nl != nullptr) {
      len = static_cast<std::size_t>(static_cast<const char*>(nl) - (data.data() + off)) + 1;
    } else if (room == SIG_PIECE_MAX || at_eof) {
      len = room;
    } else {
      break;
    }
    fn(data.substr(off, len));
    off += len;
  }
  return off;
}

// Adds the entries of every line of `text`, as sig_load_file does for the
// file's content.
void sig_load_text(std::string_view text);

// Empties the database (no entries, count 0) and frees its memory.
void sig_clear();
