#include "engine/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/limits.h"
#include "engine/sha256.h"

namespace {

constexpr std::size_t kChunk = 65536;
constexpr int kMaxRetries = 8;  // ARCHIVE_RETRY in a row before a reader is given up
constexpr std::string_view k7zMagic("7z\xbc\xaf\x27\x1c", 6);

ArchiveLimits g_limits;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ArchiveFree>;

bool starts(const unsigned char* p, std::size_t n, std::string_view magic) {
  return n >= magic.size() && std::memcmp(p, magic.data(), magic.size()) == 0;
}

// A compressed stream (not yet known to hold an archive): read as one
// member when nothing inside is an archive.
bool compressed_stream(const unsigned char* p, std::size_t n) {
  return starts(p, n, "\x1f\x8b") || starts(p, n, "BZh") || starts(p, n, std::string_view("\xfd" "7zXZ\0", 6)) ||
         starts(p, n, "\x28\xb5\x2f\xfd");
}

// The formats and filters read, named one by one: no format joins by a
// library upgrade alone.
Reader new_reader(bool raw) {
  Reader a(archive_read_new());
  if (!a) return a;
  struct archive* r = a.get();
  archive_read_support_filter_gzip(r);
  archive_read_support_filter_bzip2(r);
  archive_read_support_filter_xz(r);
  archive_read_support_filter_lzma(r);
  archive_read_support_filter_zstd(r);
  archive_read_support_format_zip(r);
  archive_read_support_format_tar(r);
  archive_read_support_format_gnutar(r);
  archive_read_support_format_7zip(r);
  archive_read_support_format_cpio(r);
  archive_read_support_format_ar(r);
  archive_read_support_format_rar(r);
  archive_read_support_format_rar5(r);
  // Any byte stream is "raw": only for what starts as a compressed stream.
  if (raw) archive_read_support_format_raw(r);
  return a;
}

std::string_view base_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The one member of a compressed stream: the stream's name without its
// last extension ("x.gz" holds "x").
std::string raw_member_name(std::string_view container) {
  std::string_view base = base_of(container);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  return base.empty() ? std::string("data") : std::string(base);
}

// The archive file, read through its descriptor.
struct FdSource {
  int fd;
  std::int64_t size;
  std::int64_t pos = 0;
  unsigned char buf[kChunk];
};

la_ssize_t fd_read(struct archive* a, void* data, const void** out) {
  FdSource* s = static_cast<FdSource*>(data);
  *out = s->buf;
  for (;;) {
    const ssize_t n = ::pread(s->fd, s->buf, sizeof s->buf, s->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "read failed");
      return -1;
    }
    s->pos += n;
    return n;
  }
}

la_int64_t fd_seek(struct archive*, void* data, la_int64_t offset, int whence) {
  FdSource* s = static_cast<FdSource*>(data);
  std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->size;
  if (offset < -base) return ARCHIVE_FATAL;
  s->pos = base + offset;
  return s->pos;
}

la_int64_t fd_skip(struct archive*, void* data, la_int64_t request) {
  FdSource* s = static_cast<FdSource*>(data);
  if (request <= 0) return 0;
  const std::int64_t left = s->size > s->pos ? s->size - s->pos : 0;
  const std::int64_t n = request < left ? request : left;
  s->pos += n;
  return n;
}

class Walk;

// One member being read: its digest and first bytes, filled as its bytes
// pass, whoever pulls them (the walk itself, or a nested reader).
struct Member {
  struct archive* parent;
  sha256_context ctx;
  std::vector<unsigned char> head;  // up to SCAN_HEAD_BYTES
  std::uint64_t bytes = 0;
  bool failed = false;  // the parent could not give its data
};

// A nested reader's source: the member's head again, then the rest of it
// straight from the parent.
struct NestedSource {
  Walk* walk;
  Member* member;
  std::size_t replayed = 0;
  unsigned char buf[kChunk];
};

la_ssize_t nested_read(struct archive* a, void* data, const void** out);

