#include "engine/signatures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/agent.h"
#include "core/fileutil.h"
#include "engine/sha256.h"
#include "engine/signatures_internal.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// Memory and hashing

// Anonymous memory that grows in place (mremap moves pages, not bytes, so
// growing a table of tens of megabytes never holds two copies of it).
class Region {
 public:
  Region() = default;
  Region(Region&& o) noexcept : p_(std::exchange(o.p_, nullptr)), cap_(std::exchange(o.cap_, 0)) {}
  Region& operator=(Region&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~Region() { release(); }

  // Makes room for at least `len` bytes, keeping what is there; new bytes
  // are zero. False when the system refuses (the region is unchanged).
  bool reserve(std::size_t len) {
    if (len <= cap_) return true;
    std::size_t want = cap_ != 0 ? cap_ : 4096;
    while (want < len) {
      if (want > (SIZE_MAX >> 2)) return false;
      want *= 2;
    }
    void* p = p_ != nullptr ? ::mremap(p_, cap_, want, MREMAP_MAYMOVE)
                            : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    // Large tables are offered transparent huge pages: fewer page faults
    // while filling them, fewer TLB misses when looking up.
    if (want >= (std::size_t{2} << 20)) ::madvise(p, want, MADV_HUGEPAGE);
    p_ = p;
    cap_ = want;
    return true;
  }
  char* data() const { return static_cast<char*>(p_); }

 private:
  void release() {
    if (p_ != nullptr) ::munmap(p_, cap_);
    p_ = nullptr;
    cap_ = 0;
  }
  void* p_ = nullptr;
  std::size_t cap_ = 0;
};

// A whole file mapped read-only.
struct FileMapping {
  FileMapping(void* p, std::size_t len) : p(p), len(len) {}
  ~FileMapping() { ::munmap(p, len); }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  void* p;
  std::size_t len;
};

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

inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// Slot hash of a digest under the table's key. Each table draws its own
// key, so a signature file cannot be made of digests that line up in one
// long probe sequence.
inline std::uint64_t digest_hash(const std::uint64_t key[4], const unsigned char d[32]) {
  std::uint64_t w[4];
  std::memcpy(w, d, sizeof w);
  return fold_mul(w[0] ^ key[0], w[1] ^ key[1]) ^ fold_mul(w[2] ^ key[2], w[3] ^ key[3]);
}

void random_key(std::uint64_t key[4]) {
  if (::getrandom(key, 4 * sizeof key[0], GRND_NONBLOCK) != static_cast<ssize_t>(4 * sizeof key[0])) {
    // Early boot: a fixed key still hashes well; it only loses the defence
    // against a crafted signature file.
    key[0] = 0x243f6a8885a308d3ULL, key[1] = 0x13198a2e03707344ULL;
    key[2] = 0xa4093822299f31d0ULL, key[3] = 0x082efa98ec4e6c89ULL;
  }
}

// ---------------------------------------------------------------------------
// The index file

using IndexHeader = SigIndexHeader;
static_assert(std::is_trivially_copyable_v<IndexHeader>);
constexpr std::uint64_t kSectionAlign = SIG_INDEX_ALIGN;

void header_checksum(const IndexHeader& h, unsigned char out[32]) {
  sha256_context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, &h, offsetof(IndexHeader, checksum));
  sha256_final(&ctx, out);
}

std::uint64_t align_up(std::uint64_t v) { return (v + kSectionAlign - 1) & ~(kSectionAlign - 1); }

// Slots of the table for `entries` entries: a power of two, at least 16,
// filled to at most three quarters.
std::uint64_t slots_for(std::uint64_t entries) {
  std::uint64_t want = 16;
  while (entries * 4 > want * 3) want <<= 1;
  return want;
}

// ---------------------------------------------------------------------------
// The current database

std::mutex g_currentMutex;
std::shared_ptr<const SignatureDb> g_current;  // guarded by g_currentMutex

std::shared_ptr<const SignatureDb> builtin_only() {
  SigBuilder b;
  b.add_builtin();
  SigSource none;
  none.stable = true;  // "no file" names its content for good
  return b.build(none);
}

