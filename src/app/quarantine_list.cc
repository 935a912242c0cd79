/*
 * The quarantine list is offered in three forms, all read from quarantine_entries(): a printed
 * table, a JSON array, and a spool report to the server. entry_json builds the one object shape
 * that both the array and the report use. quarantine_report_if_changed keeps its state in the
 * configuration under kSentKey, as a digest of the install id plus the report's array. That digest
 * is stored only after the spool has taken the report.
 */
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

#include "cloud/cloud.h"
#include "cloud/json.h"
#include "core/agent.h"
#include "core/log.h"
#include "engine/sha256.h"
#include "state/config.h"
#include "quarantine/metadata.h"
#include "quarantine/store.h"

namespace {

// The digest of the quarantine list last put in the spool for the server.
constexpr char kSentKey[] = "quarantine_sent";

// A missing value shows as "?"; a present one is cut to at most max bytes.
std::string bounded(const std::optional<std::string>& v, std::size_t max) {
  return v ? v->substr(0, max) : std::string("?");
}

}  // namespace

bool quarantine_print_list() {
  // errno is cleared so that a failure which sets no error reads as 0 and, like ENOENT, counts as
  // an empty store.
  errno = 0;
  const std::optional<std::vector<ListedEntry>> entries = quarantine_entries();
  if (!entries) {
    const int error = errno;
    if (error == ENOENT || error == 0) {  // no store yet: nothing was ever quarantined
      std::printf("quarantine is empty\n");
      return true;
    }
    // The root hint appears only for a permission error when the command is not already running as
    // root.
    const bool denied = (error == EACCES || error == EPERM) && ::geteuid() != 0;
    std::fprintf(stderr, "cannot read the quarantine %s: %s%s\n", agent_paths().quarantine.c_str(),
                 std::strerror(error), denied ? " (this command needs root)" : "");
    return false;
  }
  std::printf("%-6s %-20s %s\n", "ID", "DATE", "THREAT  <- ORIGINAL PATH");
  for (const ListedEntry& e : *entries) {
    std::string shown_id = e.meta_name.substr(0, QUARANTINE_LISTED_ID_MAX);
    // The id is cut to the listed maximum first, and then everything from its last dot is dropped;
    // a dot beyond the cut is therefore kept out.
    if (std::size_t dot = shown_id.rfind('.'); dot != std::string::npos) shown_id.resize(dot);
    const QuarantineMeta& m = e.meta;
    std::printf("%-6s %-20s %s <- %s\n", shown_id.c_str(), bounded(m.date, QUARANTINE_DATE_MAX).c_str(),
                bounded(m.threat, QUARANTINE_THREAT_MAX).c_str(),
                bounded(m.original_path, QUARANTINE_ORIGINAL_PATH_MAX).c_str());
  }
  return true;
}

namespace {

// One entry as the JSON array holds it.
std::string entry_json(const ListedEntry& e) {
  const QuarantineMeta& m = e.meta;
  // A present value is decoded before it goes in; a missing one becomes JSON null.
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
  // Size must be the whole text, a non-negative integer that fits in 64 bits; "12x", "-3" or an
  // absent size all give null.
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
  return o.str();
}

}  // namespace

std::string quarantine_list_json() {
  std::string out = "[";
  if (const auto entries = quarantine_entries()) {
    for (const ListedEntry& e : *entries) {
      // A comma goes before every object but the first, and an unreadable store still gives "[]".
      if (out.size() > 1) out += ',';
      out += entry_json(e);
    }
  }
  out += ']';
  return out;
}

void quarantine_report_if_changed() {
  errno = 0;
  const std::optional<std::vector<ListedEntry>> entries = quarantine_entries();
  // When the store cannot be read, nothing is reported and the stored digest stays as it is.
  // ENOENT, or no errno at all, counts as an empty list.
  if (!entries && errno != ENOENT && errno != 0) return;  // unreadable now: nothing to tell
  // The last entries that fit, in the list's order.
  std::vector<std::string> objects;
  std::size_t bytes = 0;
  if (entries) {
    // The walk runs from the end and stops at the first entry that would pass either limit,
    // counting one byte per object for its separator. Older entries therefore never fill the space
    // a larger newer one left.
    for (auto it = entries->rbegin(); it != entries->rend() && objects.size() < QUARANTINE_REPORT_MAX; ++it) {
      std::string o = entry_json(*it);
      if (bytes + o.size() + 1 > QUARANTINE_REPORT_BYTES) break;
      bytes += o.size() + 1;
      objects.push_back(std::move(o));
    }
  }
  std::string list = "[";
  // The kept objects were gathered newest-first, so they are reversed here back into the list's
  // order.
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    if (list.size() > 1) list += ',';
    list += *it;
  }
  list += ']';
  // Sent again when the list changed, or the agent has another identity.
  char hex[65];
  // The install id is hashed along with the list, so a new identity yields a different digest even
  // for an unchanged list.
  const std::string seen = std::string(cfg_get("install_id")) + "\n" + list;
  sha256_buf(seen.data(), seen.size(), hex);
  // An agent with no install id, meaning not enrolled, sends nothing.
  if (std::strcmp(hex, cfg_get(kSentKey)) == 0 || cfg_get("install_id")[0] == '\0') return;
  // A host that never had an entry has nothing to tell: the server starts
  // every host with an empty list.
  if (objects.empty() && cfg_get(kSentKey)[0] == '\0') return;
  // The digest is recorded only after the spool accepts the report; if spooling fails, the next
  // call tries again.
  if (cloud_report_quarantine(list) && cfg_set(kSentKey, hex) != 0)
    log_msg(LOG_LEVEL_WARN, "cannot note the quarantine list sent; it is sent again later");
}
