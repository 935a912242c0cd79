#include "engine/signatures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/agent.h"
#include "core/fileutil.h"
#include "engine/signatures_internal.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

int g_sigCount = 0;

namespace {

// Entries are kept in insertion order in fixed chunks (never moved, so no
// copy peak while growing), with the names in a separate arena of chunks.
// An open-addressing index on the digest points at the entry added last for
// each digest, so the last one wins and earlier duplicates merely stay
// counted. The index is brought up to date in bulk (after a file is loaded,
// or at the first look-up after sig_add), which lets it be sized once and
// filled with prefetching instead of paying a cache miss per line.

struct Entry {
  unsigned char digest[32];
  std::uint32_t name;  // reference into the name arena
};

// Large tables live in anonymous mappings that are released whole; from
// the second chunk on they are 2 MiB-aligned and offered for transparent
// huge pages, which saves most page faults while loading and most TLB
// misses when looking up in a database of a million entries. A small
// database stays within its first, ordinary chunk.
constexpr std::size_t kHuge = std::size_t{2} << 20;

class Region {
 public:
  Region() = default;
  Region(Region&& o) noexcept : p_(std::exchange(o.p_, nullptr)), len_(o.len_) {}
  Region& operator=(Region&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      len_ = o.len_;
    }
    return *this;
  }
  ~Region() { release(); }

  // Maps `len` zeroed bytes; false when the system refuses.
  bool map(std::size_t len, bool huge) {
    release();
    const std::size_t extra = huge ? kHuge : 0;
    void* raw = ::mmap(nullptr, len + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return false;
    char* p = static_cast<char*>(raw);
    if (huge) {
      char* aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1));
      if (aligned > p) ::munmap(p, static_cast<std::size_t>(aligned - p));
      const std::size_t tail = static_cast<std::size_t>(p + len + extra - (aligned + len));
      if (tail > 0) ::munmap(aligned + len, tail);
      p = aligned;
      ::madvise(p, len, MADV_HUGEPAGE);
    }
    p_ = p;
    len_ = len;
    return true;
  }
  char* get() const { return static_cast<char*>(p_); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void release() {
    if (p_ != nullptr) ::munmap(p_, len_);
    p_ = nullptr;
  }
  void* p_ = nullptr;
  std::size_t len_ = 0;
};

constexpr std::size_t kEntryChunk = kHuge / sizeof(Entry);  // entries per chunk
constexpr std::size_t kNameChunkBits = 21;                   // name chunks of 2 MiB
constexpr std::size_t kNameChunk = std::size_t{1} << kNameChunkBits;
constexpr std::uint32_t kMaxNameChunks = 1u << (32 - kNameChunkBits);

std::vector<Region> g_entryChunks;  // each kEntryChunk entries
std::size_t g_entries = 0;          // entries stored

std::vector<Region> g_nameChunks;     // each kNameChunk bytes
std::size_t g_nameFill = kNameChunk;  // bytes used in the last chunk
std::uint32_t g_lastName = 0;         // reference of the newest name
bool g_haveLastName = false;

// Slot: 0 when empty, else (hash tag << 32) | (entry index + 1).
Region g_index;
std::uint64_t* g_slots = nullptr;  // the slots in g_index
std::size_t g_mask = 0;            // slot count - 1 (slot count a power of two)
std::size_t g_indexed = 0;         // entries [0, g_indexed) are in the index

// Per-process key of the digest hash, so that crafted digests cannot be
// lined up to make the probe sequences long.
std::uint64_t g_key[4];

// Binary form of 64 hex digits; false when one of them is no hex digit.
#ifdef __SSE2__
// Sixteen digits at a time: every line of a signature file passes here.
bool parse_digest(const char* hex, unsigned char out[32]) {
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), five = _mm_set1_epi8(5);
  const __m128i lower = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'), ten = _mm_set1_epi8(10);
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hex + 16 * k));
    const __m128i d = _mm_sub_epi8(v, zero);
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);  // d <= 9, unsigned
    const __m128i l = _mm_sub_epi8(_mm_or_si128(v, lower), a);
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(l, five), l);
    if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xFFFF) return false;
    const __m128i val = _mm_or_si128(_mm_and_si128(is_digit, d),
                                     _mm_andnot_si128(is_digit, _mm_add_epi8(l, ten)));
    // Byte pairs (high nibble, low nibble) become one byte each.
    const __m128i hi = _mm_slli_epi16(_mm_and_si128(val, low_byte), 4);
    const __m128i lo = _mm_srli_epi16(val, 8);
    const __m128i bytes = _mm_packus_epi16(_mm_or_si128(hi, lo), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * k), bytes);
  }
  return true;
}
#else
const signed char* hex_table() {
  static const auto table = [] {
    struct T { signed char v[256]; } t{};
    for (int i = 0; i < 256; ++i) t.v[i] = -1;
    for (int i = 0; i < 10; ++i) t.v['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
      t.v['a' + i] = static_cast<signed char>(10 + i);
      t.v['A' + i] = static_cast<signed char>(10 + i);
    }
    return t;
  }();
  return table.v;
}

