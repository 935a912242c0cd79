/*
 * Takes a fleet-wide policy (allowed SHA-256 digests, excluded paths, a heuristics rule and a
 * version string) from server replies, stores it in a file and puts it in force.
 * fleet_policy_from_reply parses a reply carrying a new version and hands it to fleet_policy_take,
 * which writes the file with fleet_policy_text and then calls fleet_policy_apply to push the lists
 * to the engine and the in-memory copy. fleet_policy_load reads the stored file back, and
 * fleet_policy_reload_if_changed calls it when the file's stamp differs from the one last noted. A
 * single mutex guards the current lists, the generation counter and that stamp.
 */
#include "cloud/fleet_policy.h"

#include <cstring>
#include <mutex>

#include "cloud/json.h"
#include "core/agent.h"
#include "core/fileutil.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/utf8.h"
#include "engine/exclusions.h"

namespace {

std::mutex g_mu;
FleetPolicyLists g_current;
// Raised by every apply, so two readings that differ show the lists were replaced in between.
std::uint64_t g_generation = 0;
FileStamp g_stamp;  // of the file as this process last read or wrote it

void note_stamp() {
  // The stamp is read before taking g_mu, so the file-system call never runs under the lock.
  const FileStamp s = path_stamp(agent_paths().fleet_policy.c_str());
  std::lock_guard<std::mutex> lock(g_mu);
  g_stamp = s;
}

// The only heuristics values kept; any other value parses as an empty rule.
constexpr const char* kRules[] = {"arrivals", "everywhere", "report"};

bool known_rule(const std::string& r) {
  for (const char* k : kRules) {
    if (r == k) return true;
  }
  return false;
}

// 64 hex digits of either case into `d`.
bool read_digest(const std::string& hex, Sha256Digest* d) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    // Each byte comes from two digits, high first: "a1" gives 10 << 4 | 1 = 161. On failure `d`
    // may be partly written, and the caller discards it.
    const int hi = hex_digit_value(hex[2 * i]), lo = hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*d)[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// A path as the exclude file takes it (engine/exclusions.h), made canonical.
std::optional<std::string> read_path(const std::string& p) {
  if (p.empty() || p[0] != '/' || p.size() > AGENT_PATH_MAX - 1 || p.find('\0') != std::string::npos ||
      p.find('\n') != std::string::npos || !utf8_valid(p))
    return std::nullopt;
  // An empty result from canonical_path counts as a rejected path.
  std::string c = canonical_path(p.c_str());
  if (c.empty()) return std::nullopt;
  return c;
}

// The string member `key` of `o`, or nullptr.
const std::string* text_of(const JsonFlatObject& o, const char* key) {
  const JsonFlatMember* m = json_member(o, key);
  // A member that is present but not a string counts as absent.
  return m != nullptr && m->is_string ? &m->value : nullptr;
}

}  // namespace

bool fleet_version_valid(std::string_view v) {
  // Only digits and dots pass: "2.10" is accepted, "2.1b" and "" are not.
  return !v.empty() && v.size() <= FLEET_VERSION_MAX && v.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string fleet_reply_version(const char* reply) {
  // The buffer holds two bytes past the cap, so a value cut short to fit would still be one byte
  // too long and fail the size check.
  char v[FLEET_VERSION_MAX + 2] = "";
  if (json_get_str(reply, "policy_version", v, sizeof v) != 1 || !fleet_version_valid(v)) return "";
  return v;
}

std::optional<FleetPolicyLists> fleet_policy_parse(const char* text, std::string* why) {
  FleetPolicyLists p;
  p.version = fleet_reply_version(text);
  if (p.version.empty()) {
    *why = "no valid policy_version";
    return std::nullopt;
  }
  char rule[32] = "";
  json_get_str(text, "policy_heuristics", rule, sizeof rule);
  // A missing or unrecognised heuristics value leaves the rule empty rather than failing the
  // parse.
  p.heuristics = known_rule(rule) ? rule : "";
  std::optional<std::vector<JsonFlatObject>> allow = json_get_objects(text, "policy_allow", FLEET_ALLOW_MAX);
  std::optional<std::vector<JsonFlatObject>> exclude = json_get_objects(text, "policy_exclude", FLEET_EXCLUDE_MAX);
  // When both lists are bad, the message names policy_allow.
  if (!allow || !exclude) {
    *why = std::string("policy_") + (allow ? "exclude" : "allow") + " is missing, malformed or too long";
    return std::nullopt;
  }
  for (const JsonFlatObject& o : *allow) {
    FleetAllowed a;
    const std::string* hex = text_of(o, "sha256");
    const std::string* note = text_of(o, "note");
    // One bad entry rejects the whole policy; no partial list is ever returned.
    if (hex == nullptr || !read_digest(*hex, &a.digest)) {
      *why = "an allow-list entry without a valid sha256";
      return std::nullopt;
    }
    if (note != nullptr) {
      if (note->size() > FLEET_NOTE_MAX || !utf8_valid(*note)) {
        *why = "an allow-list note longer than 127 bytes or not UTF-8";
        return std::nullopt;
      }
      a.note = *note;
    }
    p.allow.push_back(std::move(a));
  }
  for (const JsonFlatObject& o : *exclude) {
    const std::string* path = text_of(o, "path");
    std::optional<std::string> canonical = path != nullptr ? read_path(*path) : std::nullopt;
    if (!canonical) {
      *why = "an exclusion that is not an absolute UTF-8 path of at most 4095 bytes";
      return std::nullopt;
    }
    p.exclude.push_back(std::move(*canonical));
  }
  return p;
}

std::string fleet_policy_text(const FleetPolicyLists& p) {
  std::string allow = "[";
  for (const FleetAllowed& a : p.allow) {
    // A size above 1 means an entry follows the "[", so every entry but the first gets a leading
    // comma.
    if (allow.size() > 1) allow += ',';
    // The note is written even when empty; fleet_policy_parse accepts an empty note, so the stored
    // text reads back as the same lists.
    allow += JsonObject().text("sha256", hex_encode(a.digest.data(), a.digest.size())).text("note", a.note).str();
  }
  std::string exclude = "[";
  for (const std::string& path : p.exclude) {
    if (exclude.size() > 1) exclude += ',';
    exclude += JsonObject().text("path", path).str();
  }
  return JsonObject()
             .text("policy_version", p.version)
             .text("policy_heuristics", p.heuristics)
             .raw("policy_allow", allow + "]")
             .raw("policy_exclude", exclude + "]")
             .str() +
         "\n";
}

void fleet_policy_apply(const FleetPolicyLists& p) {
  std::vector<Sha256Digest> digests;
  // The digest copy is built before locking, keeping the critical section short.
  digests.reserve(p.allow.size());
  for (const FleetAllowed& a : p.allow) digests.push_back(a.digest);
  std::lock_guard<std::mutex> lock(g_mu);
  // The engine's sets, g_current and the generation all change under g_mu, so fleet_policy_current
  // never returns lists the engine has not yet been given.
  allow_set_fleet(std::move(digests));
  exclusions_set_fleet(p.exclude);
  g_current = p;
  ++g_generation;
}

FleetPolicyLists fleet_policy_current() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_current;
}

