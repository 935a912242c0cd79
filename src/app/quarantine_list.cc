#include "app/quarantine_list.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "cloud/json.h"
#include "core/agent.h"
#include "quarantine/metadata.h"
#include "quarantine/store.h"

namespace {

std::string bounded(const std::optional<std::string>& v, std::size_t max) {
  return v ? v->substr(0, max) : std::string("?");
}

}  // namespace

bool quarantine_print_list() {
  errno = 0;
  const std::optional<std::vector<ListedEntry>> entries = quarantine_entries();
  if (!entries) {
    const int error = errno;
    if (error == ENOENT || error == 0) {  // no store yet: nothing was ever quarantined
      std::printf("quarantine is empty\n");
      return true;
    }
    const bool denied = (error == EACCES || error == EPERM) && ::geteuid() != 0;
    std::fprintf(stderr, "cannot read the quarantine %s: %s%s\n", agent_paths().quarantine.c_str(),
                 std::strerror(error), denied ? " (this command needs root)" : "");
    return false;
  }
  std::printf("%-6s %-20s %s\n", "ID", "DATE", "THREAT  <- ORIGINAL PATH");
  for (const ListedEntry& e : *entries) {
    std::string shown_id = e.meta_name.substr(0, QUARANTINE_LISTED_ID_MAX);
    if (std::size_t dot = shown_id.rfind('.'); dot != std::string::npos) shown_id.resize(dot);
    const QuarantineMeta& m = e.meta;
    std::printf("%-6s %-20s %s <- %s\n", shown_id.c_str(), bounded(m.date, QUARANTINE_DATE_MAX).c_str(),
                bounded(m.threat, QUARANTINE_THREAT_MAX).c_str(),
                bounded(m.original_path, QUARANTINE_ORIGINAL_PATH_MAX).c_str());
  }
  return true;
}

std::string quarantine_list_json() {
  std::string out = "[";
  if (const auto entries = quarantine_entries()) {
    for (const ListedEntry& e : *entries) {
      const QuarantineMeta& m = e.meta;
      const auto value = [&](JsonObject& o, const char* name, const std::optional<std::string>& v) {
        if (v) {
          o.text(name, quarantine_meta_decode(*v));
        } else {
          o.null(name);
        }
      };
      JsonObject o;
      o.text("id", std::string_view(e.meta_name).substr(0, e.meta_name.size() - 5));
      value(o, "date", m.date);
      value(o, "threat", m.threat);
      value(o, "original_path", m.original_path);
      std::int64_t size = -1;
      if (m.size) {
        const char* end = m.size->data() + m.size->size();
        auto [p, ec] = std::from_chars(m.size->data(), end, size);
        if (ec != std::errc() || p != end || size < 0) size = -1;
      }
      if (size >= 0) {
        o.number("size", size);
      } else {
        o.null("size");
      }
      value(o, "sha256", m.sha256);
      if (out.size() > 1) out += ',';
      out += o.str();
    }
  }
  out += ']';
  return out;
}