// The time budget of this thread's walks (ArchiveTimeBudget), 0 for none.
thread_local std::uint64_t t_budget_ms = 0;

class Walk {
 public:
  Walk(std::uint64_t packed, const ArchiveLimits& limits, ArchiveMemberCheck& check)
      : packed_(packed),
        limits_(limits),
        check_(check),
        budgeted_(t_budget_ms != 0 && t_budget_ms < limits.max_ms),
        deadline_(std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(budgeted_ ? t_budget_ms : limits.max_ms)) {}

  // Reads every member of `a` (open), at nesting `depth` (1: the file).
  // False when the reader failed before its end.
  bool members(struct archive* a, int depth, std::string_view container) {
    int retries = 0;
    for (;;) {
      struct archive_entry* e = nullptr;
      const int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) return true;
      if (r == ARCHIVE_RETRY && ++retries < kMaxRetries) continue;
      if (r == ARCHIVE_RETRY || r < ARCHIVE_WARN) {
        if (archive_read_has_encrypted_entries(a) > 0) encrypted_ = true;
        return false;
      }
      retries = 0;
      const char* path = archive_entry_pathname(e);
      std::string name = archive_format(a) == ARCHIVE_FORMAT_RAW ? raw_member_name(container)
                         : path != nullptr && path[0] != '\0' ? std::string(path)
                                                              : std::string("?");
      chain_.push_back(name);
      bool ok = true;
      if (++out_.members > limits_.max_members) {
        limit("archive_max_members");
      } else if (!in_time() || archive_entry_filetype(e) != AE_IFREG) {
        // Out of time (the walk ends), or nothing to read: a directory, a
        // link, a device.
      } else if (archive_entry_is_encrypted(e)) {
        encrypted_ = true;  // its data is skipped with the next header
      } else if (archive_entry_size_is_set(e) &&
                 static_cast<std::uint64_t>(archive_entry_size(e)) > limits_.max_member_bytes) {
        // Said before a byte is read: a sparse or forged size ends the walk now.
        limit("member size");
      } else {
        ok = member(a, depth, name);
      }
      chain_.pop_back();
      if (stop_) return true;
      if (!ok) return false;
    }
  }

  // Counts `n` more bytes of the member `m`; false (the walk ends) past a
  // limit.
  bool count(Member& m, std::size_t n) {
    m.bytes += n;
    out_.bytes += n;
    if (m.bytes > limits_.max_member_bytes) return limit("member size");
    if (out_.bytes > limits_.max_bytes) return limit("archive_max_mb");
    if (limits_.max_ratio != 0 && out_.bytes > ARCHIVE_RATIO_FLOOR && out_.bytes / limits_.max_ratio > packed_) return limit("archive_max_ratio");
    return in_time();
  }

  // Takes the bytes the parent gave for `m`.
  bool take(Member& m, const unsigned char* p, std::size_t n) {
    if (!count(m, n)) return false;
    sha256_update(&m.ctx, p, n);
    if (m.head.size() < SCAN_HEAD_BYTES) {
      const std::size_t room = SCAN_HEAD_BYTES - m.head.size();
      m.head.insert(m.head.end(), p, p + (n < room ? n : room));
    }
    return true;
  }

  // Pulls up to `cap` bytes of the current member from its parent into
  // `buf`: the count, or 0 at its end, or -1 when it failed or a limit hit.
  la_ssize_t pull(Member& m, unsigned char* buf, std::size_t cap) {
    for (int retries = 0;; ++retries) {
      const la_ssize_t n = archive_read_data(m.parent, buf, cap);
      if (n == ARCHIVE_RETRY && retries + 1 < kMaxRetries) continue;
      if (n < 0) {
        m.failed = true;
        return -1;
      }
      if (n > 0 && !take(m, buf, static_cast<std::size_t>(n))) return -1;
      return n;
    }
  }

  const ArchiveFinding& finding() const { return out_; }
  ArchiveFinding& finding() { return out_; }
  bool stopped() const { return stop_; }
  bool encrypted() const { return encrypted_; }

 private:
  bool in_time() {
    if (std::chrono::steady_clock::now() <= deadline_) return true;
    if (!budgeted_) return limit("archive_max_seconds");
    if (!stop_) {
      stop_ = true;
      out_.outcome = ArchiveOutcome::deferred;
      out_.member = joined();
    }
    return false;
  }

  // Ends the walk on the limit `why`, at the member being read.
  bool limit(const char* why) {
    if (!stop_) {
      stop_ = true;
      out_.outcome = ArchiveOutcome::limit_exceeded;
      out_.why = why;
      out_.member = joined();
    }
    return false;
  }

  // The chain of names, cut to ARCHIVE_MEMBER_MAX bytes: names inside an
  // archive are the archive's maker's to choose.
  std::string joined() const {
    std::string s;
    for (const std::string& c : chain_) {
      if (!s.empty()) s += ARCHIVE_MEMBER_SEPARATOR;
      s += c;
    }
    if (s.size() > ARCHIVE_MEMBER_MAX) s.resize(ARCHIVE_MEMBER_MAX);
    return s;
  }

  // Reads the current member of `a` to its end, through a nested reader
  // when it is an archive itself, and judges it.
  bool member(struct archive* a, int depth, const std::string& name) {
    Member m{a, {}, {}, 0, false};
    sha256_init(&m.ctx);
    m.head.reserve(SCAN_HEAD_BYTES);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    while (m.head.size() < SCAN_HEAD_BYTES) {
      const la_ssize_t n = pull(m, buf.get(), kChunk);
      if (n < 0) return stop_ ? true : failed(a);
      if (n == 0) break;
    }
    if (archive_sniff(m.head.data(), m.head.size())) {
      if (depth >= limits_.max_depth) {
        limit("depth");
        return true;
      }
      if (starts(m.head.data(), m.head.size(), k7zMagic)) {
        // 7z keeps its directory at its end: read from memory, whole.
        if (!nested_in_memory(m, buf.get(), depth + 1, name)) return stop_ ? true : failed(a);
      } else {
        nested(m, depth + 1, name);
      }
      if (stop_) return true;
    }
    for (;;) {  // the rest of it, whatever the nested reader left
      const la_ssize_t n = pull(m, buf.get(), kChunk);
      if (n < 0) return stop_ ? true : failed(a);
      if (n == 0) break;
    }
    unsigned char digest[32];
    sha256_final(&m.ctx, digest);
    const std::string chain = joined();
    if (const char* threat = check_.check(chain.c_str(), m.head.data(), m.head.size(), digest)) {
      stop_ = true;
      out_.outcome = ArchiveOutcome::detected;
      out_.threat = threat;
      out_.member = chain;
    }
    return true;
  }

  bool failed(struct archive* a) {
    if (archive_read_has_encrypted_entries(a) > 0) encrypted_ = true;
    return false;
  }

  // Walks the member `m`, a 7z archive, from a copy of it in memory (at
  // most ARCHIVE_SEEKABLE_MAX bytes: past that the walk ends on a limit).
  // False when the parent failed to give it.
  bool nested_in_memory(Member& m, unsigned char* buf, int depth, const std::string& name) {
    std::vector<unsigned char> whole(m.head);
    for (;;) {
      const la_ssize_t n = pull(m, buf, kChunk);
      if (n < 0) return false;
      if (n == 0) break;
      if (whole.size() + static_cast<std::size_t>(n) > ARCHIVE_SEEKABLE_MAX) {
        limit("7z member size");
        return true;
      }
      whole.insert(whole.end(), buf, buf + n);
    }
    Reader r = new_reader(false);
    if (r && archive_read_open_memory(r.get(), whole.data(), whole.size()) == ARCHIVE_OK) members(r.get(), depth, name);
    return true;
  }

  // Walks the member `m`, an archive itself, without unpacking it anywhere.
  void nested(Member& m, int depth, const std::string& name) {
    Reader r = new_reader(compressed_stream(m.head.data(), m.head.size()));
    if (!r) return;
    std::unique_ptr<NestedSource> src(new NestedSource{this, &m, 0, {}});
    archive_read_set_callback_data(r.get(), src.get());
    archive_read_set_read_callback(r.get(), nested_read);
    if (archive_read_open1(r.get()) != ARCHIVE_OK) return;  // not an archive after all: one plain member
    members(r.get(), depth, name);
    // A damaged nested archive is a plain member: what it gave was judged,
    // the rest is digested with the member.
  }

  std::uint64_t packed_;
  const ArchiveLimits& limits_;
  ArchiveMemberCheck& check_;
  bool budgeted_;  // the deadline is this thread's budget, not a limit
  std::chrono::steady_clock::time_point deadline_;
  std::vector<std::string> chain_;
  ArchiveFinding out_;
  bool stop_ = false;
  bool encrypted_ = false;
};