std::string index_path_for(const char* text_path) {
  std::string p(text_path);
  const std::size_t slash = p.rfind('/');
  return (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + SIG_INDEX_NAME;
}

bool fstat_stamp(int fd, FileStamp* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *out = file_stamp(st);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// SignatureDb

SignatureDb::SignatureDb(std::shared_ptr<const void> storage, const Table& table, int count,
                         const SigSource& source, bool mapped)
    : storage_(std::move(storage)), table_(table), count_(count), source_(source), mapped_(mapped) {}

const char* SignatureDb::lookup(const unsigned char digest[32]) const {
  const Table& t = table_;
  if (t.slot_count == 0) return nullptr;
  const std::uint64_t h = digest_hash(t.key, digest);
  const std::uint64_t tag = h >> 32;
  const std::uint64_t mask = t.slot_count - 1;
  std::uint64_t pos = h & mask;
  // A digest lies at most max_probe slots past its home: a table damaged
  // into having no empty slot still ends the search.
  for (std::uint64_t i = 0; i <= t.max_probe; ++i, pos = (pos + 1) & mask) {
    const std::uint64_t s = t.slots[pos];
    if (s == 0) return nullptr;
    if ((s >> 32) != tag) continue;
    const std::uint64_t idx = (s & 0xFFFFFFFFu) - 1;
    if (idx >= t.entry_count) continue;
    const unsigned char* e = t.entries + idx * SIG_ENTRY_SIZE;
    if (std::memcmp(e, digest, 32) != 0) continue;
    std::uint32_t off;
    std::memcpy(&off, e + 32, sizeof off);
    // The digest matched a signature: a name that is not where it should
    // be (a damaged index) still reports the detection.
    if (off >= t.names_len) return SIG_DEFAULT_NAME;
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(t.names_len - off, SIG_NAME_MAX + 1));
    return std::memchr(t.names + off, '\0', room) != nullptr ? t.names + off : SIG_DEFAULT_NAME;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// SigBuilder

struct SigBuilder::Impl {
  Region entries;  // SIG_ENTRY_SIZE bytes each, in the order added
  std::uint64_t n = 0;
  Region names;  // NUL-terminated names
  std::uint64_t names_len = 0;
  std::uint32_t last_name = 0;  // offset of the newest name
  bool have_last = false;

  Region slots;
  std::uint64_t slot_count = 0;
  std::uint32_t max_probe = 0;
  std::uint64_t key[4] = {};
  bool finished = false;

  unsigned char* entry(std::uint64_t i) const {
    return reinterpret_cast<unsigned char*>(entries.data()) + i * SIG_ENTRY_SIZE;
  }

  // Stores a name once; a run of equal names (common: one family of
  // signatures after another) shares one copy.
  bool store_name(std::string_view name, std::uint32_t* ref) {
    if (have_last && names_len - last_name == name.size() + 1 &&
        std::memcmp(names.data() + last_name, name.data(), name.size()) == 0) {
      *ref = last_name;
      return true;
    }
    if (names_len + name.size() + 1 > (std::uint64_t{1} << 32)) return false;
    if (!names.reserve(names_len + name.size() + 1)) return false;
    char* p = names.data() + names_len;
    std::memcpy(p, name.data(), name.size());
    p[name.size()] = '\0';
    last_name = static_cast<std::uint32_t>(names_len);
    have_last = true;
    names_len += name.size() + 1;
    *ref = last_name;
    return true;
  }

  bool append(const unsigned char digest[32], std::string_view name) {
    if (n >= 0xFFFFFFFEu || !entries.reserve((n + 1) * SIG_ENTRY_SIZE)) return false;
    std::uint32_t ref;
    if (!store_name(name, &ref)) return false;
    unsigned char* e = entry(n);
    std::memcpy(e, digest, 32);
    std::memcpy(e + 32, &ref, sizeof ref);
    ++n;
    finished = false;
    return true;
  }

  void insert(std::uint64_t h, std::uint64_t idx) {
    std::uint64_t* s = reinterpret_cast<std::uint64_t*>(slots.data());
    const std::uint64_t mask = slot_count - 1;
    const std::uint64_t tag = h >> 32;
    const std::uint64_t home = h & mask;
    const unsigned char* d = entry(idx);
    for (std::uint64_t pos = home;; pos = (pos + 1) & mask) {
      const std::uint64_t v = s[pos];
      if (v == 0) {
        s[pos] = (tag << 32) | (idx + 1);
        const std::uint64_t dist = (pos - home) & mask;
        if (dist > max_probe) max_probe = static_cast<std::uint32_t>(dist);
        return;
      }
      if ((v >> 32) == tag && std::memcmp(entry((v & 0xFFFFFFFFu) - 1), d, 32) == 0) {
        s[pos] = (tag << 32) | (idx + 1);  // a later entry replaces an earlier one
        return;
      }
    }
  }

  // Makes the slot table over every entry, at a load factor of at most 3/4,
  // in order and prefetching slots ahead: loading a large file is bound by
  // the cache misses of this step.
  bool finish() {
    if (finished) return true;
    const std::uint64_t want = slots_for(n);
    if (!slots.reserve(want * sizeof(std::uint64_t))) return false;
    std::memset(slots.data(), 0, want * sizeof(std::uint64_t));
    slot_count = want;
    max_probe = 0;
    random_key(key);
    const std::uint64_t* s = reinterpret_cast<const std::uint64_t*>(slots.data());
    const std::uint64_t mask = want - 1;
    constexpr std::uint64_t kAhead = 16;
    std::uint64_t ring[kAhead];
    for (std::uint64_t i = 0; i < n && i < kAhead; ++i) {
      ring[i % kAhead] = digest_hash(key, entry(i));
      __builtin_prefetch(&s[ring[i % kAhead] & mask], 1);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t h = ring[i % kAhead];
      if (i + kAhead < n) {
        const std::uint64_t next = digest_hash(key, entry(i + kAhead));
        ring[i % kAhead] = next;
        __builtin_prefetch(&s[next & mask], 1);
      }
      insert(h, i);
    }
    finished = true;
    return true;
  }

  SignatureDb::Table table() const {
    SignatureDb::Table t;
    t.slots = reinterpret_cast<const std::uint64_t*>(slots.data());
    t.slot_count = finished ? slot_count : 0;
    t.max_probe = max_probe;
    t.entries = reinterpret_cast<const unsigned char*>(entries.data());
    t.entry_count = n;
    t.names = names.data();
    t.names_len = names_len;
    std::memcpy(t.key, key, sizeof key);
    return t;
  }

  // Hands the index file's bytes to sink(data, len) in order; false as
  // soon as the sink refuses.
  template <typename Sink>
  bool emit(const FileStamp& src, int count, Sink&& sink) {
    IndexHeader h{};
    std::memcpy(h.magic, SIG_INDEX_MAGIC, sizeof SIG_INDEX_MAGIC);
    h.format = SIG_INDEX_FORMAT;
    h.byte_order = SIG_INDEX_BYTE_ORDER;
    h.header_size = sizeof(IndexHeader);
    h.entry_size = SIG_ENTRY_SIZE;
    h.src_dev = src.dev, h.src_ino = src.ino, h.src_size = src.size;
    h.src_mtime_ns = src.mtime_ns, h.src_ctime_ns = src.ctime_ns;
    h.count = static_cast<std::uint64_t>(count);
    std::memcpy(h.key, key, sizeof key);
    h.slots_off = align_up(sizeof h);
    h.slot_count = slot_count;
    h.entries_off = align_up(h.slots_off + slot_count * sizeof(std::uint64_t));
    h.entry_count = n;
    h.names_off = align_up(h.entries_off + n * SIG_ENTRY_SIZE);
    h.names_len = names_len;
    h.file_size = h.names_off + names_len;
    h.max_probe = max_probe;
    header_checksum(h, h.checksum);

    static const char zeros[kSectionAlign] = {};
    std::uint64_t at = 0;
    auto put = [&](std::uint64_t off, const void* data, std::uint64_t len) {
      if (!sink(zeros, off - at)) return false;
      at = off + len;
      return len == 0 || sink(data, len);
    };
    return put(0, &h, sizeof h) && put(h.slots_off, slots.data(), slot_count * sizeof(std::uint64_t)) &&
           put(h.entries_off, entries.data(), n * SIG_ENTRY_SIZE) && put(h.names_off, names.data(), names_len);
  }
};

SigBuilder::SigBuilder() : impl_(std::make_unique<Impl>()) {}
SigBuilder::~SigBuilder() = default;

void SigBuilder::add(const unsigned char digest[32], std::string_view name) {
  if (count_ == INT_MAX) return;
  if (name.size() > SIG_NAME_MAX) name = name.substr(0, SIG_NAME_MAX);
  if (impl_->append(digest, name)) ++count_;
}

void SigBuilder::add_hex(const char* hex, const char* name) {
  if (std::strlen(hex) != 64) return;
  unsigned char digest[32];
  if (!parse_digest(hex, digest)) {
    // Text that is no digest can never equal a file's digest: counted, but
    // nothing to look up.
    if (count_ < INT_MAX) ++count_;
    return;
  }
  add(digest, std::string_view(name, strnlen(name, SIG_NAME_MAX)));
}

void SigBuilder::add_builtin() { add_hex(EICAR_SHA256, "EICAR-Test-File"); }

void SigBuilder::add_text(std::string_view text) {
  sig_split_pieces(text, true, [this](std::string_view piece) {
    SigLine line;
    if (sig_parse_line(piece, &line)) add(line.digest, line.name);
  });
}

bool SigBuilder::add_file(int fd) {
  // Large reads, cut into pieces in memory: the same pieces a 512-byte line
  // buffer would give, without a call per line.
  constexpr std::size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kBuf]);
  if (!buf) return false;
  auto handle = [this](std::string_view piece) {
    SigLine line;
    if (sig_parse_line(piece, &line)) add(line.digest, line.name);
  };
  std::size_t have = 0;
  off_t off = 0;
  bool ok = true;
  for (bool eof = false; !eof;) {
    const ssize_t n = ::pread(fd, buf.get() + have, kBuf - have, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;  // a read error ends the file like its end does
      ok = n == 0;
    } else {
      have += static_cast<std::size_t>(n);
      off += n;
    }
    const std::size_t used = sig_split_pieces(std::string_view(buf.get(), have), eof, handle);
    std::memmove(buf.get(), buf.get() + used, have - used);
    have -= used;
  }
  return ok;
}

std::string SigBuilder::index_image(const FileStamp& source) {
  std::string out;
  if (!impl_->finish()) return out;
  impl_->emit(source, count_, [&](const void* p, std::uint64_t len) {
    out.append(static_cast<const char*>(p), len);
    return true;
  });
  return out;
}

int SigBuilder::write_index(int fd, const FileStamp& source) {
  if (!impl_->finish()) return -ENOMEM;
  int rc = 0;
  impl_->emit(source, count_, [&](const void* p, std::uint64_t len) {
    rc = write_all(fd, p, len);
    return rc == 0;
  });
  return rc;
}

std::shared_ptr<const SignatureDb> SigBuilder::build(const SigSource& source) {
  impl_->finish();  // without memory for the slots, a database that finds nothing
  std::shared_ptr<const Impl> storage(std::move(impl_));
  impl_ = std::make_unique<Impl>();
  const int count = std::exchange(count_, 0);
  return std::make_shared<SignatureDb>(storage, storage->table(), count, source, false);
}

// ---------------------------------------------------------------------------
// Reading an index

std::shared_ptr<const SignatureDb> sig_from_index_image(std::shared_ptr<const void> storage, const void* data,
                                                        std::size_t len, const FileStamp* expect) {
  if (len < sizeof(IndexHeader)) return nullptr;
  IndexHeader h;
  std::memcpy(&h, data, sizeof h);
  if (std::memcmp(h.magic, SIG_INDEX_MAGIC, sizeof SIG_INDEX_MAGIC) != 0 || h.format != SIG_INDEX_FORMAT ||
      h.byte_order != SIG_INDEX_BYTE_ORDER ||
      h.header_size != sizeof h || h.entry_size != SIG_ENTRY_SIZE) {
    return nullptr;
  }
  unsigned char sum[32];
  header_checksum(h, sum);
  if (std::memcmp(sum, h.checksum, sizeof sum) != 0 || h.file_size != len) return nullptr;
  const FileStamp src{h.src_dev, h.src_ino, h.src_size, h.src_mtime_ns, h.src_ctime_ns};
  if (expect != nullptr && !(src == *expect)) return nullptr;

  // The layout must be exactly the one the writer makes: sections in
  // order, each where the previous one ends (rounded up to a page), the
  // slot table sized for the entries. Counts are bounded by the length
  // before anything is multiplied.
  const char* base = static_cast<const char*>(data);
  if (h.entry_count > len / SIG_ENTRY_SIZE || h.slot_count > len / sizeof(std::uint64_t) ||
      h.names_len > len || h.count > INT_MAX || h.count < h.entry_count) {
    return nullptr;
  }
  if (h.slot_count != slots_for(h.entry_count) || h.max_probe >= h.slot_count ||
      h.slots_off != align_up(sizeof h) ||
      h.entries_off != align_up(h.slots_off + h.slot_count * sizeof(std::uint64_t)) ||
      h.names_off != align_up(h.entries_off + h.entry_count * SIG_ENTRY_SIZE) ||
      h.names_off > len || h.names_len != len - h.names_off || h.names_len > (std::uint64_t{1} << 32) ||
      reinterpret_cast<std::uintptr_t>(base + h.slots_off) % alignof(std::uint64_t) != 0) {
    return nullptr;
  }

  SignatureDb::Table t;
  t.slots = reinterpret_cast<const std::uint64_t*>(base + h.slots_off);
  t.slot_count = h.slot_count;
  t.max_probe = h.max_probe;
  t.entries = reinterpret_cast<const unsigned char*>(base + h.entries_off);
  t.entry_count = h.entry_count;
  t.names = base + h.names_off;
  t.names_len = h.names_len;
  std::memcpy(t.key, h.key, sizeof t.key);
  SigSource source;
  source.present = true;
  source.stamp = src;
  source.stable = true;  // only a file that had settled is ever indexed
  return std::make_shared<SignatureDb>(std::move(storage), t, static_cast<int>(h.count), source, true);
}

void sig_index_reseal(unsigned char* image, std::size_t len) {
  if (len < sizeof(IndexHeader)) return;
  IndexHeader h;
  std::memcpy(&h, image, sizeof h);
  h.file_size = len;
  header_checksum(h, h.checksum);
  std::memcpy(image, &h, sizeof h);
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// Maps the index open on `fd` when it was built from `expect`. An index is
// only ever replaced by a rename, never rewritten in place, so a mapping
// stays whole for as long as it is held (only the index's owner, this user
// or root, could truncate the file under it).
std::shared_ptr<const SignatureDb> map_index_fd(int fd, const FileStamp& expect) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(IndexHeader))) {
    return nullptr;
  }
  // Only this user's or root's index is read: no one else decides what
  // this process takes for signatures.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return nullptr;
  const std::size_t len = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto mapping = std::make_shared<FileMapping>(p, len);
  return sig_from_index_image(mapping, p, len, &expect);
}

