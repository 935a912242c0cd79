// The archive member walk over arbitrary bytes, under small limits: it ends,
// its counts keep to the limits, and a finding names a member only when it
// is about one.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/fileutil.h"
#include "engine/archive.h"

namespace {

// Fires on members that start with "BAD".
class Marker : public ArchiveMemberCheck {
 public:
  const char* check(const char*, const unsigned char* head, std::size_t n, const unsigned char*) override {
    return n >= 3 && std::memcmp(head, "BAD", 3) == 0 ? "Fuzz.Marker" : nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fd fd(::memfd_create("archive", MFD_CLOEXEC));
  if (!fd) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd.get(), data + done, size - done);
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  ArchiveLimits limits;
  limits.max_members = 64;
  limits.max_bytes = 8u << 20;
  limits.max_member_bytes = 4u << 20;
  limits.max_ms = 2000;
  Marker marker;
  const ArchiveFinding f = archive_scan_fd(fd.get(), size, "fuzz.bin", limits, marker);
  // A limit stops the walk within one read of it.
  if (f.members > limits.max_members + 1) std::abort();
  if (f.bytes > limits.max_bytes + (1u << 20)) std::abort();
  if (f.member.size() > ARCHIVE_MEMBER_MAX) std::abort();
  if (f.outcome == ArchiveOutcome::detected && (f.threat != "Fuzz.Marker" || f.member.empty())) std::abort();
  return 0;
}