la_ssize_t nested_read(struct archive*, void* data, const void** out) {
  NestedSource* s = static_cast<NestedSource*>(data);
  Member& m = *s->member;
  if (s->replayed < m.head.size()) {
    *out = m.head.data() + s->replayed;
    const std::size_t n = m.head.size() - s->replayed;
    s->replayed = m.head.size();
    return static_cast<la_ssize_t>(n);
  }
  *out = s->buf;
  return s->walk->pull(m, s->buf, sizeof s->buf);
}

}  // namespace

void archive_set_limits(const ArchiveLimits& limits) { g_limits = limits; }

ArchiveTimeBudget::ArchiveTimeBudget(std::uint64_t max_ms) : previous_(t_budget_ms) { t_budget_ms = max_ms; }

ArchiveTimeBudget::~ArchiveTimeBudget() { t_budget_ms = previous_; }

const ArchiveLimits& archive_limits() { return g_limits; }

bool archive_sniff(const unsigned char* p, std::size_t n) {
  if (compressed_stream(p, n)) return true;
  if (starts(p, n, "PK\x03\x04") || starts(p, n, "PK\x05\x06") || starts(p, n, "PK\x07\x08")) return true;
  if (starts(p, n, k7zMagic) || starts(p, n, "Rar!\x1a\x07") || starts(p, n, "!<arch>\n")) return true;
  if (starts(p, n, "070707") || starts(p, n, "070701") || starts(p, n, "070702")) return true;
  if (starts(p, n, "\xc7\x71") || starts(p, n, "\x71\xc7")) return true;  // binary cpio, either byte order
  return n >= 262 && std::memcmp(p + 257, "ustar", 5) == 0;
}

