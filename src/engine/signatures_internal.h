// Internals of the signature database, for its tests, fuzz targets and
// benchmark: the line parser (pure: bytes in, results out), the builder of
// the look-up tables, the index reader and the loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/signatures.h"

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

// An entry as the tables hold it: the binary digest, then the offset of its
// name in the name arena (32 bits, host byte order, unaligned).
inline constexpr std::size_t SIG_ENTRY_SIZE = 36;

// The index file: this header, then the slots, the entries and the names,
// each section starting on a page (SIG_INDEX_ALIGN). All numbers are in the
// host's byte order; the header says which, so an index copied from another
// kind of machine is refused, never misread.
inline constexpr char SIG_INDEX_MAGIC[8] = {'R', 'U', 'V', 'S', 'I', 'G', 'I', 'X'};
inline constexpr std::uint32_t SIG_INDEX_FORMAT = 1;
inline constexpr std::uint32_t SIG_INDEX_BYTE_ORDER = 0x01020304;
inline constexpr std::uint64_t SIG_INDEX_ALIGN = 4096;

struct SigIndexHeader {
  char magic[8];
  std::uint32_t format;
  std::uint32_t byte_order;
  std::uint32_t header_size;
  std::uint32_t entry_size;
  // The signature file it was built from, as fstat showed it.
  std::uint64_t src_dev, src_ino, src_size;
  std::int64_t src_mtime_ns, src_ctime_ns;
  std::uint64_t count;   // entries added, duplicates and the built-in one included
  std::uint64_t key[4];  // of the digest hash
  std::uint64_t slots_off, slot_count;
  std::uint64_t entries_off, entry_count;
  std::uint64_t names_off, names_len;
  std::uint64_t file_size;
  std::uint32_t max_probe;
  std::uint32_t reserved;
  unsigned char checksum[32];  // SHA-256 of every byte above
};
static_assert(sizeof(SigIndexHeader) == 200, "no padding: every byte is checksummed");

// Collects entries in the order they are added and makes the look-up
// tables of them, where the entry added last wins for its digest.
class SigBuilder {
 public:
  SigBuilder();
  ~SigBuilder();
  SigBuilder(const SigBuilder&) = delete;
  SigBuilder& operator=(const SigBuilder&) = delete;

  // Adds one entry (name cut to SIG_NAME_MAX). When memory runs out the
  // entry is lost, silently, and not counted.
  void add(const unsigned char digest[32], std::string_view name);
  // Adds an entry from 64 characters of text, lower or upper case. Text
  // that is not 64 characters long adds nothing; 64 characters that are no
  // digest are counted, but can never match.
  void add_hex(const char* hex, const char* name);
  // Adds the built-in EICAR entry.
  void add_builtin();
  // Adds the entries of every line of `text`, as found in a signature file.
  void add_text(std::string_view text);
  // Adds the entries of the file open on `fd`, read from its offset 0 to
  // its end. False when a read failed (the entries read so far stay).
  bool add_file(int fd);
  int count() const { return count_; }

  // The index file's bytes for these tables, built from `source`. For tests
  // and fuzz targets; the loader writes the same bytes to a file.
  std::string index_image(const FileStamp& source);
  // Writes the index to `fd` from its offset 0. 0 or -errno.
  int write_index(int fd, const FileStamp& source);
  // The database itself, in this process's memory. The builder is empty
  // afterwards.
  std::shared_ptr<const SignatureDb> build(const SigSource& source);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int count_ = 0;
};

// A database over an index image of `len` bytes at `data` (a mapping of the
// index file, or a copy in memory, kept alive by `storage`). Null unless
// every check passes: the format, the header's checksum, the stated size
// against `len`, every section's bounds, and, when `expect` is given, the
// signature file the index was built from. Look-ups through the result
// bounds-check whatever they read, so damage behind an intact header can
// cost an answer but never a crash.
std::shared_ptr<const SignatureDb> sig_from_index_image(std::shared_ptr<const void> storage, const void* data,
                                                        std::size_t len, const FileStamp* expect);

// Rewrites the size and checksum fields of the index header at `image` to
// suit `len` bytes, so that a fuzz target reaches the checks beyond them.
void sig_index_reseal(unsigned char* image, std::size_t len);

struct SigOpenOptions {
  // Signature files smaller than this are parsed at every load and get no
  // index: reading them costs less than a file of their own.
  std::uint64_t index_min_bytes = 64 * 1024;
  // How long to wait for another process that builds the index.
  int lock_wait_ms = 60000;
};

// The database of the signature file `text_path` with its index at
// `index_path`: the built-in entry, then the file's entries. Maps the index
// when it matches the file; otherwise builds it (under the lock
// "<index_path>.lock") and maps it, or, when it cannot be written, builds
// the tables in memory. Never null.
std::shared_ptr<const SignatureDb> sig_open(const char* text_path, const char* index_path,
                                            const SigOpenOptions& options = {});

// Makes `db` the current database (tests and fuzz targets).
void sig_install(std::shared_ptr<const SignatureDb> db);
