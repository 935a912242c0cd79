// Reads hostile request bodies as the management server does: the flat
// object reader and the agent requests, whose accepted values must
// keep to their limits and be UTF-8 text, whatever bytes came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "server/request.h"

namespace {

// A text a record keeps: UTF-8, no NUL, at most `max` bytes.
void check_text(const std::string& s, std::size_t max) {
  if (s.size() > max || !utf8_valid(s) || s.find('\0') != std::string::npos) std::abort();
}

}  // namespace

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
    check_text(r->hostname, 3 * 255);
    check_text(r->version, 64);
    check_text(r->platform, 64);
  }
  if (auto h = parse_heartbeat(body, &why)) {
    if (h->id.install_id.empty() || h->id.install_id.size() > 63 || h->id.token.size() > 127) std::abort();
    const HostState& s = h->state;
    for (std::int64_t n : {s.scanned, s.detected, s.reports_dropped, s.blocked, s.allowed_on_timeout,
                           s.cached_decisions}) {
      if (n < 0 || n > kMaxCounter) std::abort();
    }
    if (s.sigs_version > kMaxCounter || s.rules_version > kMaxCounter) std::abort();
    check_text(s.hostname.value_or(""), 3 * 255);
    check_text(s.version.value_or(""), 64);
    check_text(s.last_quick, 63);
    check_text(s.update_state, 64);
    if (!s.realtime_mode.empty() && s.realtime_mode != "block" && s.realtime_mode != "notify") std::abort();
    check_text(s.extra, 6 * kMaxBodyBytes);  // each byte at most an escape of six
  }
  if (auto d = parse_detection(body, &why)) {
    if (d->detection.path.empty()) std::abort();
    check_text(d->detection.path, 3 * 4096);
    check_text(d->detection.threat, 255);
    check_text(d->detection.extra, 6 * kMaxBodyBytes);
    if (!d->detection.sha256.empty() && d->detection.sha256.size() != 64) std::abort();
  }
  if (auto c = parse_command_result(body, &why)) {
    if (c->id.install_id.empty() || c->command_id < 1) std::abort();
    if (c->state != "done" && c->state != "failed" && c->state != "refused" && c->state != "expired") std::abort();
    check_text(c->output, kMaxCommandOutput);
  }
  if (auto q = parse_quarantine_report(body, &why)) {
    if (q->entries.size() > kMaxQuarantineEntries) std::abort();
    for (const QuarantineEntry& e : q->entries) {
      if (e.entry_id.empty() || e.entry_id.find_first_not_of("0123456789") != std::string::npos) std::abort();
      check_text(e.path, 3 * 4096);
      check_text(e.threat, 255);
      if (!e.sha256.empty() && e.sha256.size() != 64) std::abort();
    }
  }
  return 0;
}
