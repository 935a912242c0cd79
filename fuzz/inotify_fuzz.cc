// Event records as read from an inotify descriptor: any bytes must parse
// without reading outside the batch, and every name handed out lies inside it.
#include <cstdint>
#include <cstdlib>

#include "realtime/watch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const char> batch(reinterpret_cast<const char*>(data), size);
  std::size_t bytes = 0;
  std::size_t n = inotify_for_each(batch, [&](const InotifyRecord& r) {
    if (r.name.find('\0') != std::string_view::npos) std::abort();
    if (r.name.data() < batch.data() || r.name.data() + r.name.size() > batch.data() + batch.size()) std::abort();
    bytes += sizeof(inotify_event);
  });
  if (bytes != n * sizeof(inotify_event) || bytes > size) std::abort();
  return 0;
}
