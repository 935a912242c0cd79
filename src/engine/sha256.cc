/*
 * Computes SHA-256 digests, HMAC-SHA256 and file digests from one block compression that has two
 * implementations: a portable one and one built on the x86 SHA extensions. `sha256_init`,
 * `sha256_update` and `sha256_final` must be called in that order on a context. Every compression
 * goes through the atomic `g_transform` pointer. That pointer starts at `transform_first`, which
 * picks the path on the first digest, and `sha256_force_portable` can reset it. Both paths read
 * and write `h` in the same word order, so a context may switch paths between calls.
 */
#include "engine/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/fileutil.h"
#include "engine/sha256_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Gates the hardware path; on other targets `transform_shani` just calls the portable compression
// and `cpu_has_sha` is false.
#define SHA256_HAVE_X86 1
#endif

namespace {

// Added in round i as `Ki`; the hardware path loads four at a time from `&K[4 * i]`, so the table
// must stay contiguous and 64 long.
constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The state `sha256_init` copies into every new context.
constexpr std::uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Compresses `blocks` consecutive 64-byte blocks into `h`.
using TransformFn = void (*)(std::uint32_t h[8], const unsigned char* data, std::size_t blocks);

// `n` must be 1..31, since a shift by 32 is undefined; every call here passes a constant in that
// range.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// `memcpy` lets `p` be unaligned; the swap yields the big-endian word on a little-endian host.
inline std::uint32_t load_be32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// The plain FIPS 180-4 compression. The schedule lives in a 16-word ring so
// that it stays in registers; the rounds are unrolled by the macros below.
void transform_portable(std::uint32_t h[8], const unsigned char* data, std::size_t blocks) {
  // The eighth word is named `k` because `h` is the array; the state stays in locals for all
  // blocks and is written back once at the end.
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  while (blocks-- > 0) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    // Kept for the feed-forward addition after the 64 rounds.
    const std::uint32_t sa = a, sb = b, sc = c, sd = d, se = e, sf = f, sg = g, sk = k;

// Instead of shifting eight variables each round, a round writes only two of them: `D` becomes the
// new e and `H` the new a. The next round's arguments are rotated one place, so after eight rounds
// the names line up again.
#define SHA256_ROUND(A, B, C, D, E, F, G, H, Wi, Ki)                                  \
  do {                                                                                \
    std::uint32_t t1 = H + (rotr(E, 6) ^ rotr(E, 11) ^ rotr(E, 25)) +                 \
                       ((E & F) ^ (~E & G)) + Ki + Wi;                                \
    std::uint32_t t2 = (rotr(A, 2) ^ rotr(A, 13) ^ rotr(A, 22)) + ((A & B) ^ (A & C) ^ (B & C)); \
    D += t1;                                                                          \
    H = t1 + t2;                                                                      \
  } while (0)
// `w[i & 15]` still holds W[i-16], so adding to it in place gives W[i]. For example, i = 16
// updates `w[0]` from `w[14]`, `w[9]` and `w[1]`.
#define SHA256_EXPAND(i)                                                                      \
  (w[(i) & 15] += (rotr(w[((i) - 2) & 15], 17) ^ rotr(w[((i) - 2) & 15], 19) ^               \
                   (w[((i) - 2) & 15] >> 10)) +                                               \
                  w[((i) - 7) & 15] +                                                         \
                  (rotr(w[((i) - 15) & 15], 7) ^ rotr(w[((i) - 15) & 15], 18) ^               \
                   (w[((i) - 15) & 15] >> 3)))
#define SHA256_EIGHT(i, W)                                 \
  SHA256_ROUND(a, b, c, d, e, f, g, k, W(i + 0), K[i + 0]); \
  SHA256_ROUND(k, a, b, c, d, e, f, g, W(i + 1), K[i + 1]); \
  SHA256_ROUND(g, k, a, b, c, d, e, f, W(i + 2), K[i + 2]); \
  SHA256_ROUND(f, g, k, a, b, c, d, e, W(i + 3), K[i + 3]); \
  SHA256_ROUND(e, f, g, k, a, b, c, d, W(i + 4), K[i + 4]); \
  SHA256_ROUND(d, e, f, g, k, a, b, c, W(i + 5), K[i + 5]); \
  SHA256_ROUND(c, d, e, f, g, k, a, b, W(i + 6), K[i + 6]); \
  SHA256_ROUND(b, c, d, e, f, g, k, a, W(i + 7), K[i + 7])
#define SHA256_W(i) w[i]

    // Rounds 0..15 use the loaded message words unchanged.
    SHA256_EIGHT(0, SHA256_W);
    SHA256_EIGHT(8, SHA256_W);
    // Runs r = 16, 32, 48, each covering 16 rounds that expand the schedule first, for 64 rounds
    // in all.
    for (int r = 16; r < 64; r += 16) {
      SHA256_EIGHT(r, SHA256_EXPAND);
      SHA256_EIGHT(r + 8, SHA256_EXPAND);
    }
#undef SHA256_W
#undef SHA256_EIGHT
#undef SHA256_EXPAND
#undef SHA256_ROUND

    // The feed-forward: the block's result is added to the state it started from.
    a += sa, b += sb, c += sc, d += sd, e += se, f += sf, g += sg, k += sk;
    data += 64;
  }
  h[0] = a, h[1] = b, h[2] = c, h[3] = d, h[4] = e, h[5] = f, h[6] = g, h[7] = k;
}

