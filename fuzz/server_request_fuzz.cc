// Reads hostile request bodies as the management server does: the flat
// object reader and the three agent requests, whose accepted values must
// keep to their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string why;
  std::vector<JsonMember> members;
  if (parse_flat_object(body, &members, &why)) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        if (members[i].key == members[j].key) std::abort();  // duplicates are refused
      }
    }
  }
  if (auto r = parse_register(body, &why)) {
    if (r->hostname.size() > 255 || r->hostname.find('\0') != std::string::npos) std::abort();
  }
  if (auto h = parse_heartbeat(body, &why)) {
    if (h->id.install_id.empty() || h->id.install_id.size() > 63 || h->id.token.size() > 127) std::abort();
    if (h->state.scanned < 0 || h->state.reports_dropped < 0) std::abort();
  }
  if (auto d = parse_detection(body, &why)) {
    if (d->detection.path.empty() || d->detection.path.size() > 4096) std::abort();
    if (!d->detection.sha256.empty() && d->detection.sha256.size() != 64) std::abort();
  }
  return 0;
}
