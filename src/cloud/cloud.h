// The exchanges with the management server: enrolment, heartbeat and
// detection reports. Each is one JSON POST; replies are read with the key
// scanner of cloud/json.h. The caller brackets them with cloud_global_init()
// and cloud_global_cleanup().
#pragma once

#include <cstddef>
#include <string>

extern int g_policyRealtime;   // 1 at start; set by accepted heartbeats
extern int g_policyScanHours;  // 6 at start; set by accepted heartbeats

// Used when no server_url is stored. The name can never resolve, so an agent
// that was never pointed at a server stays quietly offline.
inline constexpr char CLOUD_DEFAULT_SERVER_URL[] = "https://management.halvern.invalid";

// Effective server base URL (stored or built-in) into `dst` (`size` bytes,
// 4096 in the agent), with every trailing '/' removed.
void server_url(char* dst, std::size_t size);
// The host name into `buf` (`size` bytes, 256 in the agent), always
// terminated; "linux" when the system cannot tell.
void get_hostname(char* buf, std::size_t size);

// Sets up the HTTP transport for this process (http_global_init); logs
// "cloud: libcurl could not be loaded" at error level when it cannot be,
// and every exchange then fails as offline.
void cloud_global_init();
// The transport's clean-up, after the last exchange.
void cloud_global_cleanup();

// Enrols afresh and stores install_id and token from an accepted reply.
// 0 enrolled, -1 no reply, -2 rejected (stored identity left as it was).
int cloud_register();
// Sends the counters and takes the server policy from an accepted reply.
// 0 accepted, -1 no reply or a 5xx status (identity and policy kept); without
// a stored identity, or on a rejection (identity cleared), the result of
// cloud_register().
int cloud_heartbeat();
// The body of a detection report: install_id, token, threat and path, then
// sha256 (only when `sha256_hex` is not null) and action. The identity is
// inserted as given (already escaped); the other texts are escaped here.
std::string cloud_detection_body(const char* install_id, const char* token, const char* threat,
                                 const char* path, const char* sha256_hex, const char* action);
// Reports one detection when enrolled, once the response to it is known:
// `sha256_hex` is the file's digest (null when none was taken) and `action`
// what was done ("quarantined", "left in place", "quarantine failed").
// Silent, never retried.
void cloud_report_detection(const char* threat, const char* path, const char* sha256_hex, const char* action);