#ifdef SHA256_HAVE_X86
// The x86 SHA extensions: each sha256rnds2 does two rounds on the state held
// as ABEF/CDGH, sha256msg1/msg2 expand the schedule four words at a time.
__attribute__((target("sha,sse4.1"))) void transform_shani(std::uint32_t h[8],
                                                            const unsigned char* data,
                                                            std::size_t blocks) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instruction wants the state as ABEF and CDGH; the steps below rearrange it, and the tail
  // undoes this.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));  // ABCD
  __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));  // EFGH
  tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
  st1 = _mm_shuffle_epi32(st1, 0x1B);           // HGFE
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);   // ABEF
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);        // CDGH

  while (blocks-- > 0) {
    // Saved for the feed-forward after the block.
    const __m128i save0 = st0, save1 = st1;
    __m128i x[4];
    for (int i = 0; i < 4; ++i) {
      x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              swap);
    }
    // Schedule words are computed a few rounds ahead of their use, so the
    // sha256msg1/msg2 work overlaps the rounds:
    // W[t] = σ1(W[t-2]) + W[t-7] + σ0(W[t-15]) + W[t-16], four at a time.
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      // `m` holds W+K for four rounds; `sha256rnds2` uses its two low lanes, and the shuffle below
      // moves the two high lanes down for the next two rounds.
      __m128i m = _mm_add_epi32(x[i & 3],
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K[4 * i])));
      st1 = _mm_sha256rnds2_epu32(st1, st0, m);
      // For i = 3..14 this completes schedule group i+1, so groups 4..15 are ready one step before
      // use; groups 0..3 are the message itself.
      if (i >= 3 && i <= 14) {
        // Adds the W[t-7] words, taken across groups i-1 and i by `alignr`, to the partial sum
        // `sha256msg1` left in that slot.
        __m128i part = _mm_add_epi32(x[(i + 1) & 3], _mm_alignr_epi8(x[i & 3], x[(i - 1) & 3], 4));
        x[(i + 1) & 3] = _mm_sha256msg2_epu32(part, x[i & 3]);
      }
      m = _mm_shuffle_epi32(m, 0x0E);
      st0 = _mm_sha256rnds2_epu32(st0, st1, m);
      // For i = 1..12 this starts the σ0 part of group i+3, which reuses the slot of group i-1,
      // now spent.
      if (i >= 1 && i <= 12) x[(i - 1) & 3] = _mm_sha256msg1_epu32(x[(i - 1) & 3], x[i & 3]);
    }
    st0 = _mm_add_epi32(st0, save0);
    st1 = _mm_add_epi32(st1, save1);
    data += 64;
  }

  // Puts the words back in `h[0..7]` order, the layout the portable path and `sha256_final` read.
  tmp = _mm_shuffle_epi32(st0, 0x1B);           // FEBA
  st1 = _mm_shuffle_epi32(st1, 0xB1);           // DCHG
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);        // DCBA
  st1 = _mm_alignr_epi8(st1, tmp, 8);           // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), st1);
}