std::shared_ptr<const SignatureDb> map_index(const char* index_path, const FileStamp& expect) {
  Fd fd(::open(index_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return nullptr;
  return map_index_fd(fd.get(), expect);
}

// The tables of the file open on `text`, in this process's memory.
std::shared_ptr<const SignatureDb> load_in_memory(int text, const FileStamp& stamp) {
  const std::int64_t taken = wall_clock_ns();
  SigBuilder b;
  b.add_builtin();
  const bool read_ok = b.add_file(text);
  FileStamp after;
  SigSource source;
  source.present = true;
  source.stamp = stamp;
  source.stable = read_ok && fstat_stamp(text, &after) && after == stamp && stamp_settled(stamp, taken);
  return b.build(source);
}

// Waits (at most three seconds) until the signature file's stamp `text` is
// settled: until a later change of it could not keep its change time. With
// both files on one file system the index file's own change time is the
// measure, exact at any granularity: `tmp` is touched until its change
// time passes the text's; otherwise the wall clock with the racy window.
bool wait_settled(const FileStamp& text, int tmp) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    FileStamp t;
    if (!fstat_stamp(tmp, &t)) return false;
    if (t.dev == text.dev ? text.ctime_ns < t.ctime_ns : stamp_settled(text, wall_clock_ns())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::futimens(tmp, nullptr);  // its times, change time included, move to now
  }
}

// Builds the index of the file open on `text` (stamp `stamp`) at
// `index_path` under its lock, and maps it; falls back to memory.
std::shared_ptr<const SignatureDb> build_index(int text, const FileStamp& stamp, const std::string& index_path,
                                               const SigOpenOptions& options) {
  const Fd lock = lock_file((index_path + ".lock").c_str(), options.lock_wait_ms);
  if (!lock) return load_in_memory(text, stamp);
  // Another process may have built it while this one waited.
  if (auto db = map_index(index_path.c_str(), stamp)) return db;

  for (int attempt = 0; attempt < 3; ++attempt) {
    FileStamp before;
    if (!fstat_stamp(text, &before)) break;
    TempFile tmp(index_path, 0644, true);
    if (!tmp) break;
    const bool settled = wait_settled(before, tmp.fd());
    SigBuilder b;
    b.add_builtin();
    const bool read_ok = b.add_file(text);
    FileStamp after;
    if (!read_ok || !fstat_stamp(text, &after) || !(after == before)) continue;  // changed while read
    SigSource source{true, before, settled};
    // A file still changing is served from memory, never indexed: its
    // stamp may not tell its next version from this one.
    if (!settled || b.write_index(tmp.fd(), before) != 0) return b.build(source);
    std::shared_ptr<const SignatureDb> db = map_index_fd(tmp.fd(), before);
    if (!db) return b.build(source);
    tmp.commit();  // should it fail, the mapping outlives the name
    return db;
  }
  return load_in_memory(text, stamp);
}

}  // namespace

