#include "cloud/server_link.h"

#include <cstdio>
#include <cstring>

#include "cloud/http.h"
#include "cloud/json.h"
#include "core/log.h"
#include "state/config.h"

namespace {

// What to do about a failure of the kind `kind` to reach the server at `base`.
const char* unreachable_hint(HttpFailureKind kind, const char* base) {
  if (std::strcmp(base, CLOUD_DEFAULT_SERVER_URL) == 0) {
    return "no server is set: ruvuvaro --set-server http://<server>:<agents' port>";
  }
  switch (kind) {
    case HttpFailureKind::refused:
      return "is ruvuvaro-server running, and is this its agents' port?";
    case HttpFailureKind::resolve:
      return "is the host name right? (ruvuvaro --set-server <url> changes it)";
    case HttpFailureKind::timeout:
      return "is the server up, and may this host reach it through the firewalls between?";
    case HttpFailureKind::tls:
      return "does the server take https on this port? (a server without TLS takes http://)";
    case HttpFailureKind::certificate:
      return "does this host trust the server's certificate? (add its CA with update-ca-certificates)";
    case HttpFailureKind::none:
    case HttpFailureKind::aborted:
    case HttpFailureKind::other:
      break;
  }
  return "is the server URL right? (ruvuvaro --status shows it)";
}

}  // namespace

void server_url(char* dst, std::size_t size) {
  if (size == 0) return;
  const char* stored = cfg_get("server_url");
  std::snprintf(dst, size, "%s", stored[0] != '\0' ? stored : CLOUD_DEFAULT_SERVER_URL);
  std::size_t len = std::strlen(dst);
  while (len > 0 && dst[len - 1] == '/') dst[--len] = '\0';
}

void server_request_url(char* dst, std::size_t size, const char* path) {
  char base[kServerBaseUrlMax];
  server_url(base, sizeof base);
  std::snprintf(dst, size, "%s%s", base, path);
}

ServerIdentity load_server_identity() {
  ServerIdentity id;
  json_escape(cfg_get("install_id"), id.install_id, sizeof id.install_id);
  json_escape(cfg_get("token"), id.token, sizeof id.token);
  return id;
}

std::string report_body(const char* install_id, const char* token, const std::string& members) {
  return std::string(R"({"install_id":")") + install_id + R"(","token":")" + token + "\"," + members + "}";
}

void cloud_log_unreachable() {
  const HttpFailure f = http_last_failure();
  if (f.kind == HttpFailureKind::aborted || http_aborted()) return;
  char base[kServerBaseUrlMax];
  server_url(base, sizeof base);
  log_msg(LOG_LEVEL_WARN, "cloud: cannot reach %s/ (%s): %s", base,
          f.reason.empty() ? "no reply" : f.reason.c_str(), unreachable_hint(f.kind, base));
}

const char* report_path(const std::string& members) {
  if (members.starts_with(CLOUD_COMMAND_RESULT_PREFIX)) return "/api/command-result";
  if (members.starts_with(CLOUD_QUARANTINE_PREFIX)) return "/api/quarantine";
  return "/api/detection";
}

const char* report_kind(const std::string& members) {
  if (members.starts_with(CLOUD_COMMAND_RESULT_PREFIX)) return "command result";
  if (members.starts_with(CLOUD_QUARANTINE_PREFIX)) return "quarantine list";
  return "detection report";
}

int cloud_post_report(const std::string& members, long* status) {
  const ServerIdentity id = load_server_identity();
  if (!id.enrolled()) return -1;
  char url[kServerRequestUrlMax];
  server_request_url(url, sizeof url, report_path(members));
  const std::string body = report_body(id.install_id, id.token, members);
  *status = 0;
  return http_post(url, body.c_str(), status) ? 0 : -1;
}
