// The exchanges with the management server: enrolment, heartbeat and
// detection reports. Each is one JSON POST; replies are read with the key
// scanner of cloud/json.h. The caller brackets them with cloud_global_init()
// and cloud_global_cleanup().
//
// Threads: any exchange may run on any thread. They share the configuration
// store, the statistics, the policy and the report spool, each safe to use
// from several threads; the daemon runs them on its worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/server_link.h"
#include "state/stats.h"

// The host name into `buf` (`size` bytes, 256 in the agent), always
// terminated; "linux" when the system cannot tell.
void get_hostname(char* buf, std::size_t size);

// Sets up the HTTP transport for this process (http_global_init); logs
// "cloud: libcurl could not be loaded" at error level when it cannot be,
// and every exchange then fails as offline.
void cloud_global_init();
// The transport's clean-up, after the last exchange.
void cloud_global_cleanup();

// How an exchange with the server ended.
enum class Exchange {
  accepted,
  no_reply,  // no reply came, or a server error (5xx): the server is away for now
  rejected,  // the server answered and refused
};
// "accepted", "no reply" or "rejected".
const char* exchange_name(Exchange e);

// A command the management server hands out with a heartbeat reply.
struct RemoteCommand {
  std::int64_t id = 0;
  std::string type;        // "scan-quick", "scan", "quarantine-restore", ...
  std::string args;        // the path or the entry id, "" for none
  std::int64_t expires_at = 0;  // Unix seconds
};

// Commands one reply hands out at most; the server sends fewer.
inline constexpr std::size_t CLOUD_MAX_COMMANDS = 64;
// The shortest heartbeat interval a server may ask for.
inline constexpr int CLOUD_MIN_HEARTBEAT_S = 30;

// What an accepted heartbeat reply asks beyond the policy.
struct HeartbeatOrders {
  std::vector<RemoteCommand> commands;  // in the server's order
  int next_heartbeat_s = 0;             // the next heartbeat sooner, 0: at the normal time
};

// The orders of an accepted reply (a NUL-terminated body): the members
// "commands" (an array of {"id","type","args","expires_at"} objects; an
// array that cannot be read, or an object without a positive id or a type,
// is left out and logged) and "next_heartbeat" (seconds, bounded to
// [CLOUD_MIN_HEARTBEAT_S, `normal_s`]; absent or not a positive number: 0).
HeartbeatOrders heartbeat_orders(const char* reply, int normal_s);

// Enrols afresh and stores install_id and token from an accepted reply.
// A rejection leaves the stored identity as it was.
Exchange cloud_register();
// Sends the counters and scan stamps of `stats` (with the number of reports
// the spool dropped for room since the last accepted heartbeat) and takes
// the server policy from an accepted reply. On no_reply identity and policy are kept; without a
// stored identity, or on a rejection (identity cleared), the result is
// cloud_register()'s.
// With `orders`, the orders of an accepted reply go there (the normal
// interval taken as `normal_s`).
Exchange cloud_heartbeat(const Statistics& stats = agent_stats(), HeartbeatOrders* orders = nullptr,
                         int normal_s = 900);
// The members of a detection report that follow the identity, as they go
// into the request body: threat and path, then sha256 (only when
// `sha256_hex` is not null), action, member (only when `member`, the
// chain of names inside the archive at `path`, is not null) and rule_author
// (only when `rule_author` is neither null nor empty: the `author` meta of
// the rule that matched), each escaped.
std::string cloud_detection_members(const char* threat, const char* path, const char* sha256_hex,
                                    const char* action, const char* member = nullptr,
                                    const char* rule_author = nullptr);
// The body of a detection report: install_id and token (inserted as given,
// already escaped), then cloud_detection_members().
std::string cloud_detection_body(const char* install_id, const char* token, const char* threat,
                                 const char* path, const char* sha256_hex, const char* action);
// Puts the report of one detection into the spool (flushed to disk), once
// the response to it is known, and tells the sender; delivery is
// cloud_send_reports()'s. `sha256_hex` is the file's digest (null when none
// was taken) and `action` what was done ("quarantined", "left in place",
// "quarantine failed"); `member` the archive member the threat is in (null
// when the file itself); `rule_author` the author of the rule that matched,
// if any. Logs when the report cannot be kept.
void cloud_report_detection(const char* threat, const char* path, const char* sha256_hex, const char* action,
                            const char* member = nullptr, const char* rule_author = nullptr);
// The most a command's output takes in its result; more is cut (at a
// character's end) and ends with CLOUD_OUTPUT_CUT.
inline constexpr std::size_t CLOUD_COMMAND_OUTPUT_MAX = 8 * 1024;
inline constexpr char CLOUD_OUTPUT_CUT[] = "\n[output cut]\n";
// The spooled members of command `id`'s result: its state ("done",
// "failed", "refused" or "expired"), what it printed and when it finished.
std::string cloud_command_result_members(std::int64_t id, const char* state, const std::string& output,
                                         std::int64_t finished_at);
// Puts the result into the spool, after every report before it, and tells
// the sender. Logs when it cannot be kept.
void cloud_report_command_result(std::int64_t id, const char* state, const std::string& output,
                                 std::int64_t finished_at);
// Puts the quarantine list `list` (a JSON array) into the spool for
// /api/quarantine and tells the sender. False (and logged) when it cannot be
// kept.
bool cloud_report_quarantine(const std::string& list);
// Reports this process has put in the spool.
int cloud_reports_spooled();
