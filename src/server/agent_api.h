// The three exchanges of the agent protocol, independent of HTTP: each takes
// a request body and what the socket says of the client, and gives the
// status and body to answer with.
//
// What the agent makes of the answers fixes the rules here:
// - register: {"ok":true,"install_id":...,"token":...}, or a refusal with
//   "ok":false and an "error" text (the agent keeps its state, logs the
//   text and tries again later); too many enrolments from one address or
//   through one secret get 429 with Retry-After;
// - heartbeat: {"ok":true,"policy_realtime":B,"policy_scan_hours":N} from
//   the host's group. The agent throws its identity away and enrols again
//   after any reply that is neither 5xx nor "ok":true, so an unknown agent
//   or a wrong token gets {"ok":false,"error":"unknown agent"} on purpose,
//   and a busy or failing database gets 503, never a 4xx;
//   The reply names the version of the group's fleet policy
//   ("policy_version"); when the agent's heartbeat named another, it also
//   carries the policy whole: "policy_heuristics", "policy_allow" (flat
//   objects {"sha256","note"}) and "policy_exclude" ({"path"}), before any
//   commands (cloud/fleet_policy.h reads them);
//   While commands wait for the host, the reply also carries
//   "next_heartbeat" (seconds) and, last, "commands": an array of flat
//   objects {"id":N,"type":T,"args":A,"expires_at":S}, oldest first;
// - detection: stored and committed before the reply (the agent sends each
//   report until it is taken, or refused with 400);
// - command-result: the outcome of one command, stored before the reply;
//   a result for a command already settled, or not the host's own, is
//   taken and ignored, so a result sent twice does no harm;
// - quarantine: the host's whole quarantine list, which replaces the one
//   kept, when the agent's list has changed.
//
// Threads: the handlers run on any number of HTTP threads at once; they
// share the store and the heartbeat buffer, both safe for that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/command_store.h"
#include "server/heartbeats.h"
#include "server/rate_limit.h"
#include "server/store.h"

struct ApiReply {
  int status = 200;
  std::string body;
  int retry_after_s = 0;  // when not 0 (a 503, a 429): sent as Retry-After
};

// The heartbeat interval asked for while commands wait for a host.
inline constexpr std::int64_t kCommandHeartbeatSeconds = 30;

inline constexpr char kUnknownAgentReply[] = R"({"ok":false,"error":"unknown agent"})";

struct AgentApiOptions {
  // Hosts may enrol without a secret (into the default group); only for a
  // server that listens on loopback.
  bool open_enrolment = false;
  // Enrolments a minute from one address and through one secret, each
  // with a burst of as many (0: no limit).
  std::int64_t enrol_per_address = 30;
  std::int64_t enrol_per_secret = 600;
};

class AgentApi {
 public:
  AgentApi(Store& store, HeartbeatBuffer& heartbeats, AgentApiOptions options);

  // `secret`: the enrolment secret from the request path, if any.
  ApiReply enrol(std::string_view body, const std::optional<std::string>& secret, const std::string& peer,
                 std::int64_t now);
  ApiReply heartbeat(std::string_view body, const std::string& peer, std::int64_t now);
  ApiReply detection(std::string_view body, const std::string& peer, std::int64_t now);
  ApiReply command_result(std::string_view body, const std::string& peer, std::int64_t now);
  ApiReply quarantine(std::string_view body, const std::string& peer);

 private:
  Store& store_;
  HeartbeatBuffer& heartbeats_;
  CommandStore commands_;
  AgentApiOptions options_;
  RateLimiter per_address_, per_secret_;
};

// The reply to a request that a refusal answers: {"ok":false,"error":...}.
ApiReply api_refusal(int status, std::string_view error);
