/*
 * Turns one alert event into a JSON body and queues it in alert_outbox as one row per target. A
 * single INSERT … SELECT fans the event out to every alert_hooks row whose events column matches,
 * in hook id order. Then one INSERT is made for each local target. Every row shares one fresh
 * random event id and the same body. Everything runs on the caller's connection, so the rows
 * commit or roll back together with the caller's transaction.
 */
#include "server/outbox.h"

#include <nlohmann/json.hpp>

#include "server/clock.h"
#include "server/secrets.h"

// Exact, case-sensitive match against kAlertEvents, so "Detection" or " detection" is not known.
bool alert_event_known(std::string_view name) {
  for (const char* e : kAlertEvents) {
    if (name == e) return true;
  }
  return false;
}

// An empty state counts as not refused, as do "ok" and "unsigned"; any other text, whatever it
// says, counts as refused.
bool update_state_refused(std::string_view state) { return !state.empty() && state != "ok" && state != "unsigned"; }

namespace {

std::string message_of(const AlertEvent& e) {
  // Falls back to the host id when the agent gave no name, so every message still names the host.
  const std::string host = e.host_name.empty() ? e.host_id : e.host_name;
  if (e.type == "detection") return e.rule_name + " found in " + e.file_path + " on " + host;
  if (e.type == "host-missing") return host + " has not been heard from since " + e.reason;
  if (e.type == "update-refused") return host + " refused an update: " + e.reason;
  if (e.type == "unprotected") {
    return host + " is not protected" + (e.reason.empty() ? std::string() : " (" + e.reason + ")");
  }
  // Any type outside the four handled above still yields a message, as "host: type".
  return host + ": " + e.type;
}

}  // namespace

std::string alert_body(const AlertEvent& e, const std::string& id) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["event"] = e.type;
  j["@timestamp"] = utc_format(e.at, "%Y-%m-%dT%H:%M:%SZ");
  j["event.kind"] = "alert";
  // Only a detection carries its own action, defaulting to "detected" when empty; every other
  // event repeats its type here.
  j["event.action"] = e.type == "detection" ? (e.action.empty() ? "detected" : e.action) : e.type;
  j["host.id"] = e.host_id;
  j["host.name"] = e.host_name;
  j["host.ip"] = e.host_address;
  if (e.type == "detection") {
    j["file.path"] = e.file_path;
    j["file.hash.sha256"] = e.file_sha256;
    j["rule.name"] = e.rule_name;
  } else if (!e.reason.empty()) {
    j["reason"] = e.reason;
  }
  j["message"] = message_of(e);
  // Text from agents may hold bytes that are not UTF-8: replaced, never refused.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

DbStatus outbox_add(Db& db, const AlertEvent& e, const AlertTargets& targets, std::string* error) {
  // Without an id nothing is written, so the caller's transaction holds no partial rows from this
  // event.
  const std::string id = random_install_id();
  if (id.empty()) {
    if (error) *error = "no random event id";
    return DbStatus::error;
  }
  const std::string body = alert_body(e, id);
  // The pattern is "%,TYPE,%", so a hook matches only if its events text holds the type with a
  // comma on each side, e.g. ",detection,unprotected," for a detection.
  DbResult r = db.exec(
      "INSERT INTO alert_outbox (target, event_id, kind, body, created_at) "
      "SELECT 'hook:' || CAST(id AS TEXT), $1, $2, $3, $4 FROM alert_hooks WHERE events LIKE $5 ORDER BY id",
      {id, e.type, body, e.at, "%," + e.type + ",%"});
  // Stops at the first failed insert, and a failed hook insert skips every local target; r then
  // holds the failing result that is returned.
  for (const std::string& t : targets.local) {
    if (!r.ok()) break;
    r = db.exec("INSERT INTO alert_outbox (target, event_id, kind, body, created_at) VALUES ($1, $2, $3, $4, $5)",
                {t, id, e.type, body, e.at});
  }
  if (!r.ok() && error) *error = r.error;
  return r.status;
}
