// Archive members: a walk over the members of an archive read through a
// descriptor the caller holds, nested archives included, within limits that
// always end it with an answer.
//
// Formats read (libarchive): zip, tar, 7z, cpio, ar (so .deb), rar and rar5;
// compressed by gzip, bzip2, xz, lzma or zstd. A single compressed stream
// (x.gz) is an archive of one member. Members are streamed: never written to
// disk, never held whole in memory (their first SCAN_HEAD_BYTES excepted).
// A member that is itself an archive is read by a nested reader that pulls
// from its parent's stream; a 7z, which must be read out of order, from a
// copy of it in memory (up to ARCHIVE_SEEKABLE_MAX).
//
// Threads: archive_set_limits() before any thread starts; the walk itself
// keeps all its state on the caller's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What one archive may cost. Bytes are member bytes as unpacked, counted at
// every level together (a member of a nested archive counts, and so does the
// nested archive itself as a member of its parent).
struct ArchiveLimits {
  std::uint64_t max_members = 10000;                  // `archive_max_members`
  std::uint64_t max_bytes = 400ull * 1024 * 1024;     // `archive_max_mb`
  std::uint64_t max_member_bytes = 100ull * 1024 * 1024;
  std::uint64_t max_ratio = 200;                      // `archive_max_ratio`: unpacked per packed byte
  std::uint64_t max_ms = 60000;                       // `archive_max_seconds`
  int max_depth = 5;                                  // archives within archives, the outer one included
};

// The ratio is not applied before this many bytes were unpacked: a small
// archive of a few text files compresses far beyond any sane ratio.
inline constexpr std::uint64_t ARCHIVE_RATIO_FLOOR = 1024 * 1024;
// Separates the names of a member chain: "x.zip//inner.tar.gz//eicar.com".
inline constexpr char ARCHIVE_MEMBER_SEPARATOR[] = "//";
// A 7z inside another archive is read from a copy in memory (its directory
// is at its end); a larger one ends the walk on a limit.
inline constexpr std::size_t ARCHIVE_SEEKABLE_MAX = 16 * 1024 * 1024;
// A member chain longer than this is cut.
inline constexpr std::size_t ARCHIVE_MEMBER_MAX = 1024;

// The limits every scan of this process applies (app/settings.h sets them
// from the configuration at start).
void archive_set_limits(const ArchiveLimits& limits);
const ArchiveLimits& archive_limits();

// Judges one member once its whole content was read.
class ArchiveMemberCheck {
 public:
  virtual ~ArchiveMemberCheck() = default;
  // `member` is the chain of names below the archive ("inner.tar.gz//x"),
  // `head` holds the member's first `n` bytes (at most SCAN_HEAD_BYTES),
  // `digest` the SHA-256 of all of it. Returns the threat found, or null.
  // The text must outlive the walk.
  virtual const char* check(const char* member, const unsigned char* head, std::size_t n,
                            const unsigned char digest[32]) = 0;
};

enum class ArchiveOutcome {
  not_archive,     // not an archive the walker reads, or damaged: the file is judged as a plain file
  clean,           // every member was read to its end and none fired
  detected,        // a member fired (threat, member)
  limit_exceeded,  // a limit ended the walk (why, member where it did)
  encrypted,       // nothing fired, but members could not be read for their encryption
  deferred,        // nothing fired before the walk ran out of its thread's time budget
};

// For as long as it lives, walks on this thread get at most `max_ms` (when
// that is less than the limits allow) and end `deferred` when they run out
// of it, instead of past a limit: a thread that must stay responsive (the
// daemon's realtime loop) hands such an archive to one that may take its
// time. Budgets nest; the innermost holds.
class ArchiveTimeBudget {
 public:
  explicit ArchiveTimeBudget(std::uint64_t max_ms);
  ~ArchiveTimeBudget();
  ArchiveTimeBudget(const ArchiveTimeBudget&) = delete;
  ArchiveTimeBudget& operator=(const ArchiveTimeBudget&) = delete;

 private:
  std::uint64_t previous_;
};

struct ArchiveFinding {
  ArchiveOutcome outcome = ArchiveOutcome::not_archive;
  std::string threat;  // detected: what the member check said
  std::string member;  // the chain below the archive, "inner.tar.gz//eicar.com"
  std::string why;     // limit_exceeded: which limit
  std::uint64_t members = 0;  // members met, every level together
  std::uint64_t bytes = 0;    // member bytes read, every level together
};

// Whether `n` first bytes of a file look like an archive or a compressed
// stream the walker reads (so that a plain file costs nothing more).
bool archive_sniff(const unsigned char* head, std::size_t n);

// Walks the archive open as `fd` (read with pread from its start; the offset
// is left alone), `size` bytes long. `name` is the archive's base name: a
// compressed stream's one member is named after it, without the extension.
// Stops at the first member `check` fires on.
ArchiveFinding archive_scan_fd(int fd, std::uint64_t size, const char* name, const ArchiveLimits& limits,
                               ArchiveMemberCheck& check);
