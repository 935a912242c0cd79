/*
 * Turns agent request bodies into replies. Each handler parses the body, and all of them except
 * enrol then check the carried install id and token through refuse_unless_known before touching
 * anything else. Parse errors go back as 400 with the parser's text. A value the database refused
 * gives 400, and every other database failure gives busy(), a 503 with Retry-After. Enrolment
 * passes two rate limiters, one per address and then one per secret, before it creates a host with
 * a fresh id and token. Heartbeats put the host's state into the shared buffer and build their
 * reply as raw text, so the policy members come before any commands.
 */
#include "server/agent_api.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "server/request.h"
#include "server/secrets.h"

namespace {

// Sixty seconds of Retry-After come with the 503; every database failure except a refused value
// ends here, so an agent keeps its identity through an outage.
ApiReply busy() {
  ApiReply r = api_refusal(503, "server busy, try again later");
  r.retry_after_s = 60;
  return r;
}

// A fixed body with status 403, the same for every identity that does not hold.
ApiReply unknown_agent() { return {403, kUnknownAgentReply}; }

// The reply when the store failed: 400 when the database refused a value
// of the request (sending it again would not help), else 503.
ApiReply store_failed(DbStatus st, const char* what, const std::string& peer) {
  // Only DbStatus::invalid is put down to the request; every other status, a lost connection
  // included, is answered as temporary.
  if (st != DbStatus::invalid) return busy();
  log_msg(LOG_LEVEL_WARN, "refused the %s from %s: the database refused a value in it", what, peer.c_str());
  return api_refusal(400, "a value was refused");
}

// Checks the identity a request carries: nullopt when it holds, else the
// reply to send.
std::optional<ApiReply> refuse_unless_known(Store& store, const AgentIdentity& id, HostAuth* auth) {
  bool found = false;
  // A failed lookup answers 503, not unknown_agent: calling a healthy agent unknown because the
  // database failed would make it drop its identity.
  if (store.host_auth(id.install_id, auth, &found) != DbStatus::ok) return busy();
  // A missing host and a wrong token get the same reply, so the reply does not tell whether an
  // install id exists; the token is checked against the stored hash only.
  if (!found || !secret_matches(id.token, auth->token_hash)) return unknown_agent();
  return std::nullopt;
}

// The fleet policy's part of a heartbeat reply: its version, and the whole
// policy when the agent holds another. When the lists cannot be read, the
// version is left out too, and the agent keeps what it holds.
std::string fleet_policy_members(Store& store, const HostAuth& auth, const std::string& held,
                                 const std::string& install_id) {
  // The agent echoes this string back as `held` in its next heartbeat, so equality means it
  // already has this policy.
  const std::string version = fleet_policy_version(auth.group.id, auth.group.policy_version);
  // Every member string starts with a comma because the caller appends it after earlier members;
  // for example, held "v" equal to version gives only ,"policy_version":"v".
  if (held == version) return R"(,"policy_version":")" + version + "\"";
  FleetPolicy p;
  bool found = false;
  // A missing policy row is handled like a read failure: the empty return leaves policy_version
  // out of the reply.
  if (store.group_fleet_policy(auth.group.id, &p, &found) != DbStatus::ok || !found) {
    log_msg(LOG_LEVEL_WARN, "could not read the fleet policy for %s", install_id.c_str());
    return "";
  }
  nlohmann::ordered_json allow = nlohmann::ordered_json::array(), exclude = nlohmann::ordered_json::array();
  for (const FleetAllowEntry& e : p.allow) allow.push_back({{"sha256", e.sha256}, {"note", e.note}});
  for (const FleetExclusion& e : p.exclude) exclude.push_back({{"path", e.path}});
  const auto dump = [](const nlohmann::ordered_json& j) {
    // The replace handler turns invalid UTF-8 in notes, paths or heuristics into U+FFFD instead of
    // letting dump throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  return R"(,"policy_version":")" + p.version + R"(","policy_heuristics":)" + dump(p.heuristics) +
         R"(,"policy_allow":)" + dump(allow) + R"(,"policy_exclude":)" + dump(exclude);
}

}  // namespace

