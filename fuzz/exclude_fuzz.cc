// The exclude file over arbitrary bytes: every path kept is canonical and
// absolute, every line is either kept, a comment or reported by number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/agent.h"
#include "engine/exclusions.h"
#include "engine/scan_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ExcludeList list = exclusions_parse(text);
  for (const std::string& p : list.paths) {
    if (p.empty() || p.front() != '/' || p.size() >= AGENT_PATH_MAX) std::abort();
    if (canonical_path(p.c_str()) != p) std::abort();
  }
  int last = 0;
  for (const ExcludeList::Ignored& i : list.ignored) {
    if (i.line <= last || i.why == nullptr) std::abort();
    last = i.line;
  }
  std::size_t lines = 0;
  for (std::string_view rest = text; !rest.empty(); ++lines) {
    const std::size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (list.paths.size() + list.ignored.size() > lines || static_cast<std::size_t>(last) > lines) std::abort();
  return 0;
}