ArchiveFinding archive_scan_fd(int fd, std::uint64_t size, const char* name, const ArchiveLimits& limits,
                               ArchiveMemberCheck& check) {
  Walk walk(size, limits, check);
  std::unique_ptr<FdSource> src(new FdSource{fd, static_cast<std::int64_t>(size), 0, {}});
  const la_ssize_t first = ::pread(fd, src->buf, sizeof src->buf, 0);
  if (first <= 0 || !archive_sniff(src->buf, static_cast<std::size_t>(first))) return walk.finding();
  Reader r = new_reader(compressed_stream(src->buf, static_cast<std::size_t>(first)));
  if (!r) return walk.finding();
  archive_read_set_callback_data(r.get(), src.get());
  archive_read_set_read_callback(r.get(), fd_read);
  archive_read_set_seek_callback(r.get(), fd_seek);
  archive_read_set_skip_callback(r.get(), fd_skip);
  if (archive_read_open1(r.get()) != ARCHIVE_OK) return walk.finding();
  const bool whole = walk.members(r.get(), 1, name != nullptr ? name : "");
  ArchiveFinding& out = walk.finding();
  if (walk.stopped()) return out;  // detected, or a limit
  if (walk.encrypted()) {
    out.outcome = ArchiveOutcome::encrypted;
  } else {
    // A damaged archive is judged as a plain file.
    out.outcome = whole ? ArchiveOutcome::clean : ArchiveOutcome::not_archive;
  }
  return out;
}