// Dumped with the replace handler, so an error text holding invalid UTF-8 still yields a reply
// rather than an exception.
ApiReply api_refusal(int status, std::string_view error) {
  nlohmann::ordered_json j = {{"ok", false}, {"error", std::string(error)}};
  return {status, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

// Each limiter gets its configured per-minute count as both rate and burst, and a 0 there means no
// limit.
AgentApi::AgentApi(Store& store, HeartbeatBuffer& heartbeats, AgentApiOptions options)
    : store_(store),
      heartbeats_(heartbeats),
      commands_(store),
      options_(options),
      per_address_(options.enrol_per_address, options.enrol_per_address),
      per_secret_(options.enrol_per_secret, options.enrol_per_secret) {}

ApiReply AgentApi::enrol(std::string_view body, const std::optional<std::string>& secret, const std::string& peer,
                         std::int64_t now) {
  // Checked before the limiters, so a request refused here spends nothing from either budget.
  if (!secret && !options_.open_enrolment) {
    return api_refusal(403, "enrolment refused: no enrolment secret in the server URL (ruvuvaro-server enrol add "
                            "makes one)");
  }
  // The limiters run on the steady clock, so wall-clock jumps do not refill or drain them; the
  // caller's `now` only goes into the stored host.
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
  // take gives the seconds to wait, 0 when allowed. The secret's budget is asked only after the
  // address passed, so a request stopped by address spends nothing of the secret's. For example, a
  // wait of 12 gives 429, the text "try again in 12 s" and Retry-After 12.
  std::int64_t wait_s = per_address_.take(peer, now_ms);
  const char* what = "from this address";
  if (wait_s == 0 && secret) {
    wait_s = per_secret_.take(*secret, now_ms);
    what = "through this enrolment secret";
  }
  if (wait_s > 0) {
    log_msg(LOG_LEVEL_WARN, "refused an enrolment from %s: too many %s", peer.c_str(), what);
    ApiReply r = api_refusal(429, std::string("too many enrolments ") + what + ", try again in " +
                                      std::to_string(wait_s) + " s");
    r.retry_after_s = static_cast<int>(wait_s);
    return r;
  }
  std::string why;
  // The body is parsed after the limits, so malformed requests count against them too.
  std::optional<RegisterRequest> req = parse_register(body, &why);
  if (!req) return api_refusal(400, why);

  NewHost host;
  host.install_id = random_install_id();
  const std::string token = random_secret(32);
  // An empty id or token means random generation failed; the reply is 503 rather than a host with
  // empty credentials.
  if (host.install_id.empty() || token.empty()) return busy();
  // Only the hash is stored; the plaintext token leaves the server once, in this reply.
  host.token_hash = secret_hash(token);
  host.hostname = req->hostname;
  host.address = peer;
  host.version = req->version;
  host.platform = req->platform;
  host.now = now;
  std::optional<std::string> secret_digest;
  // The store sees only the secret's digest, or nullopt for an open enrolment.
  if (secret) secret_digest = secret_hash(*secret);
  DbStatus st = DbStatus::ok;
  // `st` is read only in the failed case, where it chooses between 400 and 503.
  switch (store_.enrol_host(host, secret_digest, &st)) {
    case EnrolOutcome::enrolled: break;
    // Which refusal it is tells nothing to whoever does not hold the secret.
    case EnrolOutcome::unknown_secret: return api_refusal(403, "enrolment refused: secret unknown");
    case EnrolOutcome::revoked: return api_refusal(403, "enrolment refused: secret revoked");
    case EnrolOutcome::expired: return api_refusal(403, "enrolment refused: secret expired");
    case EnrolOutcome::used_up: return api_refusal(403, "enrolment refused: secret used up");
    case EnrolOutcome::failed: return store_failed(st, "enrolment", peer);
  }
  nlohmann::ordered_json j = {{"ok", true}, {"install_id", host.install_id}, {"token", token}};
  return {200, j.dump()};
}

ApiReply AgentApi::heartbeat(std::string_view body, const std::string& peer, std::int64_t now) {
  std::string why;
  std::optional<HeartbeatRequest> req = parse_heartbeat(body, &why);
  if (!req) return api_refusal(400, why);
  HostAuth auth;
  if (std::optional<ApiReply> refused = refuse_unless_known(store_, req->id, &auth)) return *refused;

  HostState& s = req->state;
  // A changed hostname goes straight to the store, and only when reported and different from the
  // stored one; the rest of the state waits in the buffer.
  if (s.hostname && *s.hostname != auth.hostname) store_.note_hostname(req->id.install_id, *s.hostname);
  s.install_id = req->id.install_id;
  s.address = peer;
  s.seen_at = now;
  // order_us is a wall-clock microsecond stamp taken here, separate from the caller's `now`.
  s.order_us = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Copied before the move, since `s` refers into `req` and its fields may be emptied by the move.
  const std::string install_id = s.install_id;
  heartbeats_.put(std::move(s));
  // Only the server's own values go into the reply: the policy, then the
  // commands (given by administrators, checked when they were queued),
  // last, so that the agent's key scanner finds the policy's members first.
  std::string reply = std::string(R"({"ok":true,"policy_realtime":)") + (auth.group.realtime ? "true" : "false") +
                      R"(,"policy_scan_hours":)" + std::to_string(auth.group.scan_hours);
  reply += fleet_policy_members(store_, auth, req->policy_version, install_id);
  std::vector<AgentCommand> waiting;
  // Read before pending() so that it predates the read whose empty result note_no_commands
  // records.
  const std::uint64_t ticket = store_.fleet_ticket();
  // With the cached flag false, no database read happens at all.
  if (!auth.commands) {
    // None waits, as the fleet cache knows.
  } else if (commands_.pending(install_id, now, &waiting) != DbStatus::ok) {
    // The commands wait for the next heartbeat; the policy goes out now.
    log_msg(LOG_LEVEL_WARN, "could not read the commands waiting for %s", install_id.c_str());
  } else if (waiting.empty()) {
    // Recorded only after a read that succeeded and came back empty.
    store_.note_no_commands(install_id, ticket);
  }
  // `waiting` stays empty on the failure branch, so a failed read adds no command members.
  if (!waiting.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const AgentCommand& c : waiting) {
      list.push_back({{"id", c.id}, {"type", c.type}, {"args", c.args}, {"expires_at", c.expires_at}});
    }
    // next_heartbeat asks the agent for a heartbeat every kCommandHeartbeatSeconds (30) while
    // commands wait.
    reply += R"(,"next_heartbeat":)" + std::to_string(kCommandHeartbeatSeconds) + R"(,"commands":)" +
             list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return {200, reply + "}"};
}

ApiReply AgentApi::detection(std::string_view body, const std::string& peer, std::int64_t now) {
  std::string why;
  std::optional<DetectionRequest> req = parse_detection(body, &why);
  if (!req) return api_refusal(400, why);
  HostAuth auth;
  if (std::optional<ApiReply> refused = refuse_unless_known(store_, req->id, &auth)) return *refused;

  Detection& d = req->detection;
  d.install_id = req->id.install_id;
  // The hostname comes from the stored host, not from the request body.
  d.hostname = auth.hostname;
  d.address = peer;
  d.received_at = now;
  // Stored before the 200, so any failure leaves the agent holding the report to send again.
  if (const DbStatus st = store_.add_detection(d); st != DbStatus::ok) return store_failed(st, "detection", peer);
  log_msg(LOG_LEVEL_INFO, "detection from %s (%s): %s in %s", terminal_text(d.hostname).c_str(), peer.c_str(),
          terminal_text(d.threat).c_str(), terminal_text(d.path).c_str());
  return {200, R"({"ok":true})"};
}

ApiReply AgentApi::command_result(std::string_view body, const std::string& peer, std::int64_t now) {
  std::string why;
  std::optional<CommandResultRequest> req = parse_command_result(body, &why);
  if (!req) return api_refusal(400, why);
  HostAuth auth;
  if (std::optional<ApiReply> refused = refuse_unless_known(store_, req->id, &auth)) return *refused;
  bool found = false;
  if (const DbStatus st = commands_.finish(req->id.install_id, req->command_id, req->state, req->output,
                                           req->finished_at, now, &found);
      st != DbStatus::ok)
    return store_failed(st, "command result", peer);
  // A result that finish did not match still gets 200; only matched ones are logged.
  if (found) {
    log_msg(LOG_LEVEL_INFO, "command %lld on %s (%s): %s", static_cast<long long>(req->command_id),
            terminal_text(auth.hostname).c_str(), peer.c_str(), req->state.c_str());
  }
  return {200, R"({"ok":true})"};
}

ApiReply AgentApi::quarantine(std::string_view body, const std::string& peer) {
  std::string why;
  std::optional<QuarantineReportRequest> req = parse_quarantine_report(body, &why);
  if (!req) return api_refusal(400, why);
  HostAuth auth;
  if (std::optional<ApiReply> refused = refuse_unless_known(store_, req->id, &auth)) return *refused;
  // Every entry is stamped with the authenticated install id, whatever the body said.
  for (QuarantineEntry& e : req->entries) e.install_id = req->id.install_id;
  if (const DbStatus st = commands_.set_quarantine(req->id.install_id, req->entries); st != DbStatus::ok)
    return store_failed(st, "quarantine list", peer);
  return {200, R"({"ok":true})"};
}