std::string fleet_heuristics() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_current.heuristics;
}

std::uint64_t fleet_policy_generation() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_generation;
}

void fleet_policy_load() {
  const char* path = agent_paths().fleet_policy.c_str();
  // Noting the stamp before reading means a write landing during the read leaves a different
  // stamp, and the next reload_if_changed reads again.
  note_stamp();
  std::string text;
  const int rc = read_small_file(path, FLEET_FILE_MAX, text);
  // A missing file is not an error; nothing is applied.
  if (rc == -ENOENT) return;
  if (rc != 0) {
    log_msg(LOG_LEVEL_WARN, "fleet policy: cannot read %s: %s", path, std::strerror(-rc));
    return;
  }
  std::string why;
  std::optional<FleetPolicyLists> p = fleet_policy_parse(text.c_str(), &why);
  if (!p) {
    // Held no more: the next heartbeat names no version, and the server
    // sends the policy whole.
    log_msg(LOG_LEVEL_WARN, "fleet policy: %s is damaged (%s); the server sends it again", path, why.c_str());
    return;
  }
  // Reached only for a parse that succeeded; on any earlier return the lists already in force
  // stay.
  fleet_policy_apply(*p);
}

int fleet_policy_take(const FleetPolicyLists& p) {
  // rc is a negative errno, as the strerror(-rc) below shows; the file is written owner-only.
  const int rc = atomic_replace(agent_paths().fleet_policy.c_str(), fleet_policy_text(p), 0600, false);
  if (rc == 0) {
    // Recording our own write's stamp keeps fleet_policy_reload_if_changed from reading the file
    // straight back.
    note_stamp();
    fleet_policy_apply(p);
    return 0;
  }
  // In force all the same, under the version held before: the server sends
  // it again with the next heartbeat, and it is stored then.
  FleetPolicyLists unstored = p;
  unstored.version = fleet_policy_current().version;
  fleet_policy_apply(unstored);
  log_msg(LOG_LEVEL_WARN, "fleet policy: cannot store %s: %s", agent_paths().fleet_policy.c_str(), std::strerror(-rc));
  return rc;
}

bool fleet_policy_reload_if_changed() {
  const FileStamp now = path_stamp(agent_paths().fleet_policy.c_str());
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Returns false while the stamp matches, so the file is not read again when it has not
    // changed.
    if (now == g_stamp) return false;
  }
  // fleet_policy_load notes the new stamp itself; the log below reports whatever is in force
  // afterwards, which is the earlier policy if the file was missing, unreadable or damaged.
  fleet_policy_load();
  const FleetPolicyLists p = fleet_policy_current();
  log_msg(LOG_LEVEL_INFO, "fleet policy %s read again: %zu allowed, %zu excluded", p.version.c_str(), p.allow.size(),
          p.exclude.size());
  return true;
}

bool fleet_policy_from_reply(const char* reply) {
  const std::string version = fleet_reply_version(reply);
  // A reply naming the version already held (say "7" while "7" is in force) is not parsed at all.
  if (version.empty() || version == fleet_policy_current().version) return false;
  // A reply that names a new version without the lists (from a server
  // that could not read them) changes nothing.
  if (std::strstr(reply, "\"policy_allow\"") == nullptr) return false;
  std::string why;
  std::optional<FleetPolicyLists> p = fleet_policy_parse(reply, &why);
  if (!p) {
    log_msg(LOG_LEVEL_WARN, "cloud: the server's fleet policy could not be read (%s); the one held stays", why.c_str());
    return false;
  }
  // The result is ignored because take applies the policy even when storing fails, so true still
  // means the new lists are in force.
  fleet_policy_take(*p);
  log_msg(LOG_LEVEL_INFO, "fleet policy %s in force: %zu allowed, %zu excluded, heuristics %s", p->version.c_str(),
          p->allow.size(), p->exclude.size(), p->heuristics.empty() ? "as configured" : p->heuristics.c_str());
  return true;
}
