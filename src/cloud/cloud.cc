#include "cloud/cloud.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/http.h"
#include "cloud/json.h"
#include "cloud/fleet_policy.h"
#include "cloud/policy.h"
#include "cloud/report_sender.h"
#include "cloud/server_link.h"
#include "cloud/spool.h"
#include "cloud/update.h"
#include "core/agent.h"
#include "core/log.h"
#include "state/config.h"
#include "state/health.h"
#include "state/stats.h"

namespace {

constexpr std::size_t kHostMax = 256;
constexpr std::size_t kEscapedHostMax = 512;
constexpr std::size_t kEscapedStampMax = 6 * 63 + 1;
constexpr std::size_t kEscapedStateMax = 6 * 63 + 1;  // update states are short texts of our own
constexpr std::size_t kRegisterBodyMax = 2048;
// Room for the longest escaped members, so a heartbeat is never cut into
// invalid JSON.
constexpr std::size_t kHeartbeatBodyMax = 6144 + 128 + 160;  // the policy version held and the protection mode included
constexpr std::size_t kReasonMax = 200;  // of why the host is not protected
constexpr std::size_t kEscapedReasonMax = 6 * kReasonMax + 1;
constexpr std::size_t kEscapedThreatMax = 256;
constexpr std::size_t kEscapedPathMax = 4160;
constexpr std::size_t kRegisterErrorMax = 256;
constexpr std::size_t kHeartbeatErrorMax = 128;


// Appends `,"name":"text"` (no comma when `out` is empty) with the text
// escaped as the reports always were, cut to fit `escaped_max` bytes. The
// server reads the report as JSON, which must be UTF-8: a text that is not
// (a file name is any bytes, and anyone may name a file in /tmp) is written
// with U+FFFD in place of each ill-formed part, and its bytes follow whole
// in base64 in the member `name_b64`, so that no file name can make a
// detection report unreadable and have it dropped.
void add_text_member(std::string& out, const char* name, const char* text, std::size_t escaped_max) {
  std::string_view bytes(text);
  if (!out.empty()) out += ',';
  out += '"';
  out += name;
  out += R"(":")";
  if (utf8_valid(bytes)) {
    std::string esc(escaped_max, '\0');
    json_escape(text, esc.data(), esc.size());
    esc.resize(std::strlen(esc.c_str()));
    // The escapes are ASCII, so only a cut inside the last character can
    // have left bytes that are not UTF-8: that character goes.
    if (!utf8_valid(esc)) {
      while (!esc.empty() && (static_cast<unsigned char>(esc.back()) & 0xC0) == 0x80) esc.pop_back();
      if (!esc.empty()) esc.pop_back();
    }
    out += esc;
    out += '"';
    return;
  }
  // Not cut: a path is at most PATH_MAX bytes, so the escaped form and its
  // base64 stay far below what a report may hold.
  const std::string quoted = json_quote(bytes);  // quotes included
  out += std::string_view(quoted).substr(1);
  out += R"(,")";
  out += name;
  out += R"(_b64":")";
  out += base64_encode(bytes);
  out += '"';
}

// The member "hostname", with "hostname_b64" beside it when the name's
// bytes are not UTF-8 (a host name is any bytes): sent as paths are.
std::string hostname_members() {
  char host[kHostMax];
  get_hostname(host, sizeof host);
  std::string out;
  add_text_member(out, "hostname", host, kEscapedHostMax);
  return out;
}

// Reports this process has put in the spool.
std::atomic<int> g_reportsSpooled{0};

// A value from the server is stored, and logged, only up to its first line
// break: the configuration holds one setting per line.
void cut_at_line_break(char* s) { s[std::strcspn(s, "\r\n")] = '\0'; }

}  // namespace

void get_hostname(char* buf, std::size_t size) {
  if (size == 0) return;
  if (::gethostname(buf, size) == 0) {
    buf[size - 1] = '\0';
    return;
  }
  std::memset(buf, 0, size);
  std::snprintf(buf, size, "%s", "linux");
}

void cloud_global_init() {
  if (!http_global_init()) log_msg(LOG_LEVEL_ERR, "cloud: libcurl could not be loaded");
}

void cloud_global_cleanup() { http_global_cleanup(); }

