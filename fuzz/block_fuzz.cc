// What the blocking gate reads from the kernel: a mount table (whose mount
// points users may name) and a batch of permission events. Any bytes must
// parse without reading outside them; every mount point handed out is
// absolute and every record whole.
#include <sys/fanotify.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "realtime/block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const MountEntry& m : parse_mountinfo(text)) {
    if (m.mount_point.empty() || m.mount_point[0] != '/' || m.fs_type.empty()) std::abort();
    (void)gate_marks_fs_type(m.fs_type);
  }
  std::size_t n = fanotify_for_each(std::span<const unsigned char>(data, size), [](const FanotifyRecord&) {});
  if (n * sizeof(fanotify_event_metadata) > size) std::abort();
  return 0;
}