std::shared_ptr<const SignatureDb> sig_open(const char* text_path, const char* index_path,
                                            const SigOpenOptions& options) {
  // O_NONBLOCK: a FIFO at the path must not hang the start; only a regular
  // file is read.
  Fd text(::open(text_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!text || ::fstat(text.get(), &st) != 0 || !S_ISREG(st.st_mode)) return builtin_only();
  const FileStamp stamp = file_stamp(st);
  if (static_cast<std::uint64_t>(st.st_size) < options.index_min_bytes) {
    ::unlink(index_path);  // an index of an earlier, larger file is of no use now
    return load_in_memory(text.get(), stamp);
  }
  if (auto db = map_index(index_path, stamp)) return db;
  return build_index(text.get(), stamp, index_path, options);
}

void sig_install(std::shared_ptr<const SignatureDb> db) {
  std::unique_lock lock(g_currentMutex);
  std::swap(g_current, db);
  lock.unlock();
  // The previous database, if this held its last reference, goes here,
  // outside the lock.
}

std::shared_ptr<const SignatureDb> sig_current() {
  {
    std::lock_guard lock(g_currentMutex);
    if (g_current) return g_current;
  }
  std::shared_ptr<const SignatureDb> db = builtin_only();
  std::lock_guard lock(g_currentMutex);
  if (!g_current) g_current = std::move(db);
  return g_current;
}

void sig_reload() {
  const std::string index = index_path_for(agent_paths().signatures.c_str());
  sig_install(sig_open(agent_paths().signatures.c_str(), index.c_str()));
}

void sig_init() { sig_reload(); }

int sig_count() { return sig_current()->count(); }

const char* sig_lookup(const unsigned char digest[32]) { return sig_current()->lookup(digest); }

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

void sig_write_default() {
  if (Fd f(::open(agent_paths().signatures.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)); f) return;
  // There but not readable: leave it alone (its entries are simply not
  // loaded). O_EXCL also refuses a link planted at the path.
  if (::access(agent_paths().signatures.c_str(), F_OK) == 0) return;
  UniqueFile out(std::fopen(agent_paths().signatures.c_str(), "wxe"));
  if (!out) return;
  std::fputs("# Halvern signature database\n"
             "# format: <sha256-hex> <threat name>   (one per line, # = comment)\n",
             out.get());
  std::fprintf(out.get(), "%s EICAR-Test-File\n", EICAR_SHA256);
}
