// Fleet changes as they arrive from the database: whatever a notification
// or a row of the changes table holds. A change that reads writes back as
// the very text it was read from, and no text names a negative group.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/fleet_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<FleetChange> c = parse_fleet_change(text);
  if (!c) return 0;
  if (fleet_change_text(*c) != text) std::abort();
  if (c->kind == FleetChange::Kind::group && c->group_id < 0) std::abort();
  return 0;
}