// SSSE3 is required for the byte shuffle of the loads, SSE4.1 for the blend, and leaf 7 for the
// SHA bit; a failed CPUID query means no hardware path.
bool cpu_has_sha() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse41 = (c & bit_SSE4_1) != 0, ssse3 = (c & bit_SSSE3) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return sse41 && ssse3 && (b & bit_SHA) != 0;
}
#else
bool cpu_has_sha() { return false; }
void transform_shani(std::uint32_t h[8], const unsigned char* data, std::size_t blocks) {
  transform_portable(h, data, blocks);
}
#endif

TransformFn best_transform() { return cpu_has_sha() ? transform_shani : transform_portable; }

// The first digest picks the path from the CPU's features; constant
// initialisation keeps this valid for digests taken during start-up. Atomic:
// threads may take their first digests at the same moment.
void transform_first(std::uint32_t h[8], const unsigned char* data, std::size_t blocks);
// Concurrent first calls may each store `best_transform()`; they store the same value, so relaxed
// order is enough.
std::atomic<TransformFn> g_transform{transform_first};

void transform(std::uint32_t h[8], const unsigned char* data, std::size_t blocks) {
  g_transform.load(std::memory_order_relaxed)(h, data, blocks);
}

// Replaces itself before the first compression, so every later call goes straight to the chosen
// path.
void transform_first(std::uint32_t h[8], const unsigned char* data, std::size_t blocks) {
  g_transform.store(best_transform(), std::memory_order_relaxed);
  transform(h, data, blocks);
}

void to_hex(const unsigned char digest[32], char out[65]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  out[64] = '\0';
}

}  // namespace

bool sha256_hw_available() { return cpu_has_sha(); }

void sha256_force_portable(bool on) {
  g_transform.store(on ? transform_portable : best_transform(), std::memory_order_relaxed);
}

// Resolves the lazy pointer first; otherwise `transform_first` would count as hardware even on a
// CPU without the extensions.
bool sha256_using_hw() {
  if (g_transform.load(std::memory_order_relaxed) == transform_first) {
    g_transform.store(best_transform(), std::memory_order_relaxed);
  }
  return g_transform.load(std::memory_order_relaxed) != transform_portable;
}

void sha256_init(sha256_context* ctx) {
  ctx->fill = 0;
  ctx->bit_length = 0;
  std::memcpy(ctx->h, H0, sizeof H0);
}

// Tops up a partly filled block first, then compresses whole blocks in place, then keeps the tail.
// For example, with fill 60 and len 70, 4 bytes complete the block, 1 whole block follows and 2
// bytes stay with fill 2.
void sha256_update(sha256_context* ctx, const void* data, std::uint64_t len) {
  if (len == 0) return;  // the pointer of an empty piece may be null
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (ctx->fill > 0) {
    std::uint64_t take = 64 - ctx->fill;
    if (take > len) take = len;
    std::memcpy(ctx->block + ctx->fill, p, take);
    ctx->fill += static_cast<std::uint32_t>(take);
    p += take;
    len -= take;
    // Still short of a block, so `len` is 0 here and nothing else is left to do.
    if (ctx->fill < 64) return;
    transform(ctx->h, ctx->block, 1);
    ctx->bit_length += 512;
    ctx->fill = 0;
  }
  // Whole blocks are compressed straight from the caller's memory.
  if (const std::uint64_t blocks = len / 64; blocks > 0) {
    transform(ctx->h, p, blocks);
    ctx->bit_length += blocks * 512;
    p += blocks * 64;
    len -= blocks * 64;
  }
  if (len > 0) {
    std::memcpy(ctx->block, p, len);
    ctx->fill = static_cast<std::uint32_t>(len);
  }
}

