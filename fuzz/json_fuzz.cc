// Reads hostile server replies with every JSON reader, the fleet policy's
// among them, and escapes them back.
// Input layout: first byte picks the output sizes, the rest up to the first
// newline is the key, the remainder the reply text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/fleet_policy.h"
#include "cloud/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t str_size = 1 + data[0] % 64;      // 1..64
  const std::size_t esc_size = 7 + data[0] % 250;     // 7..256, at least one escape
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t nl = in.find('\n');
  std::string key = nl == std::string::npos ? "ok" : in.substr(0, nl);
  std::string text = nl == std::string::npos ? in : in.substr(nl + 1);
  key = key.c_str();  // the readers see NUL-terminated texts
  text = text.c_str();

  // Exact-size heap buffers so the sanitizer sees any write past the end.
  char* dst = static_cast<char*>(std::malloc(str_size));
  std::memset(dst, 'Z', str_size);
  int found = json_get_str(text.c_str(), key.c_str(), dst, str_size);
  if (found == 1 && std::memchr(dst, '\0', str_size) == nullptr) std::abort();
  if (found == 0 && std::memchr(dst, '\0', str_size) != nullptr) std::abort();
  std::free(dst);

  int b = json_get_bool(text.c_str(), key.c_str());
  if (b != 0 && b != 1) std::abort();
  (void)json_get_long(text.c_str(), key.c_str());

  if (auto objects = json_get_objects(text.c_str(), key.c_str(), 1 + data[0] % 32)) {
    if (objects->size() > 1u + data[0] % 32) std::abort();
    for (const JsonFlatObject& o : *objects) {
      if (o.size() > 16) std::abort();
      for (const JsonFlatMember& m : o) {
        if (m.value.size() > 8 * 1024 + 4 || m.key.size() > 8 * 1024 + 4) std::abort();
        if (!m.is_string && m.value.empty()) std::abort();
      }
    }
  }

  // A policy read is within its bounds and reads back the same from the
  // text stored for it.
  std::string why;
  if (std::optional<FleetPolicyLists> p = fleet_policy_parse(text.c_str(), &why)) {
    if (p->allow.size() > FLEET_ALLOW_MAX || p->exclude.size() > FLEET_EXCLUDE_MAX) std::abort();
    if (!fleet_version_valid(p->version)) std::abort();
    for (const std::string& path : p->exclude) {
      if (path.empty() || path[0] != '/' || path.size() >= 4096) std::abort();
    }
    std::optional<FleetPolicyLists> again = fleet_policy_parse(fleet_policy_text(*p).c_str(), &why);
    if (!again || again->version != p->version || again->exclude != p->exclude ||
        again->heuristics != p->heuristics || again->allow.size() != p->allow.size())
      std::abort();
    for (std::size_t i = 0; i < p->allow.size(); ++i) {
      if (again->allow[i].digest != p->allow[i].digest || again->allow[i].note != p->allow[i].note) std::abort();
    }
  }

  char* esc = static_cast<char*>(std::malloc(esc_size));
  json_escape(text.c_str(), esc, esc_size);
  std::size_t len = strnlen(esc, esc_size);
  if (len >= esc_size) std::abort();
  // No raw quote, backslash or control byte may survive unescaped.
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(esc[i]);
    if (c < 0x20) std::abort();
    if (c == '\\') {
      if (i + 1 >= len) std::abort();  // an escape cut in half
      ++i;
    } else if (c == '"') {
      std::abort();
    }
  }
  std::free(esc);
  return 0;
}
