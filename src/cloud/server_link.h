// The agent's link to its management server: the server's address, the
// stored identity as requests carry it, why the last transfer failed, and
// the post of one detection report. The exchanges (cloud/cloud.h), the
// update check (cloud/update.h) and the report sender
// (cloud/report_sender.h) stand on it.
//
// Threads: any function may run on any thread; the configuration store they
// read is safe to use from several.
#pragma once

#include <cstddef>
#include <string>

// Used when no server_url is stored. The name can never resolve, so an agent
// that was never pointed at a server stays quietly offline.
inline constexpr char CLOUD_DEFAULT_SERVER_URL[] = "https://management.halvern.invalid";

// The buffers of a server's base URL and of a request URL made from it (the
// base and the longest API path).
inline constexpr std::size_t kServerBaseUrlMax = 4096;
inline constexpr std::size_t kServerRequestUrlMax = 4128;

// Effective server base URL (stored or built-in) into `dst` (`size` bytes,
// kServerBaseUrlMax in the agent), with every trailing '/' removed.
void server_url(char* dst, std::size_t size);

// The server's base URL followed by `path` ("/api/heartbeat") into `dst`.
void server_request_url(char* dst, std::size_t size, const char* path);

// The stored identity, escaped for a request body. Empty members when the
// agent is not enrolled. Stored values are at most 63 and 127 bytes (the
// reply buffers they come from); escaped, every byte may take six.
struct ServerIdentity {
  static constexpr std::size_t kInstallIdMax = 64;
  static constexpr std::size_t kTokenMax = 128;
  char install_id[6 * (kInstallIdMax - 1) + 1] = "";
  char token[6 * (kTokenMax - 1) + 1] = "";
  bool enrolled() const { return install_id[0] != '\0' && token[0] != '\0'; }
};
ServerIdentity load_server_identity();

// A detection report's body: the identity (escaped), then its members.
std::string report_body(const char* install_id, const char* token, const std::string& members);

// Logs at warning level why the last transfer of this thread could not reach
// the server, with the server's URL and what to do: "cloud: cannot reach
// <url>/ (<reason>): <hint>". Nothing when the transfer was given up (a
// stopping daemon).
void cloud_log_unreachable();

// Spooled members that begin with the first are a command's result, posted
// to /api/command-result; with the second, the quarantine list
// (/api/quarantine); any others are a detection report (/api/detection).
inline constexpr char CLOUD_COMMAND_RESULT_PREFIX[] = "\"command_id\":";
inline constexpr char CLOUD_QUARANTINE_PREFIX[] = "\"quarantine\":";
// The path spooled `members` are posted to, and what they are, for the log.
const char* report_path(const std::string& members);
const char* report_kind(const std::string& members);

// Posts one report's members, to the address its kind goes to, with the
// identity stored now. 0 with the
// reply's status stored through `status`; -1 when not enrolled or when no
// reply came.
int cloud_post_report(const std::string& members, long* status);