const char* exchange_name(Exchange e) {
  switch (e) {
    case Exchange::accepted:
      return "accepted";
    case Exchange::no_reply:
      return "no reply";
    case Exchange::rejected:
      return "rejected";
  }
  return "no reply";
}

Exchange cloud_register() {
  char url[kServerRequestUrlMax];
  server_request_url(url, sizeof url, "/api/register");
  const std::string host = hostname_members();
  char body[kRegisterBodyMax];
  std::snprintf(body, sizeof body, R"({%s,"version":"%s","platform":"%s"})", host.c_str(), AGENT_VERSION,
                AGENT_PLATFORM);

  long status = 0;
  std::optional<std::string> reply = http_post(url, body, &status);
  if (!reply) {
    cloud_log_unreachable();
    return Exchange::no_reply;
  }
  const char* r = reply->c_str();
  if (json_get_bool(r, "ok") == 1) {
    char install_id[ServerIdentity::kInstallIdMax] = "";
    char token[ServerIdentity::kTokenMax] = "";
    json_get_str(r, "install_id", install_id, sizeof install_id);
    json_get_str(r, "token", token, sizeof token);
    cut_at_line_break(install_id);
    cut_at_line_break(token);
    cfg_set("install_id", install_id);
    cfg_set("token", token);
    log_msg(LOG_LEVEL_INFO, "cloud: registered as %s", install_id);
    reports_nudge(true);  // reports kept while not enrolled can go now
    return Exchange::accepted;
  }
  char error[kRegisterErrorMax] = "";
  json_get_str(r, "error", error, sizeof error);
  cut_at_line_break(error);
  if (status == 404) {
    // Something answers there, but not the agents' API: most often the
    // server's console, or another program on the port.
    char base[kServerBaseUrlMax];
    server_url(base, sizeof base);
    log_msg(LOG_LEVEL_ERR,
            "cloud: register rejected: %s/api/register is not found (HTTP 404): is this the agents' port of "
            "ruvuvaro-server, not its console's?",
            base);
  } else if (error[0] == '\0' && status != 200) {
    log_msg(LOG_LEVEL_ERR, "cloud: register rejected: HTTP %ld", status);
  } else {
    log_msg(LOG_LEVEL_ERR, "cloud: register rejected: %s", error);
  }
  return Exchange::rejected;
}

HeartbeatOrders heartbeat_orders(const char* reply, int normal_s) {
  HeartbeatOrders o;
  std::int64_t next = 0;
  if (json_get_int(reply, "next_heartbeat", &next) == 1 && next > 0) {
    o.next_heartbeat_s = static_cast<int>(std::clamp<std::int64_t>(next, CLOUD_MIN_HEARTBEAT_S, normal_s));
  }
  if (std::strstr(reply, "\"commands\"") == nullptr) return o;
  std::optional<std::vector<JsonFlatObject>> list = json_get_objects(reply, "commands", CLOUD_MAX_COMMANDS);
  if (!list) {
    log_msg(LOG_LEVEL_WARN, "cloud: the server's commands could not be read; none taken");
    return o;
  }
  for (const JsonFlatObject& obj : *list) {
    const JsonFlatMember* id = json_member(obj, "id");
    const JsonFlatMember* type = json_member(obj, "type");
    const JsonFlatMember* args = json_member(obj, "args");
    const JsonFlatMember* expires = json_member(obj, "expires_at");
    RemoteCommand c;
    if (id != nullptr && !id->is_string) c.id = std::strtoll(id->value.c_str(), nullptr, 10);
    if (c.id <= 0 || type == nullptr || !type->is_string || type->value.empty()) {
      log_msg(LOG_LEVEL_WARN, "cloud: a command from the server without an id or a type was left out");
      continue;
    }
    c.type = type->value;
    if (args != nullptr && args->is_string) c.args = args->value;
    if (expires != nullptr && !expires->is_string) c.expires_at = std::strtoll(expires->value.c_str(), nullptr, 10);
    o.commands.push_back(std::move(c));
  }
  return o;
}

