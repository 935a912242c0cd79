// The package database's md5sums lines over arbitrary bytes: every record
// handed out is a path that can name a file, relative to the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/agent.h"
#include "engine/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t records = 0;
  md5sums_for_each(text, [&](std::string_view path, const unsigned char*) {
    if (path.empty() || path.size() >= AGENT_PATH_MAX || path.front() == '/') std::abort();
    if (path.find('\0') != std::string_view::npos) std::abort();
    ++records;
  });
  // A record takes at least 35 bytes of its own line.
  if (records * 35 > size) std::abort();
  return 0;
}