// The context is spent afterwards; hashing again needs `sha256_init`.
void sha256_final(sha256_context* ctx, unsigned char out[32]) {
  const std::uint32_t n = ctx->fill;
  ctx->block[n] = 0x80;
  // With n = 55 the 0x80 byte lands at 55 and the length fits at 56..63. With n = 56..63 there is
  // no room, so this block is zero-filled and compressed, and a second block carries only the
  // length.
  if (n < 56) {
    std::memset(ctx->block + n + 1, 0, 55 - n);
  } else {
    std::memset(ctx->block + n + 1, 0, 63 - n);
    transform(ctx->h, ctx->block, 1);
    std::memset(ctx->block, 0, 56);
  }
  // Adds the bits of the bytes still held in `block`, which were not yet counted; the count wraps
  // modulo 2^64.
  ctx->bit_length += 8ULL * n;
  // The length is stored big-endian, most significant byte first.
  for (int i = 0; i < 8; ++i) ctx->block[56 + i] = static_cast<unsigned char>(ctx->bit_length >> (56 - 8 * i));
  transform(ctx->h, ctx->block, 1);
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t v = __builtin_bswap32(ctx->h[i]);
    std::memcpy(out + 4 * i, &v, 4);
  }
}

void sha256_hex(const unsigned char digest[32], char out[65]) { to_hex(digest, out); }

void sha256_buf(const void* data, std::uint64_t len, char out[65]) {
  sha256_context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data, len);
  unsigned char digest[32];
  sha256_final(&ctx, digest);
  to_hex(digest, out);
}

// An empty key leaves `k` all zero. The result is H((k^0x5c-pad) || H((k^0x36-pad) || data)),
// built from two contexts in sequence.
void hmac_sha256_hex(const void* key, std::uint64_t key_len, const void* data, std::uint64_t len, char out[65]) {
  // A key longer than a block is first hashed; the rest is padded with zeros.
  unsigned char k[64] = {};
  if (key_len > sizeof k) {
    sha256_context kc;
    sha256_init(&kc);
    sha256_update(&kc, key, key_len);
    sha256_final(&kc, k);
  } else if (key_len > 0) {
    std::memcpy(k, key, key_len);
  }
  unsigned char pad[64];
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x36;
  sha256_context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, pad, sizeof pad);
  sha256_update(&ctx, data, len);
  unsigned char inner[32];
  sha256_final(&ctx, inner);
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x5c;
  sha256_init(&ctx);
  sha256_update(&ctx, pad, sizeof pad);
  sha256_update(&ctx, inner, sizeof inner);
  unsigned char digest[32];
  sha256_final(&ctx, digest);
  to_hex(digest, out);
}

// `pread` from offset 0 digests from the first byte and leaves the descriptor's offset alone.
// EINTR is retried; any other error ends the loop with rc -1, after the digest of the bytes read
// so far is still written.
int sha256_fd(int fd, char out[65]) {
  sha256_context ctx;
  sha256_init(&ctx);
  unsigned char buf[65536];
  off_t off = 0;
  int rc = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = -1;
    if (n <= 0) break;
    sha256_update(&ctx, buf, static_cast<std::uint64_t>(n));
    off += n;
  }
  unsigned char digest[32];
  sha256_final(&ctx, digest);
  to_hex(digest, out);
  return rc;
}

// The result of `sha256_fd` is ignored, so a read error still returns 0 with the digest of the
// bytes read before it.
int sha256_file(const char* path, char out[65]) {
  Fd fd(::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -1;
  sha256_fd(fd.get(), out);  // a read error ends the message like end of file
  return 0;
}