Exchange cloud_heartbeat(const Statistics& stats, HeartbeatOrders* orders, int normal_s) {
  const ServerIdentity id = load_server_identity();
  if (!id.enrolled()) return cloud_register();

  char url[kServerRequestUrlMax];
  server_request_url(url, sizeof url, "/api/heartbeat");
  const std::string host = hostname_members();
  // Sent as a JSON number whatever the stored text holds.
  const long long sigs_version = std::strtoll(cfg_get("sigs_version"), nullptr, 10);
  const long long rules_version = std::strtoll(cfg_get("rules_version"), nullptr, 10);
  char last_quick[kEscapedStampMax], last_full[kEscapedStampMax];
  const ScanStamps stamps = stats.stamps();
  json_escape(stamps.last_quick.c_str(), last_quick, sizeof last_quick);
  json_escape(stamps.last_full.c_str(), last_full, sizeof last_full);
  // Reports the spool had to drop for room since the last accepted heartbeat.
  ReportSpool spool = agent_spool();
  const std::int64_t dropped = spool.dropped();
  // The outcome of the last update check, once there was one.
  char state[kEscapedStateMax] = "", state_member[kEscapedStateMax + 20] = "";
  json_escape(cfg_get(UPDATE_STATE_KEY), state, sizeof state);
  if (state[0] != '\0') std::snprintf(state_member, sizeof state_member, R"(,"update_state":"%s")", state);
  // Whether a daemon protects this host now, as --status says it.
  const DaemonHealth health = read_daemon_health(agent_paths());
  char reason[kEscapedReasonMax];
  json_escape(health.reason().substr(0, kReasonMax).c_str(), reason, sizeof reason);
  char protection[kEscapedReasonMax + 64];
  std::snprintf(protection, sizeof protection, R"(,"protection":"%s","protection_reason":"%s")",
                health.error != 0 ? "UNKNOWN" : health.protected_now() ? "ACTIVE" : "INACTIVE", reason);
  // The fleet policy held: the server sends its lists only when it has another.
  char held[FLEET_VERSION_MAX + 32];
  std::snprintf(held, sizeof held, R"(,"policy_version":"%s")", fleet_policy_current().version.c_str());
  // How the daemon protects: its mode and, when it blocks, what it decided.
  char mode[160] = "";
  if (health.protected_now() && (health.mode == "block" || health.mode == "notify")) {
    std::snprintf(mode, sizeof mode, R"(,"realtime_mode":"%s","blocked":%llu,"allowed_on_timeout":%llu,"cached_decisions":%llu)",
                  health.mode.c_str(), static_cast<unsigned long long>(health.blocked),
                  static_cast<unsigned long long>(health.allowed_on_timeout),
                  static_cast<unsigned long long>(health.cached));
  }
  char body[kHeartbeatBodyMax];
  std::snprintf(body, sizeof body,
                R"({"install_id":"%s","token":"%s",%s,"version":"%s","platform":"%s",)"
                R"("sigs_version":%lld,"rules_version":%lld,"scanned":%)" PRId64 R"(,"detected":%)" PRId64
                R"(,"last_quick":"%s","last_full":"%s","reports_dropped":%)" PRId64 "%s%s%s%s}",
                id.install_id, id.token, host.c_str(), AGENT_VERSION, AGENT_PLATFORM, sigs_version,
                rules_version, stats.scanned(), stats.detected(), last_quick, last_full, dropped, state_member, protection,
                held, mode);

  long status = 0;
  std::optional<std::string> reply = http_post(url, body, &status);
  // A server or proxy error page means the server is away for now, not that
  // it refuses this agent: keep the enrolment.
  if (!reply) {
    cloud_log_unreachable();
    return Exchange::no_reply;
  }
  if (status >= 500 && status <= 599) {
    char base[kServerBaseUrlMax];
    server_url(base, sizeof base);
    log_msg(LOG_LEVEL_WARN, "cloud: heartbeat failed: %s/ answered HTTP %ld (a server error: its log says more)",
            base, status);
    return Exchange::no_reply;
  }
  const char* r = reply->c_str();
  if (json_get_bool(r, "ok") == 1) {
    const ServerPolicy policy = policy_from_reply(r);
    policy_apply(policy);
    policy_store(policy);
    fleet_policy_from_reply(r);
    spool.forget_dropped(dropped);
    if (orders != nullptr) *orders = heartbeat_orders(r, normal_s);
    return Exchange::accepted;
  }
  char error[kHeartbeatErrorMax] = "";
  json_get_str(r, "error", error, sizeof error);
  log_msg(LOG_LEVEL_WARN, "cloud: heartbeat rejected (%s), re-registering", error);
  cfg_set("install_id", "");
  cfg_set("token", "");
  return cloud_register();
}