bool parse_digest(const char* hex, unsigned char out[32]) {
  const signed char* t = hex_table();
  int bad = 0;
  for (int i = 0; i < 32; ++i) {
    const int hi = t[static_cast<unsigned char>(hex[2 * i])];
    const int lo = t[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= hi | lo;
    out[i] = static_cast<unsigned char>((hi << 4) | (lo & 15));
  }
  return bad >= 0;
}
#endif

void init_key() {
  static bool done = false;
  if (done) return;
  done = true;
  if (::getrandom(g_key, sizeof g_key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof g_key)) {
    g_key[0] = 0x243f6a8885a308d3ULL, g_key[1] = 0x13198a2e03707344ULL;
    g_key[2] = 0xa4093822299f31d0ULL, g_key[3] = 0x082efa98ec4e6c89ULL;
  }
}

inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

inline std::uint64_t digest_hash(const unsigned char d[32]) {
  std::uint64_t w[4];
  std::memcpy(w, d, sizeof w);
  return fold_mul(w[0] ^ g_key[0], w[1] ^ g_key[1]) ^ fold_mul(w[2] ^ g_key[2], w[3] ^ g_key[3]);
}

inline Entry& entry_at(std::size_t i) {
  return reinterpret_cast<Entry*>(g_entryChunks[i / kEntryChunk].get())[i % kEntryChunk];
}

inline const char* name_at(std::uint32_t ref) {
  return g_nameChunks[ref >> kNameChunkBits].get() + (ref & (kNameChunk - 1));
}

// Stores a name (already cut) once; a run of equal names shares one copy.
bool store_name(std::string_view name, std::uint32_t* ref) {
  if (g_haveLastName && std::strncmp(name_at(g_lastName), name.data(), name.size()) == 0 &&
      name_at(g_lastName)[name.size()] == '\0') {
    *ref = g_lastName;
    return true;
  }
  if (g_nameFill + name.size() + 1 > kNameChunk) {
    if (g_nameChunks.size() >= kMaxNameChunks) return false;
    Region chunk;
    if (!chunk.map(kNameChunk, !g_nameChunks.empty())) return false;
    g_nameChunks.push_back(std::move(chunk));
    g_nameFill = 0;
  }
  const std::uint32_t r =
      static_cast<std::uint32_t>(((g_nameChunks.size() - 1) << kNameChunkBits) | g_nameFill);
  char* p = g_nameChunks.back().get() + g_nameFill;
  std::memcpy(p, name.data(), name.size());
  p[name.size()] = '\0';
  g_nameFill += name.size() + 1;
  g_lastName = r;
  g_haveLastName = true;
  *ref = r;
  return true;
}

// Appends one entry; false when memory ran out (the entry is then lost).
bool append_entry(const unsigned char digest[32], std::string_view name) {
  if (g_entries >= 0xFFFFFFFEu) return false;
  if (g_entries / kEntryChunk == g_entryChunks.size()) {
    Region chunk;
    if (!chunk.map(kEntryChunk * sizeof(Entry), !g_entryChunks.empty())) return false;
    g_entryChunks.push_back(std::move(chunk));
  }
  Entry& e = entry_at(g_entries);
  if (!store_name(name, &e.name)) return false;
  std::memcpy(e.digest, digest, 32);
  ++g_entries;
  return true;
}

void index_insert(std::uint64_t h, std::size_t idx) {
  const std::uint64_t tag = h >> 32;
  const unsigned char* d = entry_at(idx).digest;
  for (std::size_t pos = h & g_mask;; pos = (pos + 1) & g_mask) {
    const std::uint64_t s = g_slots[pos];
    if (s == 0 || ((s >> 32) == tag && std::memcmp(entry_at((s & 0xFFFFFFFFu) - 1).digest, d, 32) == 0)) {
      g_slots[pos] = (tag << 32) | (idx + 1);  // a later entry replaces an earlier one
      return;
    }
  }
}

// Indexes entries [from, g_entries) in order, prefetching slots ahead.
void index_range(std::size_t from) {
  constexpr std::size_t kAhead = 16;
  std::uint64_t ring[kAhead];
  const std::size_t end = g_entries;
  for (std::size_t i = from; i < end && i < from + kAhead; ++i) {
    ring[i % kAhead] = digest_hash(entry_at(i).digest);
    __builtin_prefetch(&g_slots[ring[i % kAhead] & g_mask], 1);
  }
  for (std::size_t i = from; i < end; ++i) {
    const std::uint64_t h = ring[i % kAhead];
    if (i + kAhead < end) {
      const std::uint64_t next = digest_hash(entry_at(i + kAhead).digest);
      ring[i % kAhead] = next;
      __builtin_prefetch(&g_slots[next & g_mask], 1);
    }
    index_insert(h, i);
  }
}

// Brings the index up to date with every stored entry. Keeps the load
// factor at or below 3/4; on failure to grow, the old index stays usable
// and the newest entries stay unindexed until memory allows.
void index_sync() {
  if (g_indexed == g_entries) return;
  init_key();
  const std::size_t cap = g_slots ? g_mask + 1 : 0;
  if (g_entries * 4 > cap * 3) {
    std::size_t want = 16;
    while (g_entries * 4 > want * 3) want <<= 1;
    Region index;
    if (!index.map(want * sizeof(std::uint64_t), want * sizeof(std::uint64_t) >= kHuge)) return;
    g_index = std::move(index);
    g_slots = reinterpret_cast<std::uint64_t*>(g_index.get());
    g_mask = want - 1;
    g_indexed = 0;
  }
  index_range(g_indexed);
  g_indexed = g_entries;
}

void add_digest(const char* hex, std::string_view name) {
  unsigned char digest[32];
  if (!parse_digest(hex, digest)) {
    // Text that is no digest can never equal a file's digest: counted, but
    // nothing to look up.
    ++g_sigCount;
    return;
  }
  if (append_entry(digest, name)) ++g_sigCount;
}

void handle_piece(std::string_view piece) {
  SigLine line;
  if (sig_parse_line(piece, &line) && append_entry(line.digest, line.name)) ++g_sigCount;
}

}  // namespace