std::string cloud_detection_members(const char* threat, const char* path, const char* sha256_hex,
                                    const char* action, const char* member, const char* rule_author) {
  std::string out;
  add_text_member(out, "threat", threat, kEscapedThreatMax);
  add_text_member(out, "path", path, kEscapedPathMax);
  // The members added after the first four: what the file was and what was
  // done with it.
  if (sha256_hex != nullptr) add_text_member(out, "sha256", sha256_hex, kEscapedThreatMax);
  add_text_member(out, "action", action, kEscapedThreatMax);
  if (member != nullptr) add_text_member(out, "member", member, kEscapedPathMax);
  if (rule_author != nullptr && rule_author[0] != '\0') {
    add_text_member(out, "rule_author", rule_author, kEscapedThreatMax);
  }
  return out;
}

std::string cloud_detection_body(const char* install_id, const char* token, const char* threat,
                                 const char* path, const char* sha256_hex, const char* action) {
  return report_body(install_id, token, cloud_detection_members(threat, path, sha256_hex, action));
}

void cloud_report_detection(const char* threat, const char* path, const char* sha256_hex, const char* action,
                            const char* member, const char* rule_author) {
  ReportSpool spool = agent_spool();
  int rc = spool.append(cloud_detection_members(threat, path, sha256_hex, action, member, rule_author));
  if (rc != 0) {
    const bool denied = (rc == -EACCES || rc == -EPERM) && ::geteuid() != 0;
    log_msg(LOG_LEVEL_ERR, "cloud: cannot keep the detection report for %s in %s: %s%s", path, spool.dir().c_str(),
            std::strerror(-rc), denied ? " (reports need root)" : "");
    return;
  }
  g_reportsSpooled.fetch_add(1);
  reports_nudge();
}

std::string cloud_command_result_members(std::int64_t id, const char* state, const std::string& output,
                                         std::int64_t finished_at) {
  std::string text = output;
  if (text.size() > CLOUD_COMMAND_OUTPUT_MAX) {
    std::size_t keep = CLOUD_COMMAND_OUTPUT_MAX - (sizeof CLOUD_OUTPUT_CUT - 1);
    // Cut at the start of a character, never inside one.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text = text.substr(0, keep) + CLOUD_OUTPUT_CUT;
  }
  std::string out = CLOUD_COMMAND_RESULT_PREFIX + std::to_string(id);
  add_text_member(out, "state", state, kEscapedThreatMax);
  // The output is the agent's own text, file names in it: as JSON for
  // scripts writes it, with no _b64 beside it (a name that is not UTF-8
  // shows U+FFFD).
  out += R"(,"output":)" + json_quote(text);
  out += R"(,"finished_at":)" + std::to_string(finished_at);
  return out;
}

void cloud_report_command_result(std::int64_t id, const char* state, const std::string& output,
                                 std::int64_t finished_at) {
  ReportSpool spool = agent_spool();
  const int rc = spool.append(cloud_command_result_members(id, state, output, finished_at));
  if (rc != 0) {
    log_msg(LOG_LEVEL_ERR, "cloud: cannot keep the result of command %lld in %s: %s", static_cast<long long>(id),
            spool.dir().c_str(), std::strerror(-rc));
    return;
  }
  g_reportsSpooled.fetch_add(1);
  reports_nudge();
}

bool cloud_report_quarantine(const std::string& list) {
  ReportSpool spool = agent_spool();
  if (const int rc = spool.append(CLOUD_QUARANTINE_PREFIX + list); rc != 0) {
    log_msg(LOG_LEVEL_ERR, "cloud: cannot keep the quarantine list for the server in %s: %s", spool.dir().c_str(),
            std::strerror(-rc));
    return false;
  }
  g_reportsSpooled.fetch_add(1);
  reports_nudge();
  return true;
}

int cloud_reports_spooled() { return g_reportsSpooled.load(); }