bool sig_parse_line(std::string_view piece, SigLine* out) {
  // The text ends at the first CR or LF; a NUL ends it too, as it would a C
  // string read by the line reader. Every reason to skip a line has the
  // same outcome, so the cheap checks go first: none of CR, LF or NUL is a
  // hex digit, so 64 good digits also mean the text runs past them.
  if (piece.size() < 66 || piece[0] == '#') return false;
  if (!parse_digest(piece.data(), out->digest)) return false;
  std::size_t len = 64;
  while (len < piece.size() && piece[len] != '\n' && piece[len] != '\r' && piece[len] != '\0') ++len;
  if (len < 66) return false;
  std::size_t p = 64;
  while (p < len && (piece[p] == ' ' || piece[p] == '\t' || piece[p] == ':' || piece[p] == '=')) ++p;
  out->hex = piece.substr(0, 64);
  out->name = p < len ? piece.substr(p, std::min(len - p, SIG_NAME_MAX))
                      : std::string_view(SIG_DEFAULT_NAME);
  return true;
}

void sig_load_text(std::string_view text) {
  sig_split_pieces(text, true, handle_piece);
  index_sync();
}

void sig_clear() {
  g_entryChunks.clear();
  g_entryChunks.shrink_to_fit();
  g_entries = 0;
  g_nameChunks.clear();
  g_nameChunks.shrink_to_fit();
  g_nameFill = kNameChunk;
  g_haveLastName = false;
  g_index = Region();
  g_slots = nullptr;
  g_mask = 0;
  g_indexed = 0;
  g_sigCount = 0;
}

void sig_add(const char* hex, const char* name) {
  if (std::strlen(hex) != 64) return;
  add_digest(hex, std::string_view(name, strnlen(name, SIG_NAME_MAX)));
}

void sig_load_file() {
  Fd fd(::open(g_sigFile, O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd) return;
  // Large reads, cut into pieces in memory: the same pieces a 512-byte line
  // buffer would give, without a call per line.
  constexpr std::size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kBuf]);
  if (!buf) return;
  std::size_t have = 0;
  bool eof = false;
  while (!eof) {
    const ssize_t n = ::read(fd.get(), buf.get() + have, kBuf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;  // a read error ends the file like its end does
    } else {
      have += static_cast<std::size_t>(n);
    }
    const std::size_t used = sig_split_pieces(std::string_view(buf.get(), have), eof, handle_piece);
    std::memmove(buf.get(), buf.get() + used, have - used);
    have -= used;
  }
  index_sync();
}

void sig_init() {
  sig_add(EICAR_SHA256, "EICAR-Test-File");
  sig_load_file();
}

void sig_reload() {
  sig_clear();
  sig_init();
}

void sig_write_default() {
  if (Fd f(::open(g_sigFile, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)); f) return;
  // There but not readable: leave it alone (its entries are simply not
  // loaded). O_EXCL also refuses a link planted at the path.
  if (::access(g_sigFile, F_OK) == 0) return;
  UniqueFile out(std::fopen(g_sigFile, "wxe"));
  if (!out) return;
  std::fputs("# Halvern signature database\n"
             "# format: <sha256-hex> <threat name>   (one per line, # = comment)\n",
             out.get());
  std::fprintf(out.get(), "%s EICAR-Test-File\n", EICAR_SHA256);
}

const char* sig_lookup(const unsigned char digest[32]) {
  index_sync();
  if (!g_slots) return nullptr;
  const std::uint64_t h = digest_hash(digest);
  const std::uint64_t tag = h >> 32;
  for (std::size_t pos = h & g_mask;; pos = (pos + 1) & g_mask) {
    const std::uint64_t s = g_slots[pos];
    if (s == 0) return nullptr;
    if ((s >> 32) == tag) {
      const Entry& e = entry_at((s & 0xFFFFFFFFu) - 1);
      if (std::memcmp(e.digest, digest, 32) == 0) return name_at(e.name);
    }
  }
}
